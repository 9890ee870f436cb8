#include "measure/probe.hpp"

#include "measure/session.hpp"

namespace linkgauge::measure {

probeRunner::probeRunner(multiLoop& loop, const serviceTarget& target, const std::string& cookie)
    : loop_(loop), target_(target) {
  prepareStatusRequest(h_, target, cookie);
}

probeRunner::~probeRunner() {
  if (inFlight_) loop_.remove(h_);
}

void probeRunner::poll(steadyClock::time_point now) {
  if (inFlight_ || now < due_) return;
  const int slot = sent_ % probesPerConnection;
  // The first of each ten opens a connection of its own; the last closes it after its reply, so the pool
  // never hands an older one back.
  curl_easy_setopt(h_.get(), CURLOPT_FRESH_CONNECT, slot == 0 ? 1L : 0L);
  curl_easy_setopt(h_.get(), CURLOPT_FORBID_REUSE, slot == probesPerConnection - 1 ? 1L : 0L);
  h_.clearBody();
  if (!loop_.add(h_)) {
    ++failures_;
    due_ = now + probeInterval;
    return;
  }
  inFlight_ = true;
  ++sent_;
  // A reply slower than the interval delays the next probe to its end rather than stacking probes up.
  due_ = now + probeInterval;
}

bool probeRunner::take(const multiLoop::finished& f) {
  if (!inFlight_ || f.handle != h_.get()) return false;
  loop_.remove(h_);
  inFlight_ = false;
  auto roundTrip = statusRoundTrip(h_, f.result, target_);
  if (roundTrip.ok()) {
    samplesUs_.push_back(roundTrip.value());
  } else {
    ++failures_;
  }
  return true;
}

std::chrono::milliseconds probeRunner::untilDue(steadyClock::time_point now) const {
  // While one is in flight its socket wakes the loop; the interval is just an upper bound.
  if (inFlight_) return probeInterval;
  if (now >= due_) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(due_ - now);
}

probeFigures probeRunner::finish() {
  if (inFlight_) {
    loop_.remove(h_);
    inFlight_ = false;
  }
  probeFigures f;
  f.latency = summarizeLatencies(samplesUs_);
  f.failures = failures_;
  return f;
}

}  // namespace linkgauge::measure
