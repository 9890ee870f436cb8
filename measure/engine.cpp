#include "measure/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <variant>

#include "measure/figures/phase_responsiveness.hpp"
#include "measure/figures/windows.hpp"
#include "measure/phases/download_stream.hpp"
#include "measure/phases/idle.hpp"
#include "measure/phases/load_phase.hpp"
#include "measure/phases/login.hpp"
#include "measure/phases/upload_stream.hpp"
#include "measure/transport/budgets.hpp"
#include "measure/transport/resolve_seam.hpp"

namespace linkgauge::measure {

namespace {

// A stream below this share of the phase's median stream did not get its part of the link.
constexpr double farBelowShare = 0.25;
// Loaded latency within this factor of the idle median and 90th percentile is the idle level. A full link with
// a queue raises at least the percentile; one without (a policer, a path that queues nothing) may not, which is
// why this is a warning and says both.
constexpr double idleLevelFactor = 1.05;
// A download stream still running this long after the service's download should have ended is closed.
constexpr std::chrono::seconds downloadCutMargin{1};
// A phase that runs this long past its window is broken somewhere on the way.
constexpr std::chrono::seconds phaseMargin{20};
// After a stop, the session is still closed, within this.
constexpr std::chrono::seconds logoutAfterStop{1};

using secondsD = std::chrono::duration<double>;

// What the phases of one run share: the target, where its sockets go, and the session.
struct session {
  std::shared_ptr<const serviceTarget> target;
  std::shared_ptr<const serviceAccess> access;
  std::string cookie;
};

bool ramped(const streamSetting& streams) { return std::holds_alternative<rampedStreams>(streams); }

// How long a phase loads the link at most past its start: the window, or the longest ramp.
steadyClock::duration loadLength(const streamSetting& streams, steadyClock::duration window) {
  return ramped(streams) ? rampedLoadLength() : window;
}

// When the streams end unless a ramp ends them first.
steadyClock::duration loadEndAfter(const streamSetting& streams, steadyClock::duration window) {
  return ramped(streams) ? rampedLoadLength() + rampEndMargin : window;
}

loadPhaseSetup setupOf(const runContext& ctx, const session& s, std::string_view name) {
  loadPhaseSetup setup;
  setup.name = name;
  setup.start = steadyClock::now();
  setup.limit = loadEndAfter(ctx.settings.streams, ctx.settings.window) + phaseMargin;
  setup.loops = ctx.loops;
  setup.target = s.target;
  setup.access = s.access;
  setup.cookie = s.cookie;
  setup.progress = ctx.progress;
  setup.stop = ctx.stop;
  setup.stopCause = ctx.stopCause;
  return setup;
}

// The phase's plan for its streams, which `make` makes and `end` ends.
std::unique_ptr<loadPlan> planOf(const streamSetting& streams, streamMaker make, std::shared_ptr<phaseEnd> end) {
  if (const auto* fixed = std::get_if<fixedStreams>(&streams)) {
    return std::make_unique<fixedLoad>(static_cast<std::size_t>(fixed->count), std::move(make));
  }
  return std::make_unique<rampedLoad>(std::move(make), std::move(end));
}

runtime::task<result<downloadFigures>> measureDownload(const runContext& ctx, const session& s) {
  const loadPhaseSetup setup = setupOf(ctx, s, "download");
  // A fixed window shorter than the service's download closes the streams at its end; a longer one leaves the
  // end to the service. A ramp's streams start one after another, so each runs to the ramp's end or its own.
  auto endAfter = loadEndAfter(ctx.settings.streams, ctx.settings.window);
  if (!ramped(ctx.settings.streams) && endAfter >= contract::downloadLength) {
    endAfter = contract::downloadLength + downloadCutMargin;
  }
  auto end = std::make_shared<phaseEnd>(setup.start + endAfter);
  std::vector<std::shared_ptr<downloadStream>> kinds;
  auto plan = planOf(
      ctx.settings.streams,
      [&]() -> std::shared_ptr<loadStream> {
        kinds.push_back(std::make_shared<downloadStream>(s.target, s.access, s.cookie, end));
        return kinds.back();
      },
      end);
  auto phase = co_await runLoadPhase(setup, *plan);
  if (!phase.ok()) co_return error{phase.why()};
  downloadFigures f;
  for (const auto& k : kinds) f.streamBytes.push_back(k->bodyBytes());
  auto rates = plan->rates(phase.value().samples);
  if (!rates) co_return error{s.target->download.url + ": " + noCommonWindowText(phase.value().samples)};
  f.rates = std::move(*rates);
  f.rateConfidence = plan->rateConfidence();
  f.underLoad = std::move(phase.value().probes);
  f.load = std::move(phase.value().load);
  f.responsiveness = responsivenessOfPhase(f.underLoad, f.load, plan->loadEndedAtSec());
  if (ctx.progress != nullptr) {
    ctx.progress->phaseProgress("download", secondsD(steadyClock::now() - setup.start).count(), f.rates.totalMbps);
  }
  co_return f;
}

runtime::task<result<uploadFigures>> measureUpload(const runContext& ctx, const session& s) {
  const loadPhaseSetup setup = setupOf(ctx, s, "upload");
  auto end = std::make_shared<phaseEnd>(setup.start + loadEndAfter(ctx.settings.streams, ctx.settings.window));
  std::vector<std::shared_ptr<uploadStream>> kinds;
  auto plan = planOf(
      ctx.settings.streams,
      [&]() -> std::shared_ptr<loadStream> {
        kinds.push_back(std::make_shared<uploadStream>(s.target, s.access, s.cookie, setup.start, end,
                                                       ctx.settings.uploadBytesPerRequest));
        return kinds.back();
      },
      end);
  auto phase = co_await runLoadPhase(setup, *plan);
  if (!phase.ok()) co_return error{phase.why()};
  uploadFigures f;
  for (const auto& k : kinds) {
    f.streamBytes.push_back(k->sent());
    f.receivedBytes.push_back(k->received());
    f.requests.push_back(k->requests());
    f.elapsedSec = std::max(f.elapsedSec, k->lastReplySec());
  }
  auto rates = plan->rates(phase.value().samples);
  if (!rates) co_return error{s.target->upload.url + ": " + noCommonWindowText(phase.value().samples)};
  f.rates = std::move(*rates);
  f.rateConfidence = plan->rateConfidence();
  f.underLoad = std::move(phase.value().probes);
  f.load = std::move(phase.value().load);
  f.responsiveness = responsivenessOfPhase(f.underLoad, f.load, plan->loadEndedAtSec());
  if (ctx.progress != nullptr) ctx.progress->phaseProgress("upload", f.elapsedSec, f.rates.totalMbps);
  co_return f;
}

// Runs the phases in turn, each into `m`; the first that does not finish says so in `m.unfinished`.
runtime::task<void> measureInSession(const runContext& ctx, const session& s, measurement& m) {
  if (ctx.progress != nullptr) ctx.progress->phaseStarted("idle");
  auto idle = co_await measureIdleLatency(*s.target, *s.access, s.cookie, idleRoundTrips, ctx.progress, ctx.stop,
                                          ctx.stopCause);
  if (!idle.ok()) {
    m.unfinished = idle.why();
    co_return;
  }
  m.idle = idle.value();
  if (ctx.progress != nullptr) ctx.progress->phaseFinished(m);
  if (ctx.progress != nullptr) ctx.progress->phaseStarted("download");
  auto download = co_await measureDownload(ctx, s);
  if (!download.ok()) {
    m.unfinished = download.why();
    co_return;
  }
  m.download = std::move(download.value());
  if (ctx.progress != nullptr) ctx.progress->phaseFinished(m);
  if (ctx.progress != nullptr) ctx.progress->phaseStarted("upload");
  auto upload = co_await measureUpload(ctx, s);
  if (!upload.ok()) {
    m.unfinished = upload.why();
    co_return;
  }
  m.upload = std::move(upload.value());
  if (ctx.progress != nullptr) ctx.progress->phaseFinished(m);
}

void warnOfSlowStreams(const std::string& phase, const std::vector<double>& mbps, std::vector<std::string>& out) {
  if (mbps.size() < 2) return;
  std::vector<double> sorted = mbps;
  std::sort(sorted.begin(), sorted.end());
  const double median = quantile(sorted, 0.5);
  for (std::size_t i = 0; i < mbps.size(); ++i) {
    if (mbps[i] >= median * farBelowShare) continue;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s stream %zu ran at %.1f Mbit/s, far below the others (median %.1f): the streams did not "
                  "share the link evenly",
                  phase.c_str(), i + 1, mbps[i], median);
    out.emplace_back(text);
  }
}

void warnOfIdleLatency(const std::string& phase, const latencySummary& idle, const probeFigures& p,
                       std::vector<std::string>& out) {
  if (!p.latency) return;
  const latencySummary& loaded = *p.latency;
  if (loaded.medianUs > idle.medianUs * idleLevelFactor || loaded.p90Us > idle.p90Us * idleLevelFactor) return;
  char text[300];
  std::snprintf(text, sizeof text,
                "latency under the %s load (median %.3f ms, p90 %.3f ms) stayed at the idle level (%.3f ms, "
                "%.3f ms): either the path queues nothing or the streams did not fill it",
                phase.c_str(), loaded.medianUs / 1e3, loaded.p90Us / 1e3, idle.medianUs / 1e3, idle.p90Us / 1e3);
  out.emplace_back(text);
}

}  // namespace

runtime::task<runOutcome> measureLink(const runContext& ctx) {
  runOutcome out;
  session s;
  s.target = std::make_shared<const serviceTarget>(ctx.target);
  auto endpoints = co_await resolveService(ctx.target.host, ctx.target.port);
  if (!endpoints.ok()) {
    out.failure = "cannot reach the service at " + ctx.target.login.url + ": " + endpoints.why();
    co_return out;
  }
  s.access = std::make_shared<const serviceAccess>(serviceAccess{std::move(endpoints.value()), ctx.target.binding});
  if (ctx.progress != nullptr) ctx.progress->phaseStarted("login");
  auto cookie = co_await login(*s.target, *s.access, ctx.login.username, ctx.login.password, ctx.stop);
  if (!cookie.ok()) {
    out.failure = ctx.stop.stop_requested()
                      ? "login did not finish: stopped by " + (ctx.stopCause ? ctx.stopCause() : "a stop request")
                      : cookie.why();
    co_return out;
  }
  s.cookie = std::move(cookie.value());
  measurement m;
  m.url = ctx.target.base;
  m.streams = ctx.settings.streams;
  m.seconds = std::chrono::ceil<std::chrono::seconds>(loadLength(ctx.settings.streams, ctx.settings.window)).count();
  co_await measureInSession(ctx, s, m);
  // The session is closed however the phases went.
  if (ctx.progress != nullptr) ctx.progress->phaseStarted("logout");
  const auto logoutBy = steadyClock::now() + (ctx.stop.stop_requested() ? logoutAfterStop : smallRequestLimit);
  auto ended = co_await logout(*s.target, *s.access, s.cookie, logoutBy);
  if (!ended.ok()) out.warnings.push_back(ended.why());
  for (auto& w : loadWarnings(m)) out.warnings.push_back(std::move(w));
  if (m.unfinished && !m.idle) {
    // Stopped before any phase finished: nothing to show but why.
    out.failure = *m.unfinished;
    co_return out;
  }
  out.figures = std::move(m);
  co_return out;
}

std::vector<std::string> loadWarnings(const measurement& m) {
  std::vector<std::string> out;
  // A ramp's streams join one after another, so that the later ones move less in its window by design.
  const bool together = !ramped(m.streams);
  if (m.download) {
    if (together) warnOfSlowStreams("download", m.download->rates.streamMbps, out);
    if (m.idle) warnOfIdleLatency("download", *m.idle, m.download->underLoad, out);
  }
  if (m.upload) {
    if (together) warnOfSlowStreams("upload", m.upload->rates.streamMbps, out);
    if (m.idle) warnOfIdleLatency("upload", *m.idle, m.upload->underLoad, out);
  }
  return out;
}

}  // namespace linkgauge::measure
