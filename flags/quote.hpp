#pragma once

#include <string>
#include <string_view>

namespace linkgauge::flags {

// Returns bytes as a double-quoted, escaped literal that is pure printable text: safe to put on a log or
// terminal line whatever the input holds (control bytes, broken UTF-8, invisible characters).
std::string quote(std::string_view bytes);

// True when the character at code point cp is shown as it is inside quote(); cp must be a valid scalar
// value (no surrogate, at most U+10FFFF). See quote.cpp for the set treated as not printable.
bool isPrintable(char32_t cp);

}  // namespace linkgauge::flags
