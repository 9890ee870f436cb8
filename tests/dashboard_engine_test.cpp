// The daemon's own measuring engine against servers that misbehave: each dashboard WAN test ends within its
// bound, "failed" where the client would fail and "done" where it would measure, the daemon's memory stays within
// what a test may add, and the daemon serves on throughout.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blackbox.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/hostile_server.hpp"

namespace linkgauge::tests {
namespace {

using namespace std::chrono_literals;

// What one test may add to the daemon at its peak. The sanitizers' shadow memory and quarantine raise it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long testMemoryKiB = 192 * 1024;
#else
constexpr long testMemoryKiB = 16 * 1024;
#endif
// The tests' windows (LINKGAUGE_TEST_WINDOW_SECONDS): the bound is two of them and the overrun.
constexpr int windowSeconds = 2;
constexpr auto testBound = 2 * std::chrono::seconds(windowSeconds) + 30s;
// The bound with room for a loaded machine and the polling.
constexpr auto longestWait = testBound + 10s;

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::string field(const std::string& reply, const std::string& key) {
  const std::regex text("\"" + key + "\":(\"[^\"]*\"|null|[-0-9.]+)");
  std::smatch m;
  return std::regex_search(reply, m, text) ? m[1].str() : "<absent>";
}

TEST(dashboardEngine, misbehavingServersEndTheTestInItsBoundAndTheDaemonServesOn) {
  using m = misbehaviour;
  const struct {
    const char* name;
    misbehaviour mode;
    const char* wantStatus;
  } cases[] = {
      {"endless trailer lines on the login reply", m::loginEndlessTrailer, "\"failed\""},
      {"one endless trailer line on the login reply", m::loginEndlessTrailerLine, "\"failed\""},
      {"login reply trickled", m::loginTrickle, "\"failed\""},
      {"session cookie with a CR and a header", m::loginBadCookie, "\"failed\""},
      {"endless head on status", m::statusEndlessHead, "\"failed\""},
      {"status reply trickled", m::statusTrickle, "\"failed\""},
      {"interim replies before the download", m::downloadInterimReplies, "\"done\""},
      {"bare LF download head", m::downloadBareLF, "\"done\""},
      {"endless interim replies", m::downloadEndlessInterim, "\"failed\""},
      {"endless download head", m::downloadEndlessHead, "\"failed\""},
      {"endless download trailer", m::downloadEndlessTrailer, "\"failed\""},
      {"upload answered early, connection closed", m::uploadEarlyReply, "\"failed\""},
      {"upload count off by one", m::uploadWrongCount, "\"failed\""},
      {"upload reply trickled", m::uploadReplyTrickle, "\"failed\""},
      {"endless trailer on the upload reply", m::uploadEndlessTrailer, "\"failed\""},
      {"logout reply trickled", m::logoutTrickle, "\"done\""},
  };
  constexpr std::size_t count = std::size(cases);
  passwordFiles files;
  const std::string password = "hostile-pass-31";
  const std::string path = files.add("pw", password + "\n");

  // Every case at once, each its own server and daemon, so that the table takes one bound and not sixteen. The
  // daemons start one after the other: the environment is the process's.
  std::vector<std::unique_ptr<hostileServer>> servers;
  std::vector<std::unique_ptr<service>> daemons;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<hostileServer>(c.mode));
    ASSERT_NE(servers.back()->port(), 0);
    scopedEnvironment env(std::vector<std::pair<std::string, std::string>>{
        {"LINKGAUGE_WAN_SERVER", "http://127.0.0.1:" + std::to_string(servers.back()->port())},
        {"LINKGAUGE_WAN_PASSWORD_FILE", path},
        {"LINKGAUGE_TEST_WINDOW_SECONDS", std::to_string(windowSeconds)}});
    std::string why;
    daemons.push_back(service::start({}, why));
    ASSERT_TRUE(daemons.back()) << why;
  }

  struct outcome {
    std::string last;
    std::chrono::milliseconds took{};
    long addedKiB = 0;
    bool servedThroughout = true;
  };
  std::vector<outcome> got(count);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < count; ++i) {
    runs.emplace_back([&, i] {
      service& d = *daemons[i];
      const std::string c = "Cookie: lkg_session=" + d.login() + "\r\n";
      const long before = statusKiB(d.proc.pid(), "VmRSS");
      const auto started = steadyClock::now();
      (void)d.exchange(request("POST", "/api/wan/start", c));
      while (steadyClock::now() - started < longestWait) {
        got[i].last = d.exchange(request("GET", "/api/wan/result", c));
        if (field(got[i].last, "status") != "\"running\"") break;
        if (d.exchange(request("GET", "/api/status", c)).find("\"running\":true") == std::string::npos) {
          got[i].servedThroughout = false;
        }
        std::this_thread::sleep_for(100ms);
      }
      got[i].took = std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - started);
      got[i].addedKiB = statusKiB(d.proc.pid(), "VmHWM") - before;
      if (d.exchange(request("GET", "/api/status", c)).find("\"running\":true") == std::string::npos) {
        got[i].servedThroughout = false;
      }
    });
  }
  for (std::thread& t : runs) t.join();

  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].name);
    const outcome& o = got[i];
    EXPECT_EQ(field(o.last, "status"), cases[i].wantStatus) << o.last;
    if (std::string_view(cases[i].wantStatus) == "\"failed\"") {
      EXPECT_NE(field(o.last, "error"), "null") << o.last;
    }
    // The responsiveness' confidence and rating come with its RPM, and only with it.
    const std::string confidence = field(o.last, "responsiveness_confidence");
    const std::string rating = field(o.last, "responsiveness_rating");
    if (field(o.last, "responsiveness_rpm") == "null") {
      EXPECT_EQ(confidence, "null") << o.last;
      EXPECT_EQ(rating, "null") << o.last;
    } else {
      EXPECT_TRUE(std::regex_match(confidence, std::regex("\"(low|medium|high)\""))) << o.last;
      EXPECT_TRUE(std::regex_match(rating, std::regex("\"(poor|fair|good|excellent)\""))) << o.last;
    }
    EXPECT_LT(o.took, testBound + 5s);
    EXPECT_LT(o.addedKiB, testMemoryKiB);
    EXPECT_TRUE(o.servedThroughout);
    EXPECT_EQ(o.last.find(password), std::string::npos);
    EXPECT_EQ(daemons[i]->proc.stderrText().find(password), std::string::npos);
    std::printf("[dashboard-hostile] %s: %s after %lld ms, %ld KiB added at the peak, %s RPM (%s, %s); error %s\n",
                cases[i].name, field(o.last, "status").c_str(), static_cast<long long>(o.took.count()), o.addedKiB,
                field(o.last, "responsiveness_rpm").c_str(), rating.c_str(), confidence.c_str(),
                field(o.last, "error").c_str());
  }
}

}  // namespace
}  // namespace linkgauge::tests
