#include "http/router.hpp"

#include "http/hex.hpp"
#include "http/path.hpp"

namespace linkgauge::http {
namespace {

bool validEscapes(std::string_view raw) {
  for (std::size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 3)) {
    if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) return false;
  }
  return true;
}

}  // namespace

void router::handle(std::string path, handler h) {
  routes_.push_back(route{std::move(path), std::move(h)});
  catchAll_ = nullptr;
  for (const route& r : routes_) {
    if (r.path == "/") catchAll_ = &r.h;
  }
}

router::match router::find(std::string_view rawPath) const {
  if (!validEscapes(rawPath)) return {nullptr, true};
  for (const route& r : routes_) {
    if (pathMatches(rawPath, r.path)) return {&r.h, false};
  }
  return {catchAll_, false};
}

}  // namespace linkgauge::http
