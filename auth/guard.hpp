#pragma once

#include "http/handler.hpp"
#include "http/request.hpp"
#include "state/state.hpp"

namespace linkgauge::auth {

// Whether the request carries a live session cookie; forgets an expired session it meets.
bool authenticated(state::appState& st, const http::request& r);
// The handler that answers 401 "unauthorized" unless the request is authenticated, else runs `inner`.
// `st` outlives the handler.
http::handler withAuth(state::appState& st, http::handler inner);

}  // namespace linkgauge::auth
