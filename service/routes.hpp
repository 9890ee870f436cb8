#pragma once

#include "http/router.hpp"
#include "service/state.hpp"

namespace linkgauge::service {

// The fifteen routes bound to `state`, the guarded ones behind withAuth. `state` outlives the router.
http::router buildRoutes(appState& state);

}  // namespace linkgauge::service
