#pragma once

#include <chrono>

#include "http/handler.hpp"
#include "http/router.hpp"

namespace linkgauge::http::detail {

// How long a connection whose request bytes were left unread waits between closing its sending side and
// closing, so that the client reads the reply before the unread bytes reset the connection.
constexpr std::chrono::milliseconds closeDelay{500};

struct connectionSettings {
  const router& routes;
  const logSink& log;
  std::chrono::milliseconds lingerDelay = closeDelay;
};

// Takes over the accepted, non-blocking socket `fd` on the calling thread's loop until it closes: requests in
// order, replies in the same order. While the connection is idle it holds no coroutine and no buffer, only the
// socket and its registration for readability. `settings` outlives the connection.
void serveConnection(int fd, const connectionSettings& settings);

}  // namespace linkgauge::http::detail
