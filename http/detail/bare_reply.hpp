#pragma once

#include <string_view>

#include "http/detail/parser.hpp"

namespace linkgauge::http::detail {

// The whole reply, status line to body, for a request refused before it reached a handler: static bytes, sent as
// they are, after which the connection is closed. "" for badRequest::none and for expectationFailed, whose 417 goes
// out through the ordinary reply writer.
std::string_view bareReplyBytes(badRequest kind);

}  // namespace linkgauge::http::detail
