#include "service/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace linkgauge::service {
namespace {

std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(formatLogLineTest, stampsAndTerminatesTheLine) {
  struct formatCase {
    std::tm local;
    std::string_view message;
    std::string_view expected;
  };
  const formatCase cases[] = {
      {makeTm(2024, 3, 5, 7, 8, 9), "listening", "2024/03/05 07:08:09 listening\n"},
      {makeTm(1999, 12, 31, 23, 59, 59), "x", "1999/12/31 23:59:59 x\n"},
      {makeTm(2000, 1, 1, 0, 0, 0), "x", "2000/01/01 00:00:00 x\n"},
      {makeTm(987, 10, 10, 12, 30, 60), "x", "0987/10/10 12:30:60 x\n"},
      {makeTm(2024, 3, 5, 7, 8, 9), "", "2024/03/05 07:08:09 \n"},
      {makeTm(2024, 3, 5, 7, 8, 9), "ends\n", "2024/03/05 07:08:09 ends\n"},
      {makeTm(2024, 3, 5, 7, 8, 9), "\n", "2024/03/05 07:08:09 \n"},
      {makeTm(2024, 3, 5, 7, 8, 9), "two\nlines", "2024/03/05 07:08:09 two\nlines\n"},
      {makeTm(2024, 3, 5, 7, 8, 9), "blank\n\n", "2024/03/05 07:08:09 blank\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.local, c.message), c.expected) << c.message;
}

// Runs `body` with standard error sent to a pipe and returns what it wrote (kept under the pipe's capacity).
std::string captureStderr(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// Sets TZ for one test and puts the previous value back.
class zoneScope {
 public:
  explicit zoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~zoneScope() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  zoneScope(const zoneScope&) = delete;
  zoneScope& operator=(const zoneScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The lines logLine may have written for `message` between `before` and `after`, at `offsetSeconds` east of UTC.
std::set<std::string> linesBetween(std::time_t before, std::time_t after, long offsetSeconds,
                                   std::string_view message) {
  std::set<std::string> lines;
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + offsetSeconds;
    std::tm utc{};
    ::gmtime_r(&shifted, &utc);
    lines.insert(formatLogLine(utc, message));
  }
  return lines;
}

TEST(logLineTest, stampsWithTheLocalZone) {
  struct zoneCase {
    const char* zone;
    long offsetSeconds;
  };
  // A rule needs no zone file; a zone that cannot be loaded falls back to UTC.
  const zoneCase cases[] = {{"XST-5:30", 5 * 3600 + 30 * 60}, {"YST+3", -3 * 3600}, {"No/Such_Zone", 0}, {"UTC0", 0}};
  for (const auto& c : cases) {
    const zoneScope zone(c.zone);
    std::time_t before = 0;
    std::time_t after = 0;
    const std::string written = captureStderr([&] {
      before = std::time(nullptr);
      logLine("zone check");
      after = std::time(nullptr);
    });
    EXPECT_EQ(linesBetween(before, after, c.offsetSeconds, "zone check").count(written), 1u)
        << c.zone << ": " << written;
  }
}

TEST(logLineTest, concurrentLinesStayWhole) {
  constexpr int threadCount = 4;
  constexpr int linesPerThread = 25;
  const std::string filler(80, '.');
  const std::string written = captureStderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < linesPerThread; ++i) {
          std::string message = "t";
          message.append(std::to_string(t)).append(" n").append(std::to_string(i)).append(filler);
          logLine(message);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (t\d n\d+)\.{80})");
  std::set<std::string> seen;
  std::size_t start = 0;
  for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = written.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen.insert(m[1]);
  }
  EXPECT_EQ(start, written.size());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threadCount * linesPerThread));
}

}  // namespace
}  // namespace linkgauge::service
