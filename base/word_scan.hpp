#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace linkgauge {

// Eight bytes judged at once: header values, cookies and JSON strings are checked byte by byte only where a word
// holds a byte that might need a closer look. Each test sets the high bit of every byte it flags; it may flag a
// byte wrongly (a borrow from the byte below), never miss one.
namespace wordScan {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Bytes below `n`, for n <= 0x80.
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - ones * n) & ~w & highs; }
constexpr std::uint64_t equalTo(std::uint64_t w, unsigned char b) { return below(w ^ (ones * b), 1); }
// Bytes of 0x80 and above.
constexpr std::uint64_t nonASCII(std::uint64_t w) { return w & highs; }

// How many bytes at the start of `s`, whole words only, no byte of which `flags` marks: the caller judges the
// bytes from there one by one.
template <class flagsFn>
std::size_t unflaggedPrefix(std::string_view s, flagsFn flags) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= s.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (flags(w) != 0) break;
  }
  return i;
}

}  // namespace wordScan
}  // namespace linkgauge
