#pragma once

#include <optional>
#include <string_view>

#include "http/detail/body.hpp"
#include "http/detail/parser.hpp"
#include "http/header.hpp"

namespace linkgauge::http {

// One request as a handler sees it. Views point into the connection's read buffer and stay valid until the
// handler returns; a handler copies whatever it keeps.
class request {
 public:
  request(const detail::requestHead& head, detail::bodyReader& body) : head_(head), body_(body) {}

  std::string_view method() const { return head_.method; }
  std::string_view target() const { return head_.target; }
  std::string_view path() const { return head_.path; }    // raw, still percent-encoded
  std::string_view query() const { return head_.query; }  // raw text after '?'
  int versionMinor() const { return head_.versionMinor; }
  // The header lines in order; each walk reads them from the head again, so keep lookups few.
  const headerLines& headers() const { return head_.headers; }
  // The first value of the named header (case-insensitive name), if the request has one.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const headerField& f : head_.headers) {
      if (equalsFold(f.name, name)) return f.value;
    }
    return std::nullopt;
  }
  detail::bodyReader& body() { return body_; }

 private:
  const detail::requestHead& head_;
  detail::bodyReader& body_;
};

}  // namespace linkgauge::http
