#include "auth/session.hpp"

#include <array>

#include "auth/guard.hpp"
#include "http/cookie.hpp"
#include "http/reply.hpp"

namespace linkgauge::auth {
namespace {

constexpr std::size_t tokenBytes = 24;

}  // namespace

std::string randomToken(const state::appState& st) {
  std::array<unsigned char, tokenBytes> bytes{};
  if (!st.fillRandom(bytes)) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * tokenBytes);
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 0xF]);
  }
  return token;
}

bool authenticated(state::appState& st, const http::request& r) {
  auto token = http::firstCookie(r.headers(), "lkg_session");
  if (!token || token->empty()) return false;
  auto at = st.now();
  std::lock_guard lock(st.mu);
  auto it = st.sessions.find(*token);
  if (it == st.sessions.end()) return false;
  if (at <= it->second) return true;
  st.sessions.erase(it);
  return false;
}

http::handler withAuth(state::appState& st, http::handler inner) {
  return [&st, inner = std::move(inner)](http::responseWriter& w, http::request& r) -> http::task<void> {
    if (!authenticated(st, r)) {
      co_await http::replyError(w, 401, "unauthorized");
      co_return;
    }
    co_await inner(w, r);
  };
}

}  // namespace linkgauge::auth
