#pragma once

#include <cstddef>
#include <string_view>

namespace linkgauge::http {

// "HTTP/1.1 ", the code and a blank, before the reason phrase; CR LF after it.
inline constexpr std::size_t statusLinePrefixBytes = 13;
inline constexpr std::size_t statusLineEndBytes = 2;
// The whole HTTP/1.1 status line of a code, CR LF included, as a reply carries it; "" for codes it does not know.
std::string_view statusLine(int status);
// The reason phrase for a status code (RFC 9110 section 15); "" for codes it does not know.
std::string_view statusText(int status);

}  // namespace linkgauge::http
