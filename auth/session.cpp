#include <array>

#include "http/cookie.hpp"
#include "http/reply.hpp"
#include "service/state.hpp"

namespace linkgauge::service {
namespace {

constexpr std::size_t tokenBytes = 24;

}  // namespace

std::string appState::randomToken() const {
  std::array<unsigned char, tokenBytes> bytes{};
  if (!fillRandom(bytes)) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * tokenBytes);
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 0xF]);
  }
  return token;
}

bool appState::authenticated(const http::request& r) {
  auto token = http::firstCookie(r.headers(), "lkg_session");
  if (!token || token->empty()) return false;
  auto at = now();
  std::lock_guard lock(mu);
  auto it = sessions.find(*token);
  if (it == sessions.end()) return false;
  if (at <= it->second) return true;
  sessions.erase(it);
  return false;
}

http::handler appState::withAuth(http::handler inner) {
  return [this, inner = std::move(inner)](http::responseWriter& w, http::request& r) -> http::task<void> {
    if (!authenticated(r)) {
      co_await http::replyError(w, 401, "unauthorized");
      co_return;
    }
    co_await inner(w, r);
  };
}

}  // namespace linkgauge::service
