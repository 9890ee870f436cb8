#pragma once

#include <cstddef>
#include <string_view>

namespace linkgauge::http {

// One request header line as received: views into the connection's read buffer, valid until the next read.
// The value has its surrounding blanks and tabs removed.
struct headerField {
  std::string_view name;
  std::string_view value;
};

constexpr char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality, as header names compare (RFC 9110 section 5.1).
constexpr bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace linkgauge::http
