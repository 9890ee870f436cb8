#include "http/request.hpp"

#include "http/detail/parser.hpp"

namespace linkgauge::http {

request::request(const detail::requestHead& head, detail::bodyReader& body)
    : method_(head.method),
      target_(head.target),
      path_(head.path),
      query_(head.query),
      versionMinor_(head.versionMinor),
      headers_(head.headers),
      cookieLines_(head.cookieLines),
      body_(body) {}

}  // namespace linkgauge::http
