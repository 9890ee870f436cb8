#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "measure/figures/figures.hpp"
#include "measure/target.hpp"
#include "measure/transport/budgets.hpp"
#include "measure/transport/small_request.hpp"
#include "runtime/task.hpp"

namespace linkgauge::measure {

// A probe starts every probeInterval, whether or not the one before has its reply.
inline constexpr std::chrono::milliseconds probeInterval{100};
// Every this many probes one goes on a connection of its own, so connection set-up is measured too.
inline constexpr int probesPerConnection = 10;
// A probe that takes longer than this counts as failed.
inline constexpr std::chrono::milliseconds probeTimeout = smallRequestLimit;
// Probes in flight at once; a slot of the cadence that finds this many is skipped and counted.
inline constexpr std::size_t maxProbesInFlight = 16;

// GET /api/status on connections of its own while a phase loads the link, as coroutines on the phase's loop.
// Each probe is filed by what it did, not by what it asked: one that found no idle connection and opened one
// counts among the new-connection round trips. Finish times count from `origin` (the phase's start).
class probeRunner {
 public:
  probeRunner(std::shared_ptr<const serviceTarget> target, std::shared_ptr<const serviceAccess> access,
              std::string cookie, std::chrono::steady_clock::time_point origin);
  ~probeRunner();
  probeRunner(const probeRunner&) = delete;
  probeRunner& operator=(const probeRunner&) = delete;

  // The load is on: the first probe goes now, then one every probeInterval, on the calling thread's loop.
  void begin();
  // Stops probing (probes in flight are abandoned and not counted) and returns the figures; they and the cadence
  // end within a few milliseconds.
  runtime::task<probeFigures> finish();
  // The samples of the probes that finished so far (no summaries yet), on the runner's loop; valid until the
  // next probe finishes.
  const probeFigures& soFar() const;

  // What the cadence and the probes in flight share with the runner; it lives as long as its last holder.
  struct shared;

 private:
  std::shared_ptr<shared> state_;
};

}  // namespace linkgauge::measure
