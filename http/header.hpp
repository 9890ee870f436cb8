#pragma once

#include <cstddef>
#include <string_view>

#include "http/detail/text.hpp"

namespace linkgauge::http {

// One request header line as received: views into the connection's read buffer, valid until the next read.
// The value has its surrounding blanks and tabs removed.
struct headerField {
  std::string_view name;
  std::string_view value;
};

// Header names compare without regard to ASCII case.
using detail::equalsFold;
using detail::lowerASCII;

}  // namespace linkgauge::http
