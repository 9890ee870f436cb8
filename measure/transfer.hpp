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

using steadyClock = std::chrono::steady_clock;

// Largest receive buffer libcurl is asked for: a 10 Gbit/s stream then needs a few thousand reads a second.
inline constexpr long receiveBufferBytes = 512 * 1024;
inline constexpr long uploadBufferBytes = 512 * 1024;
inline constexpr std::chrono::seconds connectTimeout{5};
// A transfer that moves less than a byte a second for this long has stalled.
inline constexpr std::chrono::seconds stallTimeout{30};
// Small replies (login, status, upload counts) are kept up to this size; more is a reply we do not expect.
inline constexpr std::size_t maxReplyBytes = 64 * 1024;
// Header lines of one request's replies (interim ones included) and the trailer lines of a chunked body
// together; the service sends a few hundred bytes. libcurl's own limit leaves trailers out.
inline constexpr std::size_t maxHeadAndTrailerBytes = 64 * 1024;
// The whole of a small request (login, a status round trip, logout, a probe), connect included. A trickled
// reply passes libcurl's low-speed rule; this ends it.
inline constexpr std::chrono::seconds smallRequestLimit{5};

// One libcurl easy handle with the options every request of the client shares: HTTP/1.1, no proxy (the
// figures are about the path to the service), no signals, an error buffer, connect and stall time-outs, the
// budget for header and trailer bytes, and a time limit (smallRequestLimit unless limitTime says otherwise).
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
  // Keeps the reply body (up to maxReplyBytes) in body(); cleared at each request.
  void keepBody();
  const std::string& body() const { return body_; }
  // Keeps every Set-Cookie header value of the replies in setCookies(); cleared at each request.
  void watchCookies();
  const std::vector<std::string>& setCookies() const { return cookies_; }
  // The longest a request may take, connect and reply included.
  void limitTime(std::chrono::milliseconds limit);
  std::chrono::milliseconds timeLimit() const { return limit_; }
  // Asks for a send buffer of `bytes` and at most `unsentBytes` not yet sent in it, on every socket the handle
  // opens from now on (bulk uploads; see uploadStream).
  void bulkSending(int bytes, int unsentBytes);
  // Clears what the last request left (body, cookies, the head budget); multiLoop::add calls it.
  void startRequest();

  long responseCode() const;
  // The transfer's whole time, connect included when it made one, in microseconds.
  double totalTimeUs() const;
  // The socket libcurl made last for this handle, -1 before the first: the connection a request runs on, since
  // a reused connection makes none. (CURLINFO_ACTIVESOCKET names it only after a whole request.)
  int lastSocket() const { return lastSocket_; }
  // Whether the last transfer opened a connection of its own rather than reusing one.
  bool openedConnection() const;
  // What went wrong in words: a refused socket binding first, our own budgets next, then libcurl's error buffer, then
  // the code's text.
  std::string errorText(CURLcode code) const;

 private:
  static std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* self);
  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose);

  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::vector<std::string> cookies_;
  bool watchCookies_ = false;
  std::size_t headBytes_ = 0;
  bool headOverBudget_ = false;
  bool bodyOverBudget_ = false;
  std::chrono::milliseconds limit_ = smallRequestLimit;
  int lastSocket_ = -1;
  int sendBufferBytes_ = 0;  // 0: the kernel's own sizing
  int unsentBytes_ = 0;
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
  // Starts a request on `h` (startRequest first).
  bool add(easyHandle& h);
  // Stops a transfer (finished or not) and takes its handle out; an unfinished one loses its connection.
  void remove(const easyHandle& h);

  // Moves data for at most `maxWait` (less when libcurl has work sooner) and returns the transfers that ended.
  std::vector<finished> step(std::chrono::milliseconds maxWait);

  // Runs `h` alone to its end, at most its time limit; the connection stays in the pool for the next request.
  CURLcode runOne(easyHandle& h);

 private:
  CURLM* m_ = nullptr;
};

}  // namespace linkgauge::measure
