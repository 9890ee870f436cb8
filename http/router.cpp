#include "http/router.hpp"

#include "http/detail/text.hpp"
#include "http/path.hpp"

namespace linkgauge::http {

void router::handle(std::string path, handler h) {
  const bool canonical = !cleanedIfNotCanonical(path).has_value();
  routes_.push_back(route{std::move(path), std::move(h), canonical});
  catchAll_ = nullptr;
  for (const route& r : routes_) {
    if (r.path == "/") catchAll_ = &r.h;
  }
}

router::match router::find(std::string_view rawPath) const {
  // Without escapes a path matches a route only when it is the same bytes.
  const bool plain = rawPath.find('%') == std::string_view::npos;
  if (!plain && !detail::validPercentEscapes(rawPath)) return {nullptr, true};
  for (const route& r : routes_) {
    if (plain ? rawPath == r.path : pathMatches(rawPath, r.path)) return {&r.h, false, plain && r.canonical};
  }
  return {catchAll_, false};
}

}  // namespace linkgauge::http
