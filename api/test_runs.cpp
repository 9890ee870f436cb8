#include "api/test_runs.hpp"

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "base/units.hpp"
#include "runtime/loop.hpp"

namespace linkgauge::api {
namespace {

using steadyClock = std::chrono::steady_clock;
using testrun::testFigures;

// How often a watchdog or a LAN server looks at its clock and its stop request.
constexpr std::chrono::milliseconds watchInterval{100};
constexpr double thousandthsPerUnit = 1000;

std::string utcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

jsonout::value decimalOrNull(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return jsonout::decimal{static_cast<std::int64_t>(std::llround(*v * thousandthsPerUnit))};
}

jsonout::value integerOrNull(std::optional<std::int64_t> v) {
  if (!v) return nullptr;
  return *v;
}

jsonout::value textOrNull(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// What a test's records say of it from its start on.
struct runInfo {
  state::runKind kind = state::runKind::wan;
  std::string server;
  testrun::testSelectors selectors;  // WAN only
  std::string startedAt;
};

// Where a test is when a record is made of it.
struct runMoment {
  std::string_view status;  // running, done, stopped, failed
  const testFigures* figures = nullptr;
  std::optional<std::string> phase;
  std::optional<double> phaseMbps;
  std::optional<std::string> endedAt;
  std::optional<std::string> failure;
  std::vector<std::string> warnings;
};

// The record of a WAN or LAN client test: the WAN record's nine keys (the LAN client has no selectors) and what
// a real run adds to them.
jsonout::document testRecord(const runInfo& info, const runMoment& m) {
  static const testFigures none;
  const testFigures& f = m.figures != nullptr ? *m.figures : none;
  jsonout::document rec;
  rec.set("download_mbps", decimalOrNull(f.downloadMbps))
      .set("upload_mbps", decimalOrNull(f.uploadMbps))
      .set("latency_ms", decimalOrNull(f.idleLatencyMs))
      .set("download_latency_ms", decimalOrNull(f.downloadLatencyMs))
      .set("upload_latency_ms", decimalOrNull(f.uploadLatencyMs))
      .set("responsiveness_rpm", integerOrNull(f.responsivenessRPM))
      .set("responsiveness_confidence", textOrNull(f.responsivenessConfidence))
      .set("responsiveness_rating", textOrNull(f.responsivenessRating))
      .set("status", std::string(m.status))
      .set("mode", info.kind == state::runKind::wan ? "wan" : "lan_client")
      .set("server", info.server)
      .set("phase", textOrNull(m.phase))
      .set("phase_mbps", decimalOrNull(m.phaseMbps))
      .set("started_at", info.startedAt)
      .set("ended_at", textOrNull(m.endedAt))
      .set("error", textOrNull(m.failure))
      .set("warnings", m.warnings);
  if (info.kind == state::runKind::wan) {
    rec.set("interface", info.selectors.Interface)
        .set("bind_ip", info.selectors.BindIP)
        .set("mark", info.selectors.Mark);
  }
  return rec;
}

state::resultRecord shared(jsonout::document doc) { return std::make_shared<const jsonout::document>(std::move(doc)); }

// One test while it runs: touched only on its own loop (the engine's progress, its end and the watchdog).
struct runState {
  runState(state::appState& app, state::resultSlot& into) : st(app), slot(into) {}

  state::appState& st;
  state::resultSlot& slot;
  std::uint64_t run = 0;
  std::stop_source stop;
  runInfo info;
  steadyClock::time_point deadline;
  testFigures figures;
  std::optional<std::string> phase;
  std::optional<double> phaseMbps;
  steadyClock::time_point lastSwap{};
  bool ended = false;
  bool timedOut = false;
  std::optional<steadyClock::time_point> forceEndAt;  // when the record ends without the engine
};

void endWith(runState& s, std::string_view status, std::optional<std::string> failure,
             std::vector<std::string> warnings) {
  if (s.ended) return;
  s.ended = true;
  runMoment m{status,
              &s.figures,
              std::nullopt,
              std::nullopt,
              utcText(std::chrono::system_clock::now()),
              std::move(failure),
              std::move(warnings)};
  (void)s.slot.endRun(s.run, shared(testRecord(s.info, m)));
}

std::string boundText(const runState& s) {
  return "the test did not end within its bound of " + std::to_string(testBound(s.st.tests).count()) + " s";
}

void onProgress(runState& s, const testrun::testProgress& p) {
  if (s.ended) return;
  const auto now = steadyClock::now();
  const bool newPhase = !s.phase || *s.phase != p.phase;
  s.figures = p.finished;
  s.phase = p.phase;
  s.phaseMbps = p.phaseMbps;
  if (!newPhase && now - s.lastSwap < progressInterval) return;
  s.lastSwap = now;
  runMoment m{"running", &s.figures, s.phase, s.phaseMbps, std::nullopt, std::nullopt, {}};
  (void)s.slot.updateRun(s.run, shared(testRecord(s.info, m)));
}

runtime::task<void> runEngine(std::shared_ptr<runState> s, testrun::testRequest req) {
  testrun::testOutcome outcome;
  try {
    // Made before the co_await, not inside its expression: g++ 12 may destroy a temporary of an awaited
    // expression twice, and the callback holds a count of `s`.
    testrun::progressCallback progress = [s](const testrun::testProgress& p) { onProgress(*s, p); };
    runtime::task<testrun::testOutcome> running =
        s->st.engine.run(std::move(req), std::move(progress), s->stop.get_token());
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome.failure = std::string("the test failed: ") + e.what();
  } catch (...) {
    outcome.failure = "the test failed";
  }
  if (s->ended) co_return;
  s->figures = outcome.figures;
  if (s->timedOut) {
    endWith(*s, "failed", boundText(*s), std::move(outcome.warnings));
  } else if (s->stop.stop_requested()) {
    endWith(*s, "stopped", std::nullopt, std::move(outcome.warnings));
  } else if (outcome.failure) {
    endWith(*s, "failed", std::move(outcome.failure), std::move(outcome.warnings));
  } else {
    endWith(*s, "done", std::nullopt, std::move(outcome.warnings));
  }
}

// Ends the test's record at its bound, or a second after a stop, whatever the engine does meanwhile.
runtime::task<void> watchRun(std::shared_ptr<runState> s) {
  while (!s->ended) {
    co_await runtime::sleepFor(watchInterval);
    if (s->ended) break;
    const auto now = steadyClock::now();
    if (!s->timedOut && now >= s->deadline) {
      s->timedOut = true;
      s->stop.request_stop();
    }
    if (!s->forceEndAt && s->stop.stop_requested()) s->forceEndAt = now + stopGrace;
    if (s->forceEndAt && now >= *s->forceEndAt) {
      if (s->timedOut) {
        endWith(*s, "failed", boundText(*s), {});
      } else {
        endWith(*s, "stopped", std::nullopt, {});
      }
    }
  }
}

// The engine's failures are caught in runEngine; what else could end a body early (an allocation failing) leaves
// the record to the watchdog, which ends it at the test's bound.
void endsQuietly(std::exception_ptr) {}

jsonout::document lanServerRecord(std::int64_t port, std::string_view status, const state::lanCounts& counts,
                                  const std::string& startedAt, std::string_view endedAt) {
  auto direction = [](const state::lanDirectionCount& c) {
    const double secs = std::chrono::duration<double>(c.busy).count();
    std::optional<double> mbps;
    if (secs > 0) mbps = static_cast<double>(c.bytes) * bitsPerByte / secs / bitsPerMegabit;
    return std::pair{secs, mbps};
  };
  const auto [downSecs, downMbps] = direction(counts.download);
  const auto [upSecs, upMbps] = direction(counts.upload);
  jsonout::document rec;
  rec.set("status", std::string(status))
      .set("mode", "lan_server")
      .set("port", port)
      .set("download_bytes", counts.download.bytes)
      .set("download_seconds", decimalOrNull(downSecs))
      .set("download_mbps", decimalOrNull(downMbps))
      .set("upload_bytes", counts.upload.bytes)
      .set("upload_seconds", decimalOrNull(upSecs))
      .set("upload_mbps", decimalOrNull(upMbps))
      .set("started_at", startedAt)
      .set("ended_at", endedAt.empty() ? jsonout::value(nullptr) : jsonout::value(std::string(endedAt)))
      .set("warnings", std::vector<std::string>{});
  return rec;
}

runtime::task<void> serveLAN(state::appState& st, std::uint64_t run, std::stop_source stop, std::string startedAt) {
  state::lanCounts shown;
  while (!stop.stop_requested()) {
    co_await runtime::sleepFor(watchInterval);
    const state::lanCounts now = st.lanServer.read(steadyClock::now());
    if (now.download.bytes == shown.download.bytes && now.upload.bytes == shown.upload.bytes) continue;
    shown = now;
    (void)st.lastLAN.updateRun(run, shared(lanServerRecord(st.cfg.Port, "listening", now, startedAt, "")));
  }
  const state::lanCounts last = st.lanServer.read(steadyClock::now());
  st.lanServer.stopCounting();
  (void)st.lastLAN.endRun(
      run, shared(lanServerRecord(st.cfg.Port, "stopped", last, startedAt, utcText(std::chrono::system_clock::now()))));
}

}  // namespace

std::chrono::seconds testBound(const state::testSettings& settings) { return 2 * settings.window + settings.overrun; }

state::resultRecord startTest(state::appState& st, state::runKind kind, const testrun::testSelectors& selectors) {
  const bool wan = kind == state::runKind::wan;
  const std::optional<state::testPeer>& peer = wan ? st.tests.wan : st.tests.lan;
  state::resultSlot& slot = wan ? st.lastWAN : st.lastLAN;
  runInfo info{kind, peer ? peer->url : "", wan ? selectors : testrun::testSelectors{},
               utcText(std::chrono::system_clock::now())};
  const testFigures none;
  runMoment first{"running", &none, std::string("login"), std::nullopt, std::nullopt, std::nullopt, {}};
  state::runStart started = slot.startRun(kind, shared(testRecord(info, first)));
  if (!started.started) return started.current;

  auto s = std::make_shared<runState>(st, slot);
  s->run = started.run;
  s->stop = started.stop;
  s->info = std::move(info);
  s->deadline = steadyClock::now() + testBound(st.tests);
  s->phase = "login";
  s->lastSwap = steadyClock::now();
  if (!peer) {
    endWith(*s, "failed",
            wan ? "no measurement server is configured (LINKGAUGE_WAN_SERVER)"
                : "no LAN peer is configured (LINKGAUGE_LAN_PEER)",
            {});
    return slot.load();
  }
  if (!st.engine.run) {
    endWith(*s, "failed", "this build has no measuring engine", {});
    return slot.load();
  }
  testrun::testRequest req;
  req.url = peer->url;
  req.username = peer->username;
  req.password = peer->password;
  req.selectors = s->info.selectors;
  req.streams = st.tests.streams;
  req.window = st.tests.window;
  runtime::eventLoop& loop = runtime::currentLoop();
  loop.spawn(watchRun(s), endsQuietly);
  loop.spawn(runEngine(s, std::move(req)), endsQuietly);
  return started.current;
}

state::resultRecord startLANServer(state::appState& st) {
  const std::string startedAt = utcText(std::chrono::system_clock::now());
  // A start refused because a LAN test runs leaves that test, and a listening server's count, as they were.
  state::runStart started = st.lastLAN.startRun(state::runKind::lanServer,
                                                shared(lanServerRecord(st.cfg.Port, "listening", {}, startedAt, "")));
  if (!started.started) return started.current;
  (void)st.lanServer.startCounting();
  runtime::currentLoop().spawn(serveLAN(st, started.run, started.stop, startedAt), endsQuietly);
  return started.current;
}

bool stopTest(state::appState& st, state::runKind kind) {
  return (kind == state::runKind::wan ? st.lastWAN : st.lastLAN).stopRun(kind);
}

}  // namespace linkgauge::api
