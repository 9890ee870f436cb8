#pragma once

#include <atomic>
#include <chrono>

namespace linkgauge::measure {

// When a phase's streams stop loading the link: set when the phase starts, and brought forward (never put back)
// by a ramp that has seen enough. Streams on other threads read it at each of their waits.
class phaseEnd {
 public:
  using clock = std::chrono::steady_clock;

  explicit phaseEnd(clock::time_point at) : at_(at.time_since_epoch().count()) {}

  clock::time_point at() const { return clock::time_point(clock::duration(at_.load(std::memory_order_acquire))); }
  bool reached(clock::time_point now) const { return now >= at(); }
  // Ends the load now, or keeps an end that came already.
  void bringForward(clock::time_point to) {
    const clock::rep wanted = to.time_since_epoch().count();
    clock::rep current = at_.load(std::memory_order_relaxed);
    while (wanted < current && !at_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<clock::rep> at_;
};

}  // namespace linkgauge::measure
