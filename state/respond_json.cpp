#include "state/respond_json.hpp"

#include <string>

namespace linkgauge::state {

http::task<void> respondJSON(http::responseWriter& w, const jsonout::document& doc) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  std::string body = jsonout::render(doc);
  (void)co_await w.write(body);
}

}  // namespace linkgauge::state
