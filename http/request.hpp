#pragma once

#include <optional>
#include <string_view>

#include "http/header.hpp"
#include "http/request_body.hpp"

namespace linkgauge::http {

namespace detail {
struct requestHead;
class bodyReader;
}  // namespace detail

// One request as a handler sees it. Views point into the connection's read buffer and stay valid until the
// handler returns; a handler copies whatever it keeps.
class request {
 public:
  request(const detail::requestHead& head, detail::bodyReader& body);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  std::string_view path() const { return path_; }    // raw, still percent-encoded
  std::string_view query() const { return query_; }  // raw text after '?'
  int versionMinor() const { return versionMinor_; }
  // The header lines in order; each walk reads them from the head again, so keep lookups few.
  const headerLines& headers() const { return headers_; }
  // The header lines from the first Cookie line on (none without one): where a cookie lookup starts, so that it
  // walks none of the lines a browser sends before its cookies.
  const headerLines& cookieLines() const { return cookieLines_; }
  // The first value of the named header (case-insensitive name), if the request has one.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const headerField& f : headers_) {
      if (equalsFold(f.name, name)) return f.value;
    }
    return std::nullopt;
  }
  requestBody& body() { return body_; }

 private:
  std::string_view method_, target_, path_, query_;
  int versionMinor_;
  headerLines headers_;
  headerLines cookieLines_;
  requestBody body_;
};

}  // namespace linkgauge::http
