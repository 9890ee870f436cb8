#pragma once

#include <string_view>

namespace linkgauge {

// The version every command line answer and the service's replies report.
inline constexpr std::string_view serviceVersion = "0.1.0-service-prototype";

}  // namespace linkgauge
