#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

#include "http/handler.hpp"
#include "http/router.hpp"

namespace linkgauge::http {

// How long a connection whose request bytes were left unread waits between closing its sending side and
// closing, so that the client reads the reply before the unread bytes reset the connection.
constexpr std::chrono::milliseconds closeDelay{500};

struct connectionSettings {
  const router& routes;
  std::chrono::milliseconds lingerDelay = closeDelay;
};

// Serves one client connection until it closes: requests in order, replies in the same order.
// `settings` outlives the connection.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket sock, const connectionSettings& settings);

}  // namespace linkgauge::http
