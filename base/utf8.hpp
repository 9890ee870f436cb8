#pragma once

#include <cstddef>

namespace linkgauge {

// What a lead byte opens in well-formed UTF-8 (RFC 3629 section 4): the sequence's length in bytes (0 when the
// byte opens none) and the range its second byte must fall in, which rules out overlong forms, surrogates and
// code points above U+10FFFF. Later bytes are plain continuation bytes (0x80..0xBF).
struct utf8Lead {
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
};

constexpr utf8Lead utf8LeadOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {};
}

}  // namespace linkgauge
