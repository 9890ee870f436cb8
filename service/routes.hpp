#pragma once

#include "http/router.hpp"
#include "state/state.hpp"

namespace linkgauge::service {

// The fifteen routes bound to `st`, the guarded ones behind withAuth. `st` outlives the router.
http::router buildRoutes(state::appState& st);

}  // namespace linkgauge::service
