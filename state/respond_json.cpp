#include "state/respond_json.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>

namespace linkgauge::state {

http::task<void> respondJSON(http::responseWriter& w, const jsonout::document& doc) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  // Rendered into the frame's own space: a typical reply costs no allocation.
  std::array<std::byte, 1024> space;
  std::pmr::monotonic_buffer_resource arena(space.data(), space.size());
  std::pmr::string body(&arena);
  jsonout::renderInto(body, doc);
  (void)co_await w.write(body);
}

}  // namespace linkgauge::state
