#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "measure/figures.hpp"
#include "measure/target.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

using steadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds probeInterval{100};
// Every this many probes one opens a new connection, so connection set-up is in the figures too.
inline constexpr int probesPerConnection = 10;

// Sends GET /api/status on its own connection every probeInterval while a phase loads the link. It runs in the
// phase's multiLoop: the phase calls poll() on each turn and hands it every finished transfer.
class probeRunner {
 public:
  probeRunner(multiLoop& loop, const serviceTarget& target, const std::string& cookie);
  ~probeRunner();
  probeRunner(const probeRunner&) = delete;
  probeRunner& operator=(const probeRunner&) = delete;

  // Starts the next probe when one is due and none is in flight.
  void poll(steadyClock::time_point now);
  // Takes the result if `f` is the probe's transfer; returns whether it was.
  bool take(const multiLoop::finished& f);
  // How long the loop may wait before the next poll() (zero when a probe is due).
  std::chrono::milliseconds untilDue(steadyClock::time_point now) const;
  // Abandons a probe in flight, which is then not counted, and returns the figures.
  probeFigures finish();

 private:
  multiLoop& loop_;
  const serviceTarget& target_;
  easyHandle h_;
  bool inFlight_ = false;
  int sent_ = 0;
  steadyClock::time_point due_{};
  std::vector<double> samplesUs_;
  std::size_t failures_ = 0;
};

}  // namespace linkgauge::measure
