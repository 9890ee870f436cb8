// The measuring client against the real service: a whole run with --json, then its failures and usage errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "measure/engine.hpp"
#include "runtime/loop.hpp"
#include "tests/support/blackbox.hpp"
#include "tests/support/hostile_server.hpp"

extern char** environ;

namespace linkgauge::tests {
namespace {

using namespace std::chrono_literals;

// One run moves a 10 s download and small uploads; far more than that means the client hangs.
constexpr milliseconds clientWait{90'000};

struct clientRun {
  int status = -1;  // exit status, or -1 when it did not exit by itself
  std::string out;
  std::string err;
  milliseconds took{0};
  long peakRSSKiB = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A scratch file that goes with the object.
class scratchFile {
 public:
  explicit scratchFile(std::string_view content = "") {
    char name[] = "/tmp/lkg-measure-test.XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
    }
  }
  ~scratchFile() { ::unlink(path_.c_str()); }
  scratchFile(const scratchFile&) = delete;
  scratchFile& operator=(const scratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A signal sent to the client once it has run this long.
struct signalAfter {
  milliseconds after{0};
  int signal = 0;
};

// Runs the client with `args`, the environment without LINKGAUGE_PASSWORD plus `extraEnv`, standard input
// from /dev/null. Killed by its PID if it outlives clientWait.
clientRun runClient(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    signalAfter stop = {}) {
  scratchFile out;
  scratchFile err;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("LINKGAUGE_PASSWORD=")) continue;
    envText.emplace_back(*e);
  }
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{LINKGAUGE_MEASURE_BINARY};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.path().c_str(), O_WRONLY | O_TRUNC, 0);
  // A session of its own: no controlling terminal, so a missing password can never turn into a prompt.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  clientRun r;
  if (spawned != 0) {
    r.err = "spawn failed";
    return r;
  }
  const auto started = steadyClock::now();
  const auto deadline = started + clientWait;
  int status = 0;
  rusage usage{};
  bool ended = false;
  bool signalled = stop.signal == 0;
  for (int i = 0; i < 100'000 && steadyClock::now() < deadline; ++i) {
    if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
      ended = true;
      break;
    }
    if (!signalled && steadyClock::now() - started >= stop.after) {
      ::kill(pid, stop.signal);
      signalled = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.took = std::chrono::duration_cast<milliseconds>(steadyClock::now() - started);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.peakRSSKiB = usage.ru_maxrss;
  r.out = readFile(out.path());
  r.err = readFile(err.path());
  return r;
}

class measureClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    svc = service::start({}, failure);
    ASSERT_NE(svc, nullptr) << failure;
    base = "http://127.0.0.1:" + std::to_string(svc->port);
  }
  std::unique_ptr<service> svc;
  std::string base;
};

std::int64_t number(const nlohmann::json& doc, const std::string& key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) {
    ADD_FAILURE() << "no integer under " << key;
    return -1;
  }
  return it->get<std::int64_t>();
}

void expectLatencyOrdered(const nlohmann::json& doc, const std::string& phase) {
  SCOPED_TRACE(phase);
  const auto median = number(doc, phase + "_latency_median_us");
  const auto p90 = number(doc, phase + "_latency_p90_us");
  EXPECT_GT(median, 0);
  EXPECT_GE(p90, median);
  EXPECT_NEAR(static_cast<double>(number(doc, phase + "_rpm")), 60e6 / static_cast<double>(median),
              60e6 / static_cast<double>(median) * 0.01 + 1);
}

TEST_F(measureClient, wholeRunReportsEveryFigureWithJSON) {
  // A Windows-style line end and a second line must not become part of the password.
  scratchFile password(std::string(service::password) + "\r\nnot the password\n");
  constexpr std::int64_t uploadCap = 4 << 20;
  constexpr std::int64_t seconds = 3;
  const auto started = steadyClock::now();
  const clientRun r = runClient({"--password-file", password.path(), "--streams", "2", "--upload-bytes", "4MiB",
                                 "--seconds", std::to_string(seconds), "--json", base});
  const auto took = std::chrono::duration_cast<milliseconds>(steadyClock::now() - started);
  ASSERT_EQ(r.status, 0) << r.err;
  // No progress line and no warning, but one: loopback has no queue to fill, and a slow (sanitized) service
  // may answer its status no faster idle than under load.
  std::istringstream errLines(r.err);
  for (std::string line; std::getline(errLines, line);) {
    EXPECT_TRUE(line.starts_with("linkgauge-measure: warning: latency under the")) << line;
  }
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.find(service::password), std::string::npos);
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  // Both directions end with their window: not the service's 10 s download, not a byte count.
  EXPECT_LT(took, milliseconds(2 * seconds * 1000 + 15'000));

  EXPECT_EQ(doc.value("url", ""), base + "/");
  EXPECT_EQ(doc.value("version", ""), "0.1.0-service-prototype");
  EXPECT_EQ(number(doc, "streams"), 2);
  EXPECT_EQ(number(doc, "seconds"), seconds);
  EXPECT_FALSE(doc.contains("unfinished"));

  EXPECT_EQ(number(doc, "idle_round_trips"), 20);
  EXPECT_GT(number(doc, "idle_latency_min_us"), 0);
  EXPECT_GE(number(doc, "idle_latency_median_us"), number(doc, "idle_latency_min_us"));
  EXPECT_GE(number(doc, "idle_latency_p90_us"), number(doc, "idle_latency_median_us"));
  EXPECT_GT(number(doc, "idle_rpm"), 0);

  for (const std::string phase : {"download", "upload"}) {
    SCOPED_TRACE(phase);
    std::int64_t bytes = 0;
    std::int64_t streamRates = 0;
    for (int i = 1; i <= 2; ++i) {
      const std::string key = phase + "_stream_" + std::to_string(i);
      SCOPED_TRACE(key);
      const auto streamBytes = number(doc, key + "_bytes");
      EXPECT_GT(streamBytes, 0);
      EXPECT_GT(number(doc, key + "_bits_per_sec"), 0);
      bytes += streamBytes;
      streamRates += number(doc, key + "_bits_per_sec");
      if (phase == "upload") {
        EXPECT_EQ(number(doc, key + "_received_bytes"), streamBytes);
        // Loopback moves far more than the per-request cap in the window: the stream went on with more requests.
        EXPECT_GT(number(doc, key + "_requests"), 1);
        EXPECT_LE(streamBytes, number(doc, key + "_requests") * uploadCap);
      }
    }
    EXPECT_EQ(number(doc, phase + "_bytes"), bytes);
    EXPECT_NEAR(static_cast<double>(number(doc, phase + "_bits_per_sec")), static_cast<double>(streamRates), 2);
    // The steady window is the tail of the whole window, which lies within the phase.
    const auto window = number(doc, phase + "_window_us");
    const auto whole = number(doc, phase + "_whole_window_us");
    EXPECT_GT(window, 0);
    EXPECT_LE(window, whole);
    EXPECT_LE(whole, seconds * 1'000'000 + 500'000);
    EXPECT_GT(number(doc, phase + "_window_start_us"), 0);
    EXPECT_GT(number(doc, phase + "_window_bytes"), 0);
    EXPECT_LE(number(doc, phase + "_window_bytes"), bytes * 11 / 10);  // acknowledged bytes include the heads
    EXPECT_GT(number(doc, phase + "_whole_window_bits_per_sec"), 0);
    EXPECT_GT(number(doc, phase + "_probes"), 0);
    EXPECT_EQ(number(doc, phase + "_probe_failures"), 0);
    expectLatencyOrdered(doc, phase);
  }
  EXPECT_EQ(number(doc, "upload_received_bytes"), number(doc, "upload_bytes"));
  EXPECT_GT(number(doc, "upload_elapsed_us"), 0);
}

// --streams auto: the ramp opens streams one a second and ends each direction itself, at its bound at the latest;
// the document names the setting, the streams each direction opened and how its rate settled, and the per-stream
// figures cover every stream, the late ones too.
TEST_F(measureClient, autoStreamsRampUpAndEndEachDirectionThemselves) {
  const std::vector<std::string> env = {"LINKGAUGE_PASSWORD=" + std::string(service::password)};
  const clientRun r = runClient({"--streams", "auto", "--json", base}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc.value("streams", ""), "auto");
  EXPECT_EQ(number(doc, "seconds"), 12);
  EXPECT_FALSE(doc.contains("unfinished"));
  for (const std::string phase : {"download", "upload"}) {
    SCOPED_TRACE(phase);
    const auto streams = number(doc, phase + "_streams");
    // The goodput is followed for 7 intervals at least before the responsiveness is, one stream more each.
    EXPECT_GE(streams, 8);
    EXPECT_LE(streams, 12);
    for (std::int64_t i = 1; i <= streams; ++i) {
      EXPECT_GT(number(doc, phase + "_stream_" + std::to_string(i) + "_bytes"), 0) << i;
    }
    EXPECT_FALSE(doc.contains(phase + "_stream_" + std::to_string(streams + 1) + "_bytes"));
    const std::string confidence = doc.value(phase + "_throughput_confidence", "");
    EXPECT_TRUE(confidence == "low" || confidence == "medium" || confidence == "high") << confidence;
    // The window is the ramp's last four intervals, within the phase's bound.
    EXPECT_GT(number(doc, phase + "_window_us"), 3'500'000);
    EXPECT_LE(number(doc, phase + "_window_us"), 4'000'000);
    EXPECT_LE(number(doc, phase + "_whole_window_us"), 12'500'000);
    EXPECT_GT(number(doc, phase + "_bits_per_sec"), 0);
  }
  EXPECT_EQ(number(doc, "upload_received_bytes"), number(doc, "upload_bytes"));

  // A fixed count says it has no rate confidence of its own.
  const clientRun fixed = runClient({"--streams", "1", "--seconds", "1", "--json", base}, env);
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  const auto fixedDoc = nlohmann::json::parse(fixed.out, nullptr, false);
  ASSERT_TRUE(fixedDoc.is_object()) << fixed.out;
  EXPECT_EQ(number(fixedDoc, "download_streams"), 1);
  EXPECT_TRUE(fixedDoc["download_throughput_confidence"].is_null());
}

// Short windows with --prometheus: the file has every family of the run with the WAN's labels, beside the JSON's
// responsiveness by the draft; a file that cannot be written fails the run after its figures were printed.
TEST_F(measureClient, prometheusFileHasTheRunsFiguresAndAFailedWriteExitsWithOne) {
  char dir[] = "/tmp/lkg-prometheus-test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/linkgauge.prom";
  const std::vector<std::string> env = {"LINKGAUGE_PASSWORD=" + std::string(service::password)};
  const clientRun r = runClient({"--streams", "1", "--seconds", "2", "--json", "--prometheus", file, base}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_GT(number(doc, "responsiveness_rpm"), 0);
  EXPECT_GT(number(doc, "download_self_samples"), 0);
  EXPECT_GT(number(doc, "upload_handshakes"), 0);
  for (const char* key : {"responsiveness_confidence", "responsiveness_rating"}) {
    EXPECT_TRUE(doc.contains(key) && doc[key].is_string()) << key;
  }
  const std::string text = readFile(file);
  for (const char* line :
       {"# TYPE linkgauge_throughput_bits_per_second gauge\n",
        "\nlinkgauge_measurement_success{interface=\"\",bind_ip=\"\",mark=\"\"} 1\n",
        "\nlinkgauge_load_connections{interface=\"\",bind_ip=\"\",mark=\"\",direction=\"upload\"} 1\n",
        "\nlinkgauge_responsiveness_rpm{interface=\"\",bind_ip=\"\",mark=\"\",direction=\"download\"} "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  const std::string missing = std::string(dir) + "/no/such/folder/linkgauge.prom";
  const clientRun lost = runClient({"--streams", "1", "--seconds", "1", "--prometheus", missing, base}, env);
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find("upload"), std::string::npos) << lost.out;
  EXPECT_NE(lost.err.find("cannot write " + missing), std::string::npos) << lost.err;
  ::unlink(file.c_str());
  ::rmdir(dir);
}

runtime::task<void> runEngine(const measure::runContext& ctx, measure::runOutcome& out, runtime::eventLoop& loop) {
  out = co_await measure::measureLink(ctx);
  loop.stop();
}

runtime::task<void> stopAfter(std::stop_source& stop, milliseconds after) {
  co_await runtime::sleepFor(after);
  stop.request_stop();
}

// The engine as the daemon hosts it: on the calling thread's loop alone, streams included, stopped by a stop
// request rather than a signal.
TEST_F(measureClient, theEngineRunsOnOneLoopAndStopsOnRequest) {
  auto target = measure::parseTarget(base);
  ASSERT_TRUE(target.ok()) << target.why();
  measure::runContext ctx;
  ctx.target = target.value();
  ctx.login = {"admin", std::string(service::password)};
  ctx.settings.streams = measure::fixedStreams{2};
  ctx.settings.window = std::chrono::seconds(2);
  {
    runtime::eventLoop loop;
    measure::runOutcome out;
    loop.spawn(runEngine(ctx, out, loop));
    loop.run();
    ASSERT_TRUE(out.figures) << out.failure;
    EXPECT_FALSE(out.figures->unfinished) << *out.figures->unfinished;
    ASSERT_TRUE(out.figures->download && out.figures->upload);
    EXPECT_GT(out.figures->download->rates.totalMbps, 0);
    EXPECT_GT(out.figures->upload->rates.totalMbps, 0);
    EXPECT_EQ(out.figures->upload->receivedBytes, out.figures->upload->streamBytes);
    EXPECT_FALSE(out.figures->download->load.totals.empty());
  }
  std::stop_source stop;
  ctx.stop = stop.get_token();
  const auto started = steadyClock::now();
  runtime::eventLoop loop;
  measure::runOutcome out;
  loop.spawn(runEngine(ctx, out, loop));
  loop.spawn(stopAfter(stop, 1500ms));
  loop.run();
  ASSERT_TRUE(out.figures) << out.failure;
  ASSERT_TRUE(out.figures->unfinished);
  EXPECT_NE(out.figures->unfinished->find("download did not finish: stopped by a stop request"), std::string::npos)
      << *out.figures->unfinished;
  EXPECT_LT(steadyClock::now() - started, 1500ms + 2500ms);
}

TEST_F(measureClient, aStoppedRunPrintsWhatItMeasuredAndNamesThePhaseThatDidNotFinish) {
  // Three seconds each way after a login and idle round trips of a few milliseconds: a signal at 1.5 s falls in
  // the download, one at 4.5 s in the upload, with more than a second to spare on either side.
  const struct {
    const char* name;
    signalAfter stop;
    const char* unfinished;
    bool downloadDone;
  } cases[] = {
      {"SIGTERM in the download", {1500ms, SIGTERM}, "download did not finish: stopped by SIGTERM", false},
      {"SIGINT in the upload", {4500ms, SIGINT}, "upload did not finish: stopped by SIGINT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const clientRun r = runClient({"--streams", "2", "--seconds", "3", "--json", base},
                                  {"LINKGAUGE_PASSWORD=" + std::string(service::password)}, c.stop);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.unfinished), std::string::npos) << r.err;
    // It stops at once, not at the phase's end.
    EXPECT_LT(r.took, c.stop.after + 2500ms);
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_NE(doc.value("unfinished", "").find(c.unfinished), std::string::npos) << r.out;
    EXPECT_EQ(number(doc, "idle_round_trips"), 20);
    EXPECT_EQ(doc.contains("download_bytes"), c.downloadDone) << r.out;
    EXPECT_FALSE(doc.contains("upload_bytes")) << r.out;
  }
}

TEST_F(measureClient, failuresExitWithOneAndNameTheURLAndTheCause) {
  const std::uint16_t closedPort = freePort();
  const std::string closedBase = "http://127.0.0.1:" + std::to_string(closedPort);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> wantInStderr;
  } cases[] = {
      {"wrong password", {base}, {"LINKGAUGE_PASSWORD=wrong-pass-42"}, {base + "/api/login", "unauthorized"}},
      {"wrong user",
       {"--user", "root", base},
       {"LINKGAUGE_PASSWORD=" + std::string(service::password)},
       {base + "/api/login", "unauthorized"}},
      {"nothing listens",
       {closedBase},
       {"LINKGAUGE_PASSWORD=wrong-pass-42"},
       {"cannot reach the service at " + closedBase + "/api/login", "onnect"}},
      {"password file missing",
       {"--password-file", "/nonexistent/lkg-password", base},
       {},
       {"/nonexistent/lkg-password", "No such file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const clientRun r = runClient(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& want : c.wantInStderr) EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong-pass-42"), std::string::npos) << "the password must never be shown";
  }
}

// The client's own peak memory against a server that sends without end: flat means a small fixed amount,
// whatever the server sends. The sanitizers' shadow memory and quarantine raise the floor, not the slope.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long flatMemoryKiB = 192 * 1024;
#else
constexpr long flatMemoryKiB = 32 * 1024;
#endif

TEST(measureClientAgainstAHostileServer, endsWithinItsBoundWithFlatMemoryAndNamesTheCause) {
  using m = misbehaviour;
  // Each direction lasts this long, so the bounds below are small.
  const std::string seconds = "2";
  // The request limits (5 s for the small ones; the window plus 10 s for an upload's reply) with room for a
  // loaded machine; the cases that fail to bound run for minutes.
  constexpr milliseconds smallBound{15'000};
  constexpr milliseconds runBound{40'000};
  const struct {
    const char* name;
    misbehaviour mode;
    int wantStatus;
    std::vector<std::string> wantInStderr;
    milliseconds bound;
  } cases[] = {
      {"endless trailer lines on the login reply", m::loginEndlessTrailer, 1, {"/api/login", "trailer"}, smallBound},
      {"one endless trailer line on the login reply",
       m::loginEndlessTrailerLine,
       1,
       {"/api/login", "too long"},
       smallBound},
      {"login reply trickled", m::loginTrickle, 1, {"/api/login", "timed out"}, smallBound},
      {"session cookie with a CR and a header", m::loginBadCookie, 1, {"invalid session cookie"}, smallBound},
      {"endless head on status", m::statusEndlessHead, 1, {"idle latency", "/api/status", "header"}, smallBound},
      {"status reply trickled", m::statusTrickle, 1, {"idle latency", "/api/status", "timed out"}, smallBound},
      {"interim replies before the download", m::downloadInterimReplies, 0, {}, runBound},
      {"bare LF download head", m::downloadBareLF, 0, {}, runBound},
      {"endless interim replies", m::downloadEndlessInterim, 1, {"/download", "head exceeds"}, runBound},
      {"endless download head", m::downloadEndlessHead, 1, {"/download", "head exceeds"}, runBound},
      {"endless download trailer", m::downloadEndlessTrailer, 1, {"/download", "trailer section"}, runBound},
      {"upload answered early, connection closed", m::uploadEarlyReply, 1, {"/upload", "only", "sent"}, runBound},
      {"upload count off by one", m::uploadWrongCount, 1, {"/upload", "counted", "were sent"}, runBound},
      {"upload reply trickled", m::uploadReplyTrickle, 1, {"/upload", "timed out"}, runBound},
      {"endless trailer on the upload reply", m::uploadEndlessTrailer, 1, {"/upload", "trailer"}, runBound},
      {"logout reply trickled: a warning", m::logoutTrickle, 0, {"warning: logout", "timed out"}, runBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostileServer server(c.mode);
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    const clientRun r =
        runClient({"--streams", "2", "--seconds", seconds, "--json", url}, {"LINKGAUGE_PASSWORD=pass-77"});
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    for (const auto& want : c.wantInStderr) EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_LT(r.took, c.bound);
    EXPECT_LT(r.peakRSSKiB, flatMemoryKiB);
    EXPECT_EQ(r.err.find("pass-77"), std::string::npos);
    std::printf("[hostile-figures] %s: exit %d after %lld ms, peak RSS %ld KiB\n", c.name, r.status,
                static_cast<long long>(r.took.count()), r.peakRSSKiB);
    if (c.wantStatus == 0) {
      const auto doc = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out;
      EXPECT_GT(number(doc, "download_bytes"), 0);
    }
  }
}

TEST_F(measureClient, aBindingThatDidNotTakeIsRefusedBeforeAnythingRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  // The shim makes setting SO_MARK and SO_BINDTODEVICE succeed without doing anything, as a wrapper would.
  const std::string preload = std::string("LD_PRELOAD=") + LINKGAUGE_DROP_SOCKOPT_SHIM;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--mark", "0x100", base},
       "--mark 0x100: the mark did not take on the socket: something in this process drops SO_MARK (as mwan3's "
       "`mwan3 use` wrapper does); run without it or drop --mark"},
      {{"--interface", "lo", base},
       "--interface lo: the device binding did not take on the socket: something in this process drops "
       "SO_BINDTODEVICE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const clientRun r = runClient(c.args, {preload, "LINKGAUGE_PASSWORD=" + std::string(service::password)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST(measureClientAgainstAHostileServer, aStopEndsAStalledRequestAtOnce) {
  using m = misbehaviour;
  constexpr signalAfter stop{1000ms, SIGINT};
  const struct {
    const char* name;
    misbehaviour mode;
    const char* says;
  } cases[] = {
      {"login reply trickled", m::loginTrickle, "login did not finish: stopped by SIGINT"},
      {"status reply trickled", m::statusTrickle, "idle latency did not finish: stopped by SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostileServer server(c.mode);
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    const clientRun r =
        runClient({"--streams", "2", "--seconds", "2", "--json", url}, {"LINKGAUGE_PASSWORD=pass-77"}, stop);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Within a second of the signal, where the request's own bound is 5 s (the logout after it has 1 s).
    EXPECT_LT(r.took, stop.after + 2500ms);
  }
}

TEST(measureClientUsage, errorsExitWithTwoAndTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* wantInStderr;
  } cases[] = {
      {{}, {}, "missing the service URL"},
      {{"--streams", "0", "http://127.0.0.1:1"}, {}, "--streams must be"},
      {{"--upload-bytes", "600MiB", "http://127.0.0.1:1"}, {}, "--upload-bytes must be"},
      {{"--password", "secret", "http://127.0.0.1:1"}, {}, "never taken on the command line"},
      {{"ftp://127.0.0.1:1"}, {"LINKGAUGE_PASSWORD=x"}, "only http is spoken"},
      {{"https://127.0.0.1:1"},
       {"LINKGAUGE_PASSWORD=x"},
       "https is not supported: measure the service's plain HTTP port"},
      // No file, no variable and no terminal (the test gives it none): nowhere to get a password from.
      {{"http://127.0.0.1:1"}, {}, "no password"},
      // Two WANs with the same selectors would write the same series.
      {{"--via", "wan1", "--via", "interface=wan1", "--prometheus", "/tmp/x.prom", "http://127.0.0.1:1"},
       {"LINKGAUGE_PASSWORD=x"},
       "--prometheus: "},
      {{"--prometheus=", "http://127.0.0.1:1"}, {}, "option --prometheus needs a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantInStderr);
    const clientRun r = runClient(c.args, c.env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.wantInStderr), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: linkgauge-measure"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
  const clientRun help = runClient({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: linkgauge-measure"), std::string::npos);
}

}  // namespace
}  // namespace linkgauge::tests
