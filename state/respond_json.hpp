#pragma once

#include "http/response_writer.hpp"
#include "http/task.hpp"
#include "jsonout/document.hpp"

namespace linkgauge::state {

// Replies with the rendered document as the whole body: Content-Type "application/json; charset=utf-8"
// (replacing any earlier one), the status set before or 200. Write errors are left to the connection.
http::task<void> respondJSON(http::responseWriter& w, const jsonout::document& doc);

}  // namespace linkgauge::state
