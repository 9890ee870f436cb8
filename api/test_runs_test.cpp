// The dashboard's test control with a fake engine on a real loop: records from start to end, one test at a time,
// stop and the bounds, failures, and what a LAN server counts.
#include "api/test_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/loop.hpp"

namespace linkgauge::api {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// How the fake engine behaves: each phase lasts `phaseTime`; it checks its stop token between steps unless told
// to ignore it, and ends failing at `failAt` if set.
struct fakeScript {
  std::chrono::milliseconds phaseTime{150};
  bool ignoresStop = false;
  std::optional<std::string> failAt;  // the phase it fails in
  std::vector<std::string> warnings;
};

struct fakeCalls {
  std::atomic<int> runs{0};
  testrun::testRequest last;  // written on the loop before the first sleep, read after the run
};

runtime::task<testrun::testOutcome> fakeRun(fakeScript script, fakeCalls& calls, testrun::testRequest req,
                                            testrun::progressCallback progress, std::stop_token stop) {
  ++calls.runs;
  calls.last = req;
  testrun::testOutcome out;
  constexpr std::chrono::milliseconds step{20};
  const char* phases[] = {"login", "idle", "download", "upload", "logout"};
  for (const char* phase : phases) {
    if (script.failAt && *script.failAt == phase) {
      out.failure = std::string("the server refused the login as ") + req.username;
      co_return out;
    }
    for (auto spent = 0ms; spent < script.phaseTime; spent += step) {
      if (stop.stop_requested() && !script.ignoresStop) co_return out;
      progress(
          {phase, std::string_view(phase) == "download" ? std::optional<double>(42.5) : std::nullopt, out.figures});
      co_await runtime::sleepFor(step);
    }
    if (std::string_view(phase) == "idle") out.figures.idleLatencyMs = 1.25;
    if (std::string_view(phase) == "download") {
      out.figures.downloadMbps = 47.5;
      out.figures.downloadLatencyMs = 12.0;
    }
    if (std::string_view(phase) == "upload") {
      out.figures.uploadMbps = 9.512;
      out.figures.uploadLatencyMs = 30.0;
      out.figures.responsivenessRPM = 2000;
      out.figures.responsivenessConfidence = "medium";
      out.figures.responsivenessRating = "good";
    }
  }
  out.warnings = script.warnings;
  co_return out;
}

class testControl : public ::testing::Test {
 protected:
  testControl() : st(state::serverConfig{}, state::startTime{}) {
    st.cfg.Interface = "wan2";
    st.cfg.Mark = "0x2";
    st.tests.wan = state::testPeer{"http://192.0.2.1:8765/", "meter", "s3cret"};
    st.tests.lan = state::testPeer{"http://10.0.0.2:8765/", "admin", "lanpass"};
    st.tests.window = 1s;
    st.engine.run = [this](testrun::testRequest req, testrun::progressCallback progress, std::stop_token stop) {
      return fakeRun(script, calls, std::move(req), std::move(progress), std::move(stop));
    };
    runner = std::thread([this] { loop.run(); });
  }
  ~testControl() override {
    loop.stop();
    runner.join();
  }

  // Runs `fn` on the loop and returns its result.
  template <class F>
  auto onLoop(F fn) {
    std::promise<decltype(fn())> done;
    auto got = done.get_future();
    loop.post([&] { done.set_value(fn()); });
    return got.get();
  }
  state::resultRecord start(state::runKind kind, testrun::testSelectors sel = {"wan2", "", "0x2"}) {
    return onLoop([&] { return startTest(st, kind, sel); });
  }
  // Waits until the slot's record has `status` (other than "running") or the wait runs out.
  state::resultRecord waitForEnd(const state::resultSlot& slot, std::chrono::milliseconds longest) {
    const auto until = steadyClock::now() + longest;
    while (steadyClock::now() < until) {
      if (!slot.running()) break;
      std::this_thread::sleep_for(5ms);
    }
    return slot.load();
  }

  fakeScript script;
  fakeCalls calls;
  state::appState st;
  runtime::eventLoop loop;
  std::thread runner;
};

std::string text(const state::resultRecord& rec, std::string_view key) {
  const jsonout::value* v = rec->find(key);
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (std::holds_alternative<std::nullptr_t>(*v)) return "null";
  const std::string line = jsonout::render(jsonout::document{}.set("v", *v));  // {"v":...}\n
  return line.substr(5, line.size() - 7);
}

TEST_F(testControl, aWANTestRunsFromLoginToItsFiguresWithTheSelectorsItWasGiven) {
  script.warnings = {"the upload never loaded the link"};
  const state::resultRecord first = start(state::runKind::wan);
  const std::string firstLine = jsonout::render(*first);
  EXPECT_EQ(text(first, "status"), "running");
  for (const char* key : {"download_mbps", "upload_mbps", "latency_ms", "responsiveness_rpm",
                          "responsiveness_confidence", "responsiveness_rating", "ended_at", "error"}) {
    EXPECT_EQ(text(first, key), "null") << key;
  }
  EXPECT_EQ(text(first, "mode"), "wan");
  EXPECT_EQ(text(first, "interface"), "wan2");
  EXPECT_EQ(text(first, "mark"), "0x2");
  EXPECT_EQ(text(first, "bind_ip"), "");
  EXPECT_EQ(text(first, "server"), "http://192.0.2.1:8765/");
  EXPECT_EQ(text(first, "warnings"), "[]");
  EXPECT_EQ(firstLine.find("s3cret"), std::string::npos);

  // While it runs the record moves on with its phase.
  bool sawDownload = false;
  const auto until = steadyClock::now() + 3s;
  while (st.lastWAN.running() && steadyClock::now() < until) {
    const state::resultRecord now = st.lastWAN.load();
    if (text(now, "phase") == "download") {
      sawDownload = true;
      EXPECT_EQ(text(now, "phase_mbps"), "42.5");
      EXPECT_EQ(text(now, "latency_ms"), "1.25");  // the idle phase had finished
      EXPECT_EQ(text(now, "download_mbps"), "null");
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sawDownload);

  const state::resultRecord last = waitForEnd(st.lastWAN, 3s);
  EXPECT_EQ(text(last, "status"), "done");
  EXPECT_EQ(text(last, "download_mbps"), "47.5");
  EXPECT_EQ(text(last, "upload_mbps"), "9.512");
  EXPECT_EQ(text(last, "download_latency_ms"), "12");
  EXPECT_EQ(text(last, "responsiveness_rpm"), "2000");
  EXPECT_EQ(text(last, "responsiveness_confidence"), "medium");
  EXPECT_EQ(text(last, "responsiveness_rating"), "good");
  EXPECT_EQ(text(last, "phase"), "null");
  EXPECT_NE(text(last, "ended_at"), "null");
  EXPECT_EQ(text(last, "warnings"), "[\"the upload never loaded the link\"]");
  EXPECT_EQ(jsonout::render(*last).find("s3cret"), std::string::npos);

  EXPECT_EQ(calls.runs, 1);
  EXPECT_EQ(calls.last.url, "http://192.0.2.1:8765/");
  EXPECT_EQ(calls.last.username, "meter");
  EXPECT_EQ(calls.last.password, "s3cret");
  EXPECT_EQ(calls.last.selectors.Interface, "wan2");
  EXPECT_EQ(calls.last.selectors.Mark, "0x2");
  EXPECT_EQ(calls.last.window, 1s);
  EXPECT_EQ(text(st.lastLAN.load(), "status"), "idle");  // the other slot is left alone
}

TEST_F(testControl, aStartWhileATestOfItsSlotRunsAnswersTheRunningRecordAndStartsNothing) {
  const state::resultRecord first = start(state::runKind::wan);
  std::this_thread::sleep_for(50ms);
  const state::resultRecord again = start(state::runKind::wan, {"wan9", "", ""});
  EXPECT_EQ(text(again, "status"), "running");
  EXPECT_EQ(text(again, "interface"), "wan2");
  // A LAN client test runs beside it in its own slot, and a LAN server cannot start beside that one.
  EXPECT_EQ(text(start(state::runKind::lanClient), "status"), "running");
  const state::resultRecord server = onLoop([&] { return startLANServer(st); });
  EXPECT_EQ(text(server, "mode"), "lan_client");
  waitForEnd(st.lastWAN, 3s);
  waitForEnd(st.lastLAN, 3s);
  EXPECT_EQ(calls.runs, 2);
  EXPECT_EQ(calls.last.url, "http://10.0.0.2:8765/");
  EXPECT_EQ(calls.last.selectors.Interface, "auto");  // the LAN client binds nothing
  const state::resultRecord lan = st.lastLAN.load();
  EXPECT_EQ(text(lan, "mode"), "lan_client");
  EXPECT_EQ(text(lan, "status"), "done");
  EXPECT_EQ(text(lan, "interface"), "<absent>");
  // Once it has ended, a start starts again.
  EXPECT_EQ(text(start(state::runKind::wan), "status"), "running");
  waitForEnd(st.lastWAN, 3s);
  EXPECT_EQ(calls.runs, 3);
}

TEST_F(testControl, aStopEndsTheTestWithinASecondKeepingWhatFinished) {
  script.phaseTime = 400ms;
  start(state::runKind::wan);
  std::this_thread::sleep_for(900ms);  // into the download: login and idle have finished
  const auto asked = steadyClock::now();
  EXPECT_TRUE(stopTest(st, state::runKind::wan));
  const state::resultRecord last = waitForEnd(st.lastWAN, 2s);
  EXPECT_LT(steadyClock::now() - asked, 1s);
  EXPECT_EQ(text(last, "status"), "stopped");
  EXPECT_EQ(text(last, "latency_ms"), "1.25");
  EXPECT_EQ(text(last, "download_mbps"), "null");
  EXPECT_EQ(text(last, "error"), "null");
  EXPECT_FALSE(stopTest(st, state::runKind::wan));  // nothing runs any more
}

TEST_F(testControl, anEngineThatIgnoresTheStopStillLeavesAStoppedRecordWithinTheGrace) {
  script.ignoresStop = true;
  script.phaseTime = 2s;
  start(state::runKind::wan);
  std::this_thread::sleep_for(100ms);
  const auto asked = steadyClock::now();
  ASSERT_TRUE(stopTest(st, state::runKind::wan));
  const state::resultRecord last = waitForEnd(st.lastWAN, 3s);
  EXPECT_LT(steadyClock::now() - asked, stopGrace + 500ms);
  EXPECT_EQ(text(last, "status"), "stopped");
  // The engine's own late end changes nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(st.lastWAN.load(), last);
}

TEST_F(testControl, aTestPastItsBoundEndsFailedWhateverTheEngineDoes) {
  script.ignoresStop = true;
  script.phaseTime = 5s;
  st.tests.overrun = 0s;  // the bound is then the two windows: 2 s
  const auto started = steadyClock::now();
  start(state::runKind::wan);
  const state::resultRecord last = waitForEnd(st.lastWAN, 6s);
  const auto took = steadyClock::now() - started;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + stopGrace + 500ms);
  EXPECT_EQ(text(last, "status"), "failed");
  EXPECT_EQ(text(last, "error"), "the test did not end within its bound of 2 s");
}

TEST_F(testControl, aFailingTestEndsFailedWithTheEnginesReason) {
  script.failAt = "login";
  start(state::runKind::wan);
  const state::resultRecord last = waitForEnd(st.lastWAN, 2s);
  EXPECT_EQ(text(last, "status"), "failed");
  EXPECT_EQ(text(last, "error"), "the server refused the login as meter");
  EXPECT_EQ(text(last, "download_mbps"), "null");
}

TEST_F(testControl, aTestWithoutItsPeerOrEngineFailsAtOnce) {
  st.tests.lan.reset();
  const state::resultRecord lan = start(state::runKind::lanClient);
  EXPECT_EQ(text(lan, "status"), "failed");
  EXPECT_EQ(text(lan, "error"), "no LAN peer is configured (LINKGAUGE_LAN_PEER)");
  st.engine.run = nullptr;
  const state::resultRecord wan = start(state::runKind::wan);
  EXPECT_EQ(text(wan, "status"), "failed");
  EXPECT_EQ(text(wan, "error"), "this build has no measuring engine");
  EXPECT_FALSE(st.lastWAN.running());
}

TEST_F(testControl, aLANServerCountsWhatTheServiceServesUntilItStops) {
  const state::resultRecord first = onLoop([&] { return startLANServer(st); });
  EXPECT_EQ(text(first, "status"), "listening");
  EXPECT_EQ(text(first, "mode"), "lan_server");
  EXPECT_EQ(text(first, "port"), "8765");
  EXPECT_EQ(text(first, "download_bytes"), "0");
  EXPECT_EQ(text(first, "download_mbps"), "null");

  // Two parallel downloads for the same second count their bytes and the second once.
  const auto t0 = state::monotonicClock::now();
  const std::uint64_t a = st.lanServer.transferBegan(state::lanDirection::download, t0);
  const std::uint64_t b = st.lanServer.transferBegan(state::lanDirection::download, t0 + 100ms);
  ASSERT_NE(a, 0u);
  st.lanServer.add(state::lanDirection::download, a, 750'000);
  st.lanServer.add(state::lanDirection::download, b, 500'000);
  st.lanServer.transferEnded(state::lanDirection::download, b, t0 + 900ms);
  st.lanServer.transferEnded(state::lanDirection::download, a, t0 + 1s);
  const std::uint64_t up = st.lanServer.transferBegan(state::lanDirection::upload, t0);
  st.lanServer.add(state::lanDirection::upload, up, 125'000);
  st.lanServer.transferEnded(state::lanDirection::upload, up, t0 + 500ms);

  // The listening record follows the counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(text(st.lastLAN.load(), "status"), "listening");
  EXPECT_EQ(text(st.lastLAN.load(), "download_bytes"), "1250000");

  ASSERT_TRUE(stopTest(st, state::runKind::lanServer));
  const state::resultRecord last = waitForEnd(st.lastLAN, 2s);
  EXPECT_EQ(text(last, "status"), "stopped");
  EXPECT_EQ(text(last, "download_bytes"), "1250000");
  EXPECT_EQ(text(last, "download_seconds"), "1");
  EXPECT_EQ(text(last, "download_mbps"), "10");
  EXPECT_EQ(text(last, "upload_bytes"), "125000");
  EXPECT_EQ(text(last, "upload_mbps"), "2");
  EXPECT_NE(text(last, "ended_at"), "null");

  // Once stopped, transfers count nothing, and one from the old period adds nothing to the next.
  EXPECT_EQ(st.lanServer.transferBegan(state::lanDirection::download, t0), 0u);
  const state::resultRecord next = onLoop([&] { return startLANServer(st); });
  st.lanServer.add(state::lanDirection::download, a, 1'000);
  st.lanServer.transferEnded(state::lanDirection::download, a, t0 + 5s);
  EXPECT_EQ(st.lanServer.read(t0 + 5s).download.bytes, 0u);
  EXPECT_EQ(st.lanServer.read(t0 + 5s).download.busy, state::monotonicClock::duration{});
  EXPECT_TRUE(stopTest(st, state::runKind::lanServer));
  EXPECT_EQ(text(waitForEnd(st.lastLAN, 2s), "status"), "stopped");
  EXPECT_FALSE(stopTest(st, state::runKind::lanServer));
}

}  // namespace
}  // namespace linkgauge::api
