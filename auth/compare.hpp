#pragma once

#include <cstddef>
#include <string_view>

namespace linkgauge::auth {

// Whether `presented` holds the same bytes as `secret`. The work depends only on the presented length, never on
// the secret's length or on where a difference is: each presented byte meets a secret byte (the secret taken
// cyclically), and the length difference is folded into the answer after the walk.
inline bool constantTimeEquals(std::string_view presented, std::string_view secret) {
  const std::size_t n = secret.size();
  volatile unsigned char diff = 0;  // volatile keeps the compiler from ending the loop at the first difference
  std::size_t j = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const auto s = n == 0 ? static_cast<unsigned char>(0) : static_cast<unsigned char>(secret[j]);
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^ s));
    j = j + 1 == n ? 0 : j + 1;
  }
  return (diff | (presented.size() ^ n)) == 0;
}

}  // namespace linkgauge::auth
