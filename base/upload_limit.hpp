#pragma once

#include <cstdint>

namespace linkgauge {

// Most body bytes the service counts of one upload; the measuring client ends each request's body by then.
inline constexpr std::uint64_t uploadLimitBytes = 512u * 1024 * 1024;

}  // namespace linkgauge
