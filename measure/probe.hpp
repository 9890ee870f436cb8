#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measure/figures.hpp"
#include "measure/target.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

// A probe starts every probeInterval, whether or not the one before has its reply.
inline constexpr std::chrono::milliseconds probeInterval{100};
// Every this many probes one goes on a connection of its own, so connection set-up is measured too.
inline constexpr int probesPerConnection = 10;
// A probe that takes longer than this counts as failed.
inline constexpr std::chrono::milliseconds probeTimeout = smallRequestLimit;
// Probes in flight at once; a slot of the cadence that finds this many is skipped and counted.
inline constexpr std::size_t maxProbesInFlight = 16;

// Sends GET /api/status on connections of its own while a phase loads the link.
//
// The probes run on a thread of their own with their own libcurl multi handle. On one thread with the bulk
// streams, a probe's reply waited behind libcurl draining each busy stream (up to 100 buffer-fulls per socket
// per turn): 41 ms median on loopback where a separate prober saw 0.8 ms. The figure is the link's, not ours.
// Each probe is filed by what it did, not by what it asked: one that found no idle connection and opened one
// counts among the new-connection round trips.
class probeRunner {
 public:
  probeRunner(const serviceTarget& target, const std::string& cookie);
  ~probeRunner();
  probeRunner(const probeRunner&) = delete;
  probeRunner& operator=(const probeRunner&) = delete;

  // The load is on: the first probe goes now, then one every probeInterval.
  void begin();
  // Stops probing (probes in flight are abandoned and not counted) and returns the figures.
  probeFigures finish();

 private:
  void run();

  const serviceTarget& target_;
  const std::string cookie_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool begun_ = false;     // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  // Written by the thread only until it is joined.
  std::vector<double> warmUs_;
  std::vector<double> newConnectionUs_;
  std::size_t failures_ = 0;
  std::size_t skipped_ = 0;
  std::thread thread_;
};

}  // namespace linkgauge::measure
