#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace linkgauge::http {

// Exact paths plus the catch-all "/". A request path matches a route after the percent-escapes of each of
// its segments are undone, case-sensitively; an escaped slash stays inside its segment.
class router {
 public:
  void handle(std::string path, handler h);

  struct match {
    const handler* found = nullptr;  // null when no route claims the path and there is no "/" route
    bool badEscape = false;          // the path holds a malformed percent-escape
    bool canonical = false;          // the path is the very bytes of a route in canonical form: nothing to clean
  };
  match find(std::string_view rawPath) const;

 private:
  struct route {
    std::string path;
    handler h;
    bool canonical;
    std::uint64_t tail;  // tailWord(path): routes of one length mostly differ there, so it is compared first
  };
  std::vector<route> routes_;
  const handler* catchAll_ = nullptr;
};

}  // namespace linkgauge::http
