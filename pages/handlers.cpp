#include "http/reply.hpp"
#include "pages/documents.hpp"
#include "service/state.hpp"

namespace linkgauge::service {

http::task<void> appState::handleIndex(http::responseWriter& w, http::request& r) {
  if (!authenticated(r)) {
    co_await http::replyRedirect(w, r.method(), "/login", 302);
    co_return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  (void)co_await w.write(pages::dashboardDocument);  // a vanished client is not retried
}

http::task<void> appState::handleLoginPage(http::responseWriter& w, http::request&) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  (void)co_await w.write(pages::loginDocument);
}

}  // namespace linkgauge::service
