#pragma once

#include <chrono>
#include <string>

#include "state/state.hpp"

namespace linkgauge::auth {

// Session lifetime, fixed at login and never extended by use.
constexpr std::chrono::seconds sessionLifetime{12 * 60 * 60};

// 48 lowercase hex characters from 24 bytes of the state's random source; empty when the source fails.
std::string randomToken(const state::appState& st);

}  // namespace linkgauge::auth
