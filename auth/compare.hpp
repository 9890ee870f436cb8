#pragma once

#include <cstddef>
#include <string_view>

namespace linkgauge::auth {

// Whether a and b are the same bytes. The work depends on the lengths only, never on where a difference is:
// every byte pair is combined before the answer is looked at.
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;  // volatile keeps the compiler from ending the loop at the first difference
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace linkgauge::auth
