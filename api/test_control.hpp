#pragma once

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/task.hpp"
#include "state/state.hpp"

namespace linkgauge::api {

// Test control: a start stores its record (lastWAN or lastLAN) and sends it, a stop answers "stopped", a
// result sends the stored record.
http::task<void> handleWANStart(state::appState& st, http::responseWriter& w, http::request& r);
http::task<void> handleWANStop(state::appState& st, http::responseWriter& w, http::request& r);
http::task<void> handleWANResult(state::appState& st, http::responseWriter& w, http::request& r);
http::task<void> handleLANServerStart(state::appState& st, http::responseWriter& w, http::request& r);
http::task<void> handleLANServerStop(state::appState& st, http::responseWriter& w, http::request& r);
http::task<void> handleLANClientStart(state::appState& st, http::responseWriter& w, http::request& r);
http::task<void> handleLANResult(state::appState& st, http::responseWriter& w, http::request& r);

}  // namespace linkgauge::api
