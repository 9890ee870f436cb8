#include "measure/probe.hpp"

#include "measure/session.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

namespace {
// How often a probe in flight looks whether the phase has ended.
constexpr std::chrono::milliseconds stopCheckInterval{20};
// Bounds the turns of one probe: probeTimeout at a turn every stopCheckInterval, with room to spare.
constexpr int maxTurnsPerProbe = 10 * static_cast<int>(probeTimeout / stopCheckInterval);
// Bounds the probes of one phase (an hour at one every probeInterval).
constexpr int maxProbes = 36'000;
}  // namespace

probeRunner::probeRunner(const serviceTarget& target, const std::string& cookie)
    : target_(target), cookie_(cookie), thread_([this] { run(); }) {}

probeRunner::~probeRunner() { (void)finish(); }

void probeRunner::begin() {
  {
    std::lock_guard lock(mu_);
    begun_ = true;
  }
  wake_.notify_one();
}

probeFigures probeRunner::finish() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  probeFigures f;
  f.latency = summarizeLatencies(samplesUs_);
  f.failures = failures_;
  return f;
}

void probeRunner::run() {
  multiLoop loop;
  easyHandle h;
  if (!loop.valid() || !h.valid()) {
    ++failures_;
    return;
  }
  prepareStatusRequest(h, target_, cookie_);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(probeTimeout).count()));
  {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [this] { return begun_ || stopping_; });
  }
  auto due = steadyClock::now();
  for (int sent = 0; sent < maxProbes; ++sent) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
    const int slot = sent % probesPerConnection;
    // The first of each ten opens a connection of its own; the last closes it after its reply, so the pool
    // never hands an older one back.
    curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, slot == 0 ? 1L : 0L);
    curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, slot == probesPerConnection - 1 ? 1L : 0L);
    h.clearBody();
    // A reply slower than the interval delays the next probe to its end rather than stacking probes up.
    due = steadyClock::now() + probeInterval;
    if (!loop.add(h)) {
      ++failures_;
      continue;
    }
    bool ended = false;
    CURLcode code = CURLE_OPERATION_TIMEDOUT;
    for (int turn = 0; turn < maxTurnsPerProbe && !ended; ++turn) {
      for (const auto& f : loop.step(stopCheckInterval)) {
        if (f.handle == h.get()) {
          ended = true;
          code = f.result;
        }
      }
      if (!ended) {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
    }
    loop.remove(h);
    if (!ended) {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // the phase ended under it: neither a sample nor a failure
    }
    auto roundTrip = ended ? statusRoundTrip(h, code, target_) : result<double>(error{"timed out"});
    if (roundTrip.ok()) {
      samplesUs_.push_back(roundTrip.value());
    } else {
      ++failures_;
    }
  }
}

}  // namespace linkgauge::measure
