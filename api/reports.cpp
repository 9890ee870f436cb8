#include <chrono>

#include "jsonout/respond.hpp"
#include "jsonout/version.hpp"
#include "service/state.hpp"

namespace linkgauge::service {

http::task<void> appState::handleConfig(http::responseWriter& w, http::request&) {
  jsonout::document doc;
  doc.set("bind_ip", cfg.BindIP)
      .set("interface", cfg.Interface)
      .set("mark", cfg.Mark)
      .set("port", cfg.Port)
      .set("username", cfg.Username)
      .set("version", jsonout::serviceVersion);
  co_await jsonout::respondJSON(w, doc);
}

http::task<void> appState::handleStatus(http::responseWriter& w, http::request&) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - started.monotonic);
  jsonout::document doc;
  doc.set("running", true).set("uptime_sec", static_cast<std::int64_t>(uptime.count())).set("version",
                                                                                             jsonout::serviceVersion);
  co_await jsonout::respondJSON(w, doc);
}

}  // namespace linkgauge::service
