#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace linkgauge::http {

// The bytes of every date below.
inline constexpr std::size_t httpDateLength = 29;

// The IMF-fixdate form of a time (RFC 9110 section 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
// The view points into a per-thread buffer that is rewritten at most once per second.
std::string_view httpDateNow();
std::string_view httpDate(std::time_t t);

}  // namespace linkgauge::http
