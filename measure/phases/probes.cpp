#include "measure/phases/probes.hpp"

#include <sys/socket.h>

#include <vector>

#include "measure/phases/login.hpp"
#include "runtime/loop.hpp"

namespace linkgauge::measure {

namespace {
// How often a finishing runner looks whether its probes have ended.
constexpr std::chrono::milliseconds endCheckInterval{2};
}  // namespace

struct probeRunner::shared {
  std::shared_ptr<const serviceTarget> target;
  std::shared_ptr<const serviceAccess> access;
  std::string cookie;
  std::chrono::steady_clock::time_point origin;
  bool begun = false;
  bool stopping = false;
  bool cadenceEnded = true;
  std::vector<std::unique_ptr<smallConnection>> idle;  // warm connections between probes
  std::vector<smallConnection*> inFlight;
  std::size_t skipped = 0;
  probeFigures figures;
};

namespace {

runtime::task<void> oneProbe(std::shared_ptr<probeRunner::shared> st, bool fresh);
runtime::task<void> cadence(std::shared_ptr<probeRunner::shared> st);

}  // namespace

probeRunner::probeRunner(std::shared_ptr<const serviceTarget> target, std::shared_ptr<const serviceAccess> access,
                         std::string cookie, std::chrono::steady_clock::time_point origin)
    : state_(std::make_shared<shared>()) {
  state_->target = std::move(target);
  state_->access = std::move(access);
  state_->cookie = std::move(cookie);
  state_->origin = origin;
}

probeRunner::~probeRunner() {
  state_->stopping = true;
  for (smallConnection* c : state_->inFlight) {
    if (c->isOpen()) (void)::shutdown(c->stream->fd(), SHUT_RDWR);
  }
}

void probeRunner::begin() {
  if (state_->begun) return;
  state_->begun = true;
  state_->cadenceEnded = false;
  runtime::currentLoop().spawn(cadence(state_));
}

const probeFigures& probeRunner::soFar() const { return state_->figures; }

runtime::task<probeFigures> probeRunner::finish() {
  probeRunner::shared& st = *state_;
  st.stopping = true;
  // The phase ended under these: neither a sample nor a failure. A shut-down socket ends every wait on it.
  for (smallConnection* c : st.inFlight) {
    if (c->isOpen()) (void)::shutdown(c->stream->fd(), SHUT_RDWR);
  }
  while (!st.inFlight.empty() || !st.cadenceEnded) co_await runtime::sleepFor(endCheckInterval);
  probeFigures f = std::move(st.figures);
  f.latency = summarizeLatencies(f.warmRoundTripsUs);
  f.newConnection = summarizeLatencies(f.newConnectionRoundTripsUs);
  f.skipped = st.skipped;
  co_return f;
}

namespace {

runtime::task<void> cadence(std::shared_ptr<probeRunner::shared> st) {
  auto due = steadyClock::now();
  for (std::size_t slot = 0; !st->stopping; ++slot) {
    if (st->inFlight.size() >= maxProbesInFlight) {
      ++st->skipped;
    } else {
      // Each tenth opens a connection of its own and closes it after its reply, so that it never serves a warm
      // probe later.
      runtime::currentLoop().spawn(oneProbe(st, slot % probesPerConnection == 0));
    }
    // The cadence holds: the next start is one interval after this one was due, unless the loop fell a whole
    // interval behind (a stalled machine), when it starts again from now.
    due += probeInterval;
    const auto now = steadyClock::now();
    if (due < now) due = now + probeInterval;
    while (!st->stopping && steadyClock::now() < due) {
      co_await runtime::sleepFor(std::min<steadyClock::duration>(due - steadyClock::now(), endCheckInterval * 10));
    }
  }
  st->cadenceEnded = true;
}

runtime::task<void> oneProbe(std::shared_ptr<probeRunner::shared> st, bool fresh) {
  std::unique_ptr<smallConnection> c;
  if (!fresh && !st->idle.empty()) {
    c = std::move(st->idle.back());
    st->idle.pop_back();
  } else {
    c = std::make_unique<smallConnection>();
  }
  st->inFlight.push_back(c.get());
  auto reply = co_await statusRoundTrip(*c, *st->target, *st->access, st->cookie, steadyClock::now() + probeTimeout);
  std::erase(st->inFlight, c.get());
  if (st->stopping) co_return;
  if (!reply.ok()) {
    ++st->figures.failures;
    co_return;
  }
  const smallReply& r = reply.value();
  const auto tookUs = static_cast<double>(r.took.count());
  const double atSec = std::chrono::duration<double>(steadyClock::now() - st->origin).count();
  if (r.openedConnection) {
    st->figures.newConnectionRoundTripsUs.push_back(tookUs);
    st->figures.handshakesUs.push_back(static_cast<double>(r.handshake.count()));
    st->figures.newConnectionFinishedAtSec.push_back(atSec);
  } else {
    st->figures.warmRoundTripsUs.push_back(tookUs);
    st->figures.warmFinishedAtSec.push_back(atSec);
  }
  if (!fresh && c->isOpen()) st->idle.push_back(std::move(c));
}

}  // namespace
}  // namespace linkgauge::measure
