#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "http/detail/conn.hpp"
#include "http/detail/loop.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

namespace linkgauge::http {

// Interval of the TCP keep-alive probes on accepted connections.
constexpr std::chrono::seconds keepAlivePeriod{15};
// Wait after a temporary accept failure; doubled on each further failure up to maxAcceptBackoff.
constexpr std::chrono::milliseconds firstAcceptBackoff{5};
constexpr std::chrono::milliseconds maxAcceptBackoff{1000};

// Raises the soft limit on open descriptors to the hard limit, since connections are not limited.
void raiseOpenFileLimit();

// The HTTP/1.1 server: one event loop per core, each run by one thread; accepted connections are handed to
// the loops in turn. `routes` and `log` must outlive it.
class server {
 public:
  server(const router& routes, logSink log, unsigned threads = 0);
  ~server();

  // Listens on all local addresses at `port` (dual-stack where the system allows). Returns the bound port, or
  // the failure as in "listen tcp :8765: bind: address already in use".
  result<std::uint16_t> listen(std::int64_t port);
  // Serves until accepting fails for good; returns that failure's text.
  std::string run();
  // Ends run() from any thread; run() then returns "".
  void stop();

 private:
  task<void> acceptLoop();
  void stopLoops();

  const router& routes_;
  logSink log_;
  detail::connectionSettings settings_;
  std::vector<std::unique_ptr<detail::eventLoop>> loops_;
  detail::pollable listener_;
  std::string listenAddress_;  // as the accept error names it: "[::]:8765"
  std::string fatal_;
};

}  // namespace linkgauge::http
