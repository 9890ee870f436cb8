#include "service/routes.hpp"

namespace linkgauge::service {
namespace {

using method = http::task<void> (appState::*)(http::responseWriter&, http::request&);

http::handler bind(appState& state, method m) {
  return [&state, m](http::responseWriter& w, http::request& r) { return (state.*m)(w, r); };
}

}  // namespace

http::router buildRoutes(appState& state) {
  http::router r;
  r.handle("/", bind(state, &appState::handleIndex));
  r.handle("/login", bind(state, &appState::handleLoginPage));
  r.handle("/api/login", bind(state, &appState::handleLogin));
  r.handle("/api/logout", bind(state, &appState::handleLogout));
  const struct {
    const char* path;
    method m;
  } guarded[] = {
      {"/api/config", &appState::handleConfig},
      {"/api/status", &appState::handleStatus},
      {"/api/wan/start", &appState::handleWANStart},
      {"/api/wan/stop", &appState::handleWANStop},
      {"/api/wan/result", &appState::handleWANResult},
      {"/api/lan/server/start", &appState::handleLANServerStart},
      {"/api/lan/server/stop", &appState::handleLANServerStop},
      {"/api/lan/client/start", &appState::handleLANClientStart},
      {"/api/lan/result", &appState::handleLANResult},
      {"/download", &appState::handleDownload},
      {"/upload", &appState::handleUpload},
  };
  for (const auto& g : guarded) r.handle(g.path, state.withAuth(bind(state, g.m)));
  return r;
}

}  // namespace linkgauge::service
