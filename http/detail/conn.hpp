#pragma once

#include <chrono>

#include "http/handler.hpp"
#include "http/router.hpp"

namespace linkgauge::http::detail {

// How long a connection whose request bytes were left unread waits, after closing its sending side, for nothing
// more to arrive before it closes, so that the client reads the reply before unread bytes reset the connection.
// Whatever the client sends meanwhile is read and dropped, and each arrival starts the wait again.
constexpr std::chrono::milliseconds closeDelay{500};
// The longest that wait lasts in all, so that a client that never stops sending is still cut off.
constexpr std::chrono::milliseconds closeDelayLimit{30'000};

struct connectionSettings {
  const router& routes;
  const logSink& log;
  std::chrono::milliseconds lingerDelay = closeDelay;
  std::chrono::milliseconds lingerLimit = closeDelayLimit;
};

// Takes over the accepted, non-blocking socket `fd` on the calling thread's loop until it closes: requests in
// order, replies in the same order. While the connection is idle it holds no coroutine and no buffer, only the
// socket and its registration for readability. `settings` outlives the connection.
void serveConnection(int fd, const connectionSettings& settings);

}  // namespace linkgauge::http::detail
