#include "http/router.hpp"

#include <cstring>

#include "http/detail/text.hpp"
#include "http/path.hpp"

namespace linkgauge::http {
namespace {

// The last eight bytes of a path as a word, or all of a shorter path's bytes with zeros before them.
std::uint64_t tailWord(std::string_view path) {
  std::uint64_t w = 0;
  if (path.size() >= sizeof w) {
    std::memcpy(&w, path.data() + path.size() - sizeof w, sizeof w);
  } else {
    for (char c : path) w = w << 8 | static_cast<unsigned char>(c);
  }
  return w;
}

}  // namespace

void router::handle(std::string path, handler h) {
  const bool canonical = !cleanedIfNotCanonical(path).has_value();
  const std::uint64_t tail = tailWord(path);
  routes_.push_back(route{std::move(path), std::move(h), canonical, tail});
  catchAll_ = nullptr;
  for (const route& r : routes_) {
    if (r.path == "/") catchAll_ = &r.h;
  }
}

router::match router::find(std::string_view rawPath) const {
  // Without escapes a path matches a route only when it is the same bytes.
  const bool plain = rawPath.find('%') == std::string_view::npos;
  if (!plain) {
    if (!detail::validPercentEscapes(rawPath)) return {nullptr, true};
    for (const route& r : routes_) {
      if (pathMatches(rawPath, r.path)) return {&r.h, false, false};
    }
    return {catchAll_, false};
  }
  const std::uint64_t tail = tailWord(rawPath);
  for (const route& r : routes_) {
    if (r.tail == tail && rawPath == r.path) return {&r.h, false, r.canonical};
  }
  return {catchAll_, false};
}

}  // namespace linkgauge::http
