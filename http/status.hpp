#pragma once

#include <string_view>

namespace linkgauge::http {

// The reason phrase for a status code (RFC 9110 section 15); "" for codes it does not know.
std::string_view statusText(int status);

}  // namespace linkgauge::http
