#include "base/word_scan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace linkgauge {
namespace {

std::uint64_t wordOf(const std::array<unsigned char, 8>& bytes) {
  std::uint64_t w;
  std::memcpy(&w, bytes.data(), sizeof w);
  return w;
}

// Every byte value at every place in a word, among neighbours of every kind: a test flags the word exactly when
// one of its bytes is what it looks for.
TEST(wordScanTest, testsFlagExactlyTheWordsHoldingWhatTheyLookFor) {
  const unsigned char neighbours[] = {0x00, 0x1f, 0x20, 0x21, 0x7f, 0x80, 0xff, 'a'};
  for (const int limit : {1, 0x20, 0x21, 0x80}) {
    const auto n = static_cast<unsigned char>(limit);
    for (int b = 0; b < 256; ++b) {
      for (unsigned char other : neighbours) {
        for (std::size_t at = 0; at < 8; ++at) {
          std::array<unsigned char, 8> bytes;
          bytes.fill(other);
          bytes[at] = static_cast<unsigned char>(b);
          const std::uint64_t w = wordOf(bytes);
          EXPECT_EQ(wordScan::below(w, n) != 0, b < n || other < n) << n << " " << b << " " << int(other) << " " << at;
          EXPECT_EQ(wordScan::equalTo(w, n) != 0, b == n || other == n);
          EXPECT_EQ(wordScan::nonASCII(w) != 0, b >= 0x80 || other >= 0x80);
        }
      }
    }
  }
}

TEST(wordScanTest, unflaggedPrefixStopsAtTheWordOfTheFirstFlaggedByteOrTakesAll) {
  const auto lt = [](auto w) { return wordScan::equalTo(w, '<'); };
  const auto control = [](auto w) { return wordScan::below(w, 0x20); };
  EXPECT_EQ(wordScan::unflaggedPrefix("", lt), 0u);
  EXPECT_EQ(wordScan::unflaggedPrefix("1234567", lt), 7u);  // no whole word, none flagged
  for (const std::string_view shortText : {"<", "x<", "<x", "xx<", "<xx", "xxx<", "<xxx", "xxxxx<x", "123456<"}) {
    EXPECT_EQ(wordScan::unflaggedPrefix(shortText, lt), 0u) << shortText;
    EXPECT_EQ(wordScan::unflaggedPrefix(shortText.substr(0, shortText.find('<')), lt), shortText.find('<'));
  }
  EXPECT_EQ(wordScan::unflaggedPrefix("12345678abc", lt), 11u);
  EXPECT_EQ(wordScan::unflaggedPrefix("12345678ab<", lt), 8u);
  EXPECT_EQ(wordScan::unflaggedPrefix(std::string_view("12345678ab\0", 11), control), 8u);  // filler is no NUL
  for (const std::size_t size : {40u, 43u}) {
    EXPECT_EQ(wordScan::unflaggedPrefix(std::string(size, 'x'), lt), size);
    for (std::size_t at = 0; at < size; ++at) {
      std::string s(size, 'x');
      s[at] = '<';
      EXPECT_EQ(wordScan::unflaggedPrefix(s, lt), at / 8 * 8) << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace linkgauge
