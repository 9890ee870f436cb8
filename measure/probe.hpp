#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measure/figures.hpp"
#include "measure/target.hpp"

namespace linkgauge::measure {

using steadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds probeInterval{100};
// Every this many probes one opens a new connection, so connection set-up is in the figures too.
inline constexpr int probesPerConnection = 10;
// A probe that takes longer than this counts as failed.
inline constexpr std::chrono::seconds probeTimeout{10};

// Sends GET /api/status on its own connection every probeInterval while a phase loads the link.
//
// The probes run on a thread of their own with their own libcurl multi handle. On one thread with the bulk
// streams, a probe's reply waited behind libcurl draining each busy stream (up to 100 buffer-fulls per socket
// per turn): 41 ms median on loopback where a separate prober saw 0.8 ms. The figure is the link's, not ours.
class probeRunner {
 public:
  probeRunner(const serviceTarget& target, const std::string& cookie);
  ~probeRunner();
  probeRunner(const probeRunner&) = delete;
  probeRunner& operator=(const probeRunner&) = delete;

  // The load is on: the first probe goes now, then one every probeInterval.
  void begin();
  // Stops probing (a probe in flight is abandoned and not counted) and returns the figures.
  probeFigures finish();

 private:
  void run();

  const serviceTarget& target_;
  const std::string cookie_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool begun_ = false;             // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::vector<double> samplesUs_;  // written by the thread only until it is joined
  std::size_t failures_ = 0;       // likewise
  std::thread thread_;
};

}  // namespace linkgauge::measure
