#include "measure/phases/load_phase.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "base/units.hpp"
#include "measure/figures/phase_responsiveness.hpp"
#include "measure/figures/stats.hpp"
#include "measure/phases/probes.hpp"

namespace linkgauge::measure {

namespace {

using secondsD = std::chrono::duration<double>;

constexpr std::chrono::milliseconds progressInterval{250};

// A sample is clean when no packet came out of order between the samples beside it.
void markCleanSamples(std::vector<phaseSample>& samples, const std::vector<std::uint64_t>& outOfOrder) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint64_t before = outOfOrder[i > 0 ? i - 1 : i];
    const std::uint64_t after = outOfOrder[i + 1 < samples.size() ? i + 1 : i];
    samples[i].clean = before == after;
  }
}

// Cuts a phase into the draft's intervals at the first tick past each one's end, and tells what each carried.
class intervalCutter {
 public:
  // The figures of the interval that `tick` ends, or nullopt when it ends none.
  std::optional<intervalFigures> endedBy(const loadSamples::total& tick, const probeFigures& probes,
                                         const loadSamples& load) {
    const double end = static_cast<double>(ended_ + 1) * figures::intervalSec;
    if (tick.atSec < end) return std::nullopt;
    intervalFigures f;
    f.atSec = tick.atSec;
    const double seconds = tick.atSec - start_.atSec;
    if (seconds > 0 && tick.bytes >= start_.bytes) {
      f.goodputBitsPerSecond = static_cast<double>(tick.bytes - start_.bytes) * bitsPerByte / seconds;
    }
    f.rpm = responsivenessOfPhase(probes, load, end).figures.rpm;
    start_ = tick;
    ended_ = static_cast<std::size_t>(tick.atSec / figures::intervalSec);  // a late tick ends the ones it passed
    return f;
  }

 private:
  std::size_t ended_ = 0;
  loadSamples::total start_{};  // the totals at the tick that began the current interval
};

runtime::task<void> keepAlive(std::shared_ptr<loadStream> s) { co_await s->runToEnd(); }

// Starts `s` on `loop`, from whichever thread; the stream owns itself while it runs.
void startOn(runtime::eventLoop& loop, std::shared_ptr<loadStream> s) {
  auto start = [&loop, s] { loop.spawn(keepAlive(s)); };
  if (&loop == &runtime::currentLoop()) {
    start();
  } else {
    loop.post(start);
  }
}

std::string stoppedText(const loadPhaseSetup& setup, double afterSec) {
  char after[32];
  std::snprintf(after, sizeof after, " after %.1f s", afterSec);
  const std::string cause = setup.stopCause ? setup.stopCause() : std::string("a stop request");
  return std::string(setup.name) + " did not finish: stopped by " + cause + after;
}

}  // namespace

runtime::task<result<loadPhaseResult>> runLoadPhase(const loadPhaseSetup& setup, loadPlan& plan) {
  std::vector<std::shared_ptr<loadStream>> streams;
  std::vector<bool> moving;
  std::vector<bool> ended;
  std::vector<loadStream::reading> readings;
  auto start = [&](std::vector<std::shared_ptr<loadStream>> more) {
    for (auto& s : more) {
      const std::size_t i = streams.size();
      runtime::eventLoop& loop = setup.loops.empty() ? runtime::currentLoop() : *setup.loops[i % setup.loops.size()];
      streams.push_back(s);
      startOn(loop, std::move(s));
    }
    moving.resize(streams.size());
    ended.resize(streams.size());
    readings.resize(streams.size());
  };
  start(plan.firstStreams());
  probeRunner probes(setup.target, setup.access, setup.cookie, setup.start);
  loadPhaseResult out;
  std::optional<std::string> failure;
  bool probing = false;
  auto lastProgressAt = setup.start;
  std::uint64_t lastProgressBytes = 0;
  auto nextTick = setup.start;
  std::vector<std::uint64_t> outOfOrder;  // every stream's packets that came out of order, at each sample
  intervalCutter intervals;
  // Each pass waits a tick and the limit ends the phase, so the loop is bounded in time.
  for (;;) {
    nextTick += sampleInterval;
    const auto now = steadyClock::now();
    if (nextTick < now) nextTick = now;  // a tick missed is not made up for
    co_await runtime::sleepFor(nextTick - now);
    if (setup.stop.stop_requested()) {
      failure = stoppedText(setup, secondsD(steadyClock::now() - setup.start).count());
      break;
    }
    if (steadyClock::now() - setup.start > setup.limit) {
      failure = std::string(setup.name) + " did not finish within its limit of " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(setup.limit).count()) + " s";
      break;
    }
    // The flags before the counts: a stream counted active had moved its first byte before its count was read.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      ended[i] = streams[i]->ended();
      moving[i] = streams[i]->moving();
    }
    const auto before = steadyClock::now();
    for (std::size_t i = 0; i < streams.size(); ++i) readings[i] = streams[i]->read();
    const auto after = steadyClock::now();
    for (std::size_t i = 0; i < streams.size() && !failure; ++i) {
      if (ended[i] && !streams[i]->failure().empty()) {
        failure = std::string(setup.name) + " stream " + std::to_string(i + 1) + ": " + streams[i]->failure();
      }
    }
    if (failure) break;
    std::uint64_t total = 0;
    for (const auto& r : readings) total += r.bytes;
    if (after - before <= longestReading) {
      phaseSample s;
      std::uint64_t outOfOrderNow = 0;
      s.fromSec = secondsD(before - setup.start).count();
      s.toSec = secondsD(after - setup.start).count();
      for (std::size_t i = 0; i < streams.size(); ++i) {
        s.bytes.push_back(readings[i].bytes);
        s.bytesAtMost.push_back(readings[i].bytesAtMost);
        outOfOrderNow += readings[i].outOfOrderPackets;
        s.active.push_back(moving[i] && !ended[i]);
        if (moving[i] && !ended[i] && readings[i].rttUs > 0) {
          out.load.connectionRtts.push_back({s.toSec, readings[i].rttUs});
        }
      }
      out.samples.push_back(std::move(s));
      outOfOrder.push_back(outOfOrderNow);
      const loadSamples::total tick{out.samples.back().toSec, total};
      out.load.totals.push_back(tick);
      if (auto done = intervals.endedBy(tick, probes.soFar(), out.load)) start(plan.intervalEnded(*done));
    }
    bool allEnded = true;
    bool allMoving = true;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      allEnded = allEnded && ended[i];
      allMoving = allMoving && (ended[i] || moving[i]);
    }
    if (allEnded) break;
    if (!probing && allMoving) {
      probing = true;
      probes.begin();
    }
    if (setup.progress != nullptr && after - lastProgressAt >= progressInterval) {
      const double seconds = secondsD(after - lastProgressAt).count();
      setup.progress->phaseProgress(setup.name, secondsD(after - setup.start).count(),
                                    megabitsPerSecond(static_cast<double>(total - lastProgressBytes), seconds));
      lastProgressAt = after;
      lastProgressBytes = total;
    }
  }
  if (failure) {
    for (auto& s : streams) s->abandon();
  }
  // A stream whose last request went unconfirmed past the window is told of; when none was confirmed, the service
  // is the cause rather than a starved stream, and the phase failed.
  std::size_t unconfirmed = 0;
  for (std::size_t i = 0; i < streams.size() && !failure; ++i) {
    if (streams[i]->unconfirmed().empty()) continue;
    ++unconfirmed;
    out.warnings.push_back(std::string(setup.name) + " stream " + std::to_string(i + 1) + ": " +
                           streams[i]->unconfirmed());
  }
  if (!failure && unconfirmed > 0 && unconfirmed == streams.size()) failure = out.warnings.front();
  markCleanSamples(out.samples, outOfOrder);
  out.probes = co_await probes.finish();
  if (failure) co_return error{*failure};
  co_return out;
}

}  // namespace linkgauge::measure
