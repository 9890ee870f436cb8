#include <algorithm>
#include <string>

#include "auth/compare.hpp"
#include "auth/json_login.hpp"
#include "http/cookie.hpp"
#include "http/form.hpp"
#include "http/reply.hpp"
#include "jsonout/respond.hpp"
#include "service/state.hpp"

namespace linkgauge::service {
namespace {

// A JSON login body is read up to the size a form may have; a longer one cannot be a login.
constexpr std::size_t maxLoginBodyBytes = http::maxFormBodyBytes;
// Below twice this many sessions the table is not swept.
constexpr std::size_t minSessionsBeforeSweep = 64;

http::task<auth::loginFields> readForm(http::request& r, std::string_view contentType) {
  http::formValues form;
  if (http::isURLEncodedFormType(contentType)) {
    std::string body;
    std::error_code ec;
    (void)co_await r.body().readAll(body, http::maxFormBodyBytes + 1, ec);  // a short body is parsed as it is
    (void)http::parseURLEncoded(body, form);  // bad pairs are skipped; a too-large body yields no fields
  }
  (void)http::parseURLEncoded(r.query(), form);
  auth::loginFields fields;
  fields.username = std::string(form.first("username").value_or(""));
  fields.password = std::string(form.first("password").value_or(""));
  co_return fields;
}

http::task<auth::loginFields> readJSON(http::request& r) {
  std::string body;
  std::error_code ec;
  (void)co_await r.body().readAll(body, maxLoginBodyBytes, ec);  // a cut-off body fails to parse
  co_return auth::readJSONLogin(body);
}

// Expired sessions that are never presented again would stay forever. Whenever the table has doubled since the
// last pass, one pass drops them: spread over the logins that doubled it, each login pays a constant share.
// Live sessions are never touched. Called with `mu` held.
void sweepExpiredSessions(appState& st, monotonicClock::time_point at) {
  if (st.sessions.size() < 2 * std::max(st.sessionsAfterSweep, minSessionsBeforeSweep)) return;
  std::erase_if(st.sessions, [at](const auto& entry) { return at > entry.second; });
  st.sessionsAfterSweep = st.sessions.size();
}

}  // namespace

http::task<void> appState::handleLogin(http::responseWriter& w, http::request& r) {
  if (r.method() != "POST") {
    co_await http::replyError(w, 405, "method not allowed");
    co_return;
  }
  std::string_view contentType = r.header("Content-Type").value_or("");
  bool isJSON = contentType.find("application/json") != std::string_view::npos;
  auth::loginFields login;
  if (isJSON) {
    login = co_await readJSON(r);
  } else {
    login = co_await readForm(r, contentType);
  }

  // Both compares run whatever the first one found, so the time taken never tells which field was wrong.
  const bool userMatches = auth::constantTimeEquals(login.username, cfg.Username);
  const bool passwordMatches = auth::constantTimeEquals(login.password, cfg.Password);
  if (!(userMatches & passwordMatches)) {
    co_await http::replyError(w, 401, "unauthorized");
    co_return;
  }
  std::string token = randomToken();
  if (token.empty()) {
    co_await http::replyError(w, 500, "internal server error");
    co_return;
  }
  const monotonicClock::time_point at = now();
  {
    std::lock_guard lock(mu);
    sweepExpiredSessions(*this, at);
    sessions.insert_or_assign(token, at + sessionLifetime);
  }
  w.header().add("Set-Cookie", "lkg_session=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  if (isJSON) {
    jsonout::document ok;
    ok.set("ok", true);
    co_await jsonout::respondJSON(w, ok);
  } else {
    co_await http::replyRedirect(w, r.method(), "/", 302);
  }
}

http::task<void> appState::handleLogout(http::responseWriter& w, http::request& r) {
  if (auto token = http::firstCookie(r.headers(), "lkg_session")) {
    std::string key(*token);
    std::lock_guard lock(mu);
    sessions.erase(key);
  }
  w.header().add("Set-Cookie", "lkg_session=; Path=/; Max-Age=0");
  jsonout::document ok;
  ok.set("ok", true);
  co_await jsonout::respondJSON(w, ok);
}

}  // namespace linkgauge::service
