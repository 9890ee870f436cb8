#include "http/router.hpp"

#include "http/detail/text.hpp"
#include "http/path.hpp"

namespace linkgauge::http {

void router::handle(std::string path, handler h) {
  routes_.push_back(route{std::move(path), std::move(h)});
  catchAll_ = nullptr;
  for (const route& r : routes_) {
    if (r.path == "/") catchAll_ = &r.h;
  }
}

router::match router::find(std::string_view rawPath) const {
  if (rawPath.find('%') == std::string_view::npos) {
    // Without escapes a path matches a route only when it is the same bytes.
    for (const route& r : routes_) {
      if (rawPath == r.path) return {&r.h, false};
    }
    return {catchAll_, false};
  }
  if (!detail::validPercentEscapes(rawPath)) return {nullptr, true};
  for (const route& r : routes_) {
    if (pathMatches(rawPath, r.path)) return {&r.h, false};
  }
  return {catchAll_, false};
}

}  // namespace linkgauge::http
