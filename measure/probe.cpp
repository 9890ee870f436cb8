#include "measure/probe.hpp"

#include <memory>

#include "measure/session.hpp"

namespace linkgauge::measure {

namespace {
// The longest the thread waits before it looks at the cadence and at whether the phase has ended.
constexpr std::chrono::milliseconds stopCheckInterval{20};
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
  f.latency = summarizeLatencies(warmUs_);
  f.newConnection = summarizeLatencies(newConnectionUs_);
  f.failures = failures_;
  f.skipped = skipped_;
  return f;
}

void probeRunner::run() {
  multiLoop loop;
  std::vector<std::unique_ptr<easyHandle>> idle;
  for (std::size_t i = 0; i < maxProbesInFlight; ++i) {
    auto h = std::make_unique<easyHandle>();
    if (!h->valid()) break;
    prepareStatusRequest(*h, target_, cookie_);
    h->limitTime(probeTimeout);
    idle.push_back(std::move(h));
  }
  if (!loop.valid() || idle.empty()) {
    ++failures_;
    return;
  }
  {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [this] { return begun_ || stopping_; });
  }
  std::vector<std::unique_ptr<easyHandle>> inFlight;
  auto due = steadyClock::now();
  std::size_t slot = 0;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    const auto now = steadyClock::now();
    if (now >= due) {
      if (idle.empty()) {
        ++skipped_;
      } else {
        auto h = std::move(idle.back());
        idle.pop_back();
        // Each tenth opens a connection of its own and closes it after its reply, so the pool never hands it
        // to a warm probe later.
        const bool fresh = slot % probesPerConnection == 0;
        curl_easy_setopt(h->get(), CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
        curl_easy_setopt(h->get(), CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
        if (loop.add(*h)) {
          inFlight.push_back(std::move(h));
        } else {
          ++failures_;
          idle.push_back(std::move(h));
        }
      }
      ++slot;
      // The cadence holds: the next start is one interval after this one was due, unless the thread fell a
      // whole interval behind (a stalled machine), when it starts again from now.
      due += probeInterval;
      if (due < now) due = now + probeInterval;
    }
    const auto wait =
        std::min(std::chrono::ceil<std::chrono::milliseconds>(due - steadyClock::now()), stopCheckInterval);
    for (const auto& f : loop.step(std::max(wait, std::chrono::milliseconds(0)))) {
      for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
        if ((*it)->get() != f.handle) continue;
        easyHandle& h = **it;
        loop.remove(h);
        auto roundTrip = statusRoundTrip(h, f.result, target_);
        if (!roundTrip.ok()) {
          ++failures_;
        } else if (h.openedConnection()) {
          newConnectionUs_.push_back(roundTrip.value());
        } else {
          warmUs_.push_back(roundTrip.value());
        }
        idle.push_back(std::move(*it));
        inFlight.erase(it);
        break;
      }
    }
  }
  // The phase ended under these: neither a sample nor a failure.
  for (const auto& h : inFlight) loop.remove(*h);
}

}  // namespace linkgauge::measure
