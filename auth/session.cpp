#include "auth/session.hpp"

#include <array>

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

}  // namespace linkgauge::auth
