#pragma once

#include <cstddef>
#include <string_view>

namespace linkgauge {

// Byte classes and hex digits, ASCII only and independent of the locale, for every text the project reads.

// A space or a horizontal tab: the blanks of C's isblank and of HTTP's optional whitespace (RFC 9110 section 5.6.3).
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A space, tab, line feed or carriage return: the whitespace between JSON tokens (RFC 8259 section 2).
constexpr bool isJSONWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality, as header names compare (RFC 9110 section 5.1).
constexpr bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without the leading and trailing bytes for which `isTrimmed` holds; empty (and null) when that is all of it.
template <class predicate>
constexpr std::string_view trimWhere(std::string_view s, predicate isTrimmed) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && isTrimmed(s[begin])) ++begin;
  if (begin == end) return {};
  while (isTrimmed(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// `s` without leading and trailing blanks and tabs.
constexpr std::string_view trimBlanks(std::string_view s) { return trimWhere(s, isBlank); }

}  // namespace linkgauge
