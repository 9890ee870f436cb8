#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "http/task.hpp"

namespace linkgauge::http {

// The plain-text error reply: status, "text/plain; charset=utf-8", "nosniff", the message and a line feed.
// Headers set before (a cookie) stay. Write errors are left to the connection.
task<void> replyError(responseWriter& w, int status, std::string_view message);

// The redirect reply to `location` (a path, kept relative). GET and HEAD get a Content-Type; GET alone also
// gets a short HTML body linking the target; other methods get neither.
task<void> replyRedirect(responseWriter& w, std::string_view method, std::string_view location, int status);

// The text of an HTML attribute or element with & < > " ' escaped.
std::string htmlEscape(std::string_view text);

}  // namespace linkgauge::http
