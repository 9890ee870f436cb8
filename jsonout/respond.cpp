/*
 * Sends a document as a JSON response, rendering it whole before the one awaited write.
 */
#include "jsonout/respond.hpp"

#include <string>

namespace linkgauge::jsonout {

http::task<void> respondJSON(http::responseWriter& w, const document& doc) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  // A local of the coroutine lives in its frame, so these bytes stay valid while the write is
  // suspended.
  std::string body = render(doc);
  (void)co_await w.write(body);
}

}  // namespace linkgauge::jsonout
