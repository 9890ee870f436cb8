#pragma once

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/task.hpp"
#include "state/state.hpp"

namespace linkgauge::api {

// /api/config: the options, never the password.
http::task<void> handleConfig(state::appState& st, http::responseWriter& w, http::request& r);
// /api/status: running, whole seconds of uptime, the version.
http::task<void> handleStatus(state::appState& st, http::responseWriter& w, http::request& r);

}  // namespace linkgauge::api
