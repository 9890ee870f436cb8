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

// Two words judged together, in one vector register where the machine has them: the tests below take either.
using wordPair = std::uint64_t __attribute__((vector_size(2 * sizeof(std::uint64_t))));

// Bytes below `n`, for n <= 0x80.
template <class word>
constexpr word below(word w, unsigned char n) {
  return (w - ones * n) & ~w & highs;
}
template <class word>
constexpr word equalTo(word w, unsigned char b) {
  return below(w ^ (ones * b), 1);
}
// Bytes of 0x80 and above.
template <class word>
constexpr word nonASCII(word w) {
  return w & highs;
}

// Filler for a text shorter than a word: a letter, which no test of a caller may flag.
inline constexpr unsigned char tailFiller = 'a';

// The bytes of a text of 1 to 7 bytes as one word, some of them twice and the rest filler: flagged when one of
// them would be. Fixed-size loads only, so no copy of a variable length is called.
inline std::uint64_t shortTextWord(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
    return head | std::uint64_t{tail} << 32;
  }
  constexpr std::uint64_t filler = ones * tailFiller;
  if (n >= 2) {
    std::uint16_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
    return (filler & ~0xffff'ffffULL) | head | std::uint64_t{tail} << 16;
  }
  return (filler & ~0xffULL) | static_cast<unsigned char>(p[0]);
}

// How many bytes at the start of `s`, whole words only, no byte of which `flags` marks, or s.size() when none is
// marked: the caller judges the bytes from there one by one. `flags` takes a std::uint64_t and a wordPair alike
// (a generic lambda of the tests above).
template <class flagsFn>
std::size_t unflaggedPrefix(std::string_view s, flagsFn flags) {
  constexpr std::size_t wordBytes = sizeof(std::uint64_t);
  std::size_t i = 0;
  for (; i + 2 * wordBytes <= s.size(); i += 2 * wordBytes) {
    wordPair pair;
    std::memcpy(&pair, s.data() + i, sizeof pair);
    const wordPair marked = flags(pair);
    if ((marked[0] | marked[1]) != 0) return marked[0] != 0 ? i : i + wordBytes;
  }
  if (i + wordBytes <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (flags(w) != 0) return i;
    i += wordBytes;
  }
  if (i == s.size()) return i;
  // The last bytes are judged in the word that ends the text: its bytes before them have passed already.
  std::uint64_t w;
  if (s.size() >= sizeof w) {
    std::memcpy(&w, s.data() + s.size() - sizeof w, sizeof w);
  } else {
    w = shortTextWord(s.data(), s.size());
  }
  return flags(w) == 0 ? s.size() : i;
}

}  // namespace wordScan
}  // namespace linkgauge
