#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "measure/selectors.hpp"
#include "measure/target.hpp"

namespace linkgauge::measure {

// Largest receive buffer libcurl is asked for: a 10 Gbit/s stream then needs a few thousand reads a second.
inline constexpr long receiveBufferBytes = 512 * 1024;
inline constexpr long uploadBufferBytes = 512 * 1024;
inline constexpr std::chrono::seconds connectTimeout{10};
// A transfer that moves less than a byte a second for this long has stalled.
inline constexpr std::chrono::seconds stallTimeout{30};
// Small replies (login, status, upload counts) are kept up to this size; more is a reply we do not expect.
inline constexpr std::size_t maxReplyBytes = 64 * 1024;

// One libcurl easy handle with the options every request of the client shares: HTTP/1.1, no proxy (the
// figures are about the path to the service), no signals, an error buffer, connect and stall time-outs.
class easyHandle {
 public:
  easyHandle();
  ~easyHandle();
  easyHandle(const easyHandle&) = delete;
  easyHandle& operator=(const easyHandle&) = delete;

  CURL* get() const { return h_; }
  bool valid() const { return h_ != nullptr; }

  // Points the handle at `url`, one of `target`'s routes. Every request of a run goes through here, so that
  // what the target says about its sockets reaches each of them.
  void aim(const serviceTarget& target, const std::string& url);
  // Replaces the extra request header lines ("Name: value"); the list lives as long as the handle.
  void setHeaders(const std::vector<std::string>& lines);
  // Keeps the reply body (up to maxReplyBytes) in body(); cleared at each call.
  void keepBody();
  const std::string& body() const { return body_; }
  void clearBody() { body_.clear(); }
  // Keeps every Set-Cookie header value of the replies in setCookies(); cleared at each call.
  void watchCookies();
  const std::vector<std::string>& setCookies() const { return cookies_; }

  long responseCode() const;
  // The transfer's whole time, connect included when it made one, in microseconds.
  double totalTimeUs() const;
  // Why a transfer failed: a refused socket binding first, then libcurl's error buffer, else the code's text.
  std::string errorText(CURLcode code) const;

 private:
  static std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* self);

  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::vector<std::string> cookies_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  curlBinding binding_;
};

// A libcurl multi handle, driven by the one thread that owns it; its connections stay pooled between transfers.
class multiLoop {
 public:
  struct finished {
    CURL* handle;
    CURLcode result;
  };

  multiLoop();
  ~multiLoop();
  multiLoop(const multiLoop&) = delete;
  multiLoop& operator=(const multiLoop&) = delete;

  bool valid() const { return m_ != nullptr; }
  bool add(const easyHandle& h);
  // Stops a transfer (finished or not) and takes its handle out; an unfinished one loses its connection.
  void remove(const easyHandle& h);

  // Moves data for at most `maxWait` (less when libcurl has work sooner) and returns the transfers that ended.
  std::vector<finished> step(std::chrono::milliseconds maxWait);

  // Runs `h` alone to its end; the connection stays in the pool for the next request.
  CURLcode runOne(const easyHandle& h);

 private:
  CURLM* m_ = nullptr;
};

}  // namespace linkgauge::measure
