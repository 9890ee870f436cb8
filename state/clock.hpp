#pragma once

#include <chrono>

namespace linkgauge::state {

// The clock sessions expire on and uptime is counted on: stepping the wall clock moves neither.
using monotonicClock = std::chrono::steady_clock;

}  // namespace linkgauge::state
