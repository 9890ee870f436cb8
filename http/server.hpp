#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

namespace linkgauge::http {

// Interval of the TCP keep-alive probes on accepted connections.
constexpr std::chrono::seconds keepAlivePeriod{15};
// Wait after a temporary accept failure; doubled on each further failure up to maxAcceptBackoff.
constexpr std::chrono::milliseconds firstAcceptBackoff{5};
constexpr std::chrono::milliseconds maxAcceptBackoff{1000};

// The time the calling thread's loop woke at last, which the requests it serves until its next wait share: on a
// virtual machine a clock reading can cost tens of nanoseconds, a few per cent of a small request's own work.
// The clock's reading on other threads.
std::chrono::steady_clock::time_point servingTime();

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
  class impl;  // the loops, the listener and the acceptor: the layer's own
  std::unique_ptr<impl> impl_;
};

}  // namespace linkgauge::http
