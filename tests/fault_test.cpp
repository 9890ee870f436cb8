// The real binary under faults and load: clients that vanish, many connections at once, slow peers, huge bodies,
// a mixed soak and hostile framing. Each check ends with the service still serving, its descriptors back where
// they were and its memory flat; the measured figures go to standard output as "[fault-figures]" lines.

#include "tests/support/fault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/records.hpp"

namespace linkgauge::tests {
namespace {

using namespace std::chrono_literals;
using fault::figure;

constexpr std::size_t downloadBlockBytes = 32 * 1024;
constexpr std::uint64_t uploadLimitBytes = 512u * 1024 * 1024;
constexpr std::size_t maxHeadBytes = (1u << 20) + 4096;
constexpr std::size_t mebibyte = 1u << 20;
constexpr std::size_t kibibyte = 1u << 10;
constexpr auto downloadWindow = 10s;
// Longest wait for a descriptor count to come back: closes that linger take half a second each.
constexpr auto fdSettleWait = 5s;
// Memory a check may leave behind and still count as flat: allocator slack, not a body's worth.
constexpr std::size_t flatMarginKiB = 4 * 1024;

// Under ThreadSanitizer the same checks run against an instrumented daemon, to find races under real load: the
// longest ones are shortened, and resident memory, which its shadow memory inflates, is reported but not bounded.
#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
constexpr bool memoryIsBounded = !underThreadSanitizer;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool underAnySanitizer = true;
#else
constexpr bool underAnySanitizer = false;
#endif

// ---------------------------------------------------------------------------------------------------------------
// Expected replies

std::string cookie(std::string_view token) { return "Cookie: lkg_session=" + std::string(token) + "\r\n"; }

std::string jsonReply(std::string_view body, std::string_view extra = "", std::string_view after = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n" + std::string(extra) +
         "Date: X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(after) + "\r\n" +
         std::string(body);
}

std::string bareReply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}
std::string bare400(std::string_view reason = "") {
  const std::string status = reason.empty() ? "400 Bad Request" : "400 Bad Request: " + std::string(reason);
  return bareReply(status, status);
}
const std::string tooLargeReply =
    bareReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
const std::string unsupportedCodingReply = bareReply("501 Not Implemented", "Unsupported transfer encoding");

std::string uploadReply(std::uint64_t count, std::string_view after = "") {
  return jsonReply("{\"received_bytes\":" + std::to_string(count) + "}\n", "", after);
}

const std::string unauthorizedReply =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: X\r\nContent-Length: 13\r\n\r\nunauthorized\n";
const std::string formLoginReply =
    "HTTP/1.1 302 Found\r\nLocation: /\r\nSet-Cookie: lkg_session=T; Path=/; HttpOnly; SameSite=Lax\r\n"
    "Date: X\r\nContent-Length: 0\r\n\r\n";
const std::string logoutReply = jsonReply("{\"ok\":true}\n", "Set-Cookie: lkg_session=; Path=/; Max-Age=0\r\n");
const std::string downloadHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: X\r\nTransfer-Encoding: chunked\r\n\r\n";

// The status reply with any uptime; its Content-Length must fit the body it came with.
bool isStatusReply(const std::string& reply) {
  static const std::regex shape(
      "HTTP/1\\.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: (\\d+)\r\n"
      "\r\n(\\{\"running\":true,\"uptime_sec\":\\d+,\"version\":\"0\\.1\\.0-service-prototype\"\\}\n)");
  std::smatch m;
  const std::string masked = withoutDate(reply);
  return std::regex_match(masked, m, shape) && m[1].str() == std::to_string(m[2].length());
}

std::string statusRequest(std::string_view token, std::string_view extra = "") {
  return request("GET", "/api/status", cookie(token) + std::string(extra));
}

std::string mib(std::size_t kib) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return b;
}

// The session token of a login reply, "" if it has none.
std::string tokenOf(const std::string& reply) {
  static const std::regex token("\r\nSet-Cookie: lkg_session=([0-9a-f]{48});");
  std::smatch m;
  return std::regex_search(reply, m, token) ? m[1].str() : "";
}
std::string withoutToken(const std::string& reply) {
  static const std::regex token("Set-Cookie: lkg_session=[0-9a-f]{48};");
  return std::regex_replace(reply, token, "Set-Cookie: lkg_session=T;");
}

// ---------------------------------------------------------------------------------------------------------------
// Fixture: a started service with a session, every lazily made resource made once (the download's frame file, the
// body paths), and its descriptor count taken afterwards.

class faultService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    svc = service::start({}, why);
    ASSERT_TRUE(svc) << why;
    token = svc->login();
    ASSERT_FALSE(token.empty()) << "login failed";
    warmUp();
    // The warm-up's own closes may still linger.
    std::this_thread::sleep_for(800ms);
    baseFds = fault::openFds(pid()).value_or(0);
    ASSERT_GT(baseFds, 0u);
  }

  void TearDown() override {
    if (!svc) return;
    EXPECT_FALSE(svc->proc.waitExit(0ms).has_value()) << "the service ended; stderr: " << svc->proc.stderrText();
    // The start line stays the only line: a panic or an accept failure would be logged. A check that runs the
    // service out of descriptors allows the accept failure lines, and only those.
    const std::string& err = svc->proc.stderrText();
    static const std::regex acceptFailure(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp \[::\]:\d+: accept4: too many open )"
        R"(files; retrying in ((5|10|20|40|80|160|320|640)ms|1s))");
    std::size_t lines = 0, unexpected = 0;
    for (std::size_t at = 0; at < err.size() && lines < 100'000; ++lines) {
      std::size_t end = std::min(err.find('\n', at), err.size());
      const std::string line = err.substr(at, end - at);
      at = end + 1;
      if (lines == 0) {
        EXPECT_NE(line.find("linkgauge listening on"), std::string::npos) << line;
      } else if (!(acceptFailuresAllowed && std::regex_match(line, acceptFailure))) {
        ++unexpected;
      }
    }
    EXPECT_EQ(unexpected, 0u) << err;
    EXPECT_GE(lines, 1u);
  }

  void warmUp() {
    ASSERT_TRUE(isStatusReply(svc->exchange(statusRequest(token))));
    connection conn(svc->port);
    ASSERT_TRUE(conn.send(request("POST", "/upload", cookie(token), std::string(64 * kibibyte, 'w'))));
    ASSERT_EQ(withoutDate(conn.readReply()), uploadReply(64 * kibibyte));
    ASSERT_TRUE(conn.send(request("POST", "/upload", cookie(token) + "Transfer-Encoding: chunked\r\n", "", false) +
                          "10000\r\n" + std::string(64 * kibibyte, 'w') + "\r\n0\r\n\r\n"));
    ASSERT_EQ(withoutDate(conn.readReply()), uploadReply(64 * kibibyte));
    int fd = fault::rawConnect(svc->port);
    ASSERT_GE(fd, 0);
    fault::downloadRead d =
        fault::readDownload(fd, cookie(token), mebibyte, steadyClock::now() + promptWait, downloadBlockBytes);
    ::close(fd);
    ASSERT_EQ(d.head, downloadHead);
  }

  pid_t pid() const { return svc->proc.pid(); }
  std::size_t rss() const { return fault::rssKiB(pid()); }

  // A fresh connection's status request is answered in full.
  bool answersStatus() { return isStatusReply(svc->exchange(statusRequest(token))); }

  std::unique_ptr<service> svc;
  std::string token;
  std::size_t baseFds = 0;
  bool acceptFailuresAllowed = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Clients that vanish half way

TEST_F(faultService, VanishingClientsLeaveTheServiceServingAndNoDescriptorBehind) {
  const std::string c = cookie(token);
  const std::string chunkedHead = request("POST", "/upload", c + "Transfer-Encoding: chunked\r\n", "", false);
  // Each case does its part on the connection and returns what went wrong in doing it ("" when it went as planned).
  const struct {
    const char* name;
    std::function<std::string(connection&)> act;
  } cases[] = {
      {"head cut off",
       [&](connection& k) { return k.send("GET /api/status HTTP/1.1\r\nHost: t\r\n" + c + "X-Part") ? "" : "send"; }},
      {"long head cut off",
       [&](connection& k) {
         return k.send("GET /api/status HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(600 * kibibyte, 'f')) ? ""
                                                                                                             : "send";
       }},
      {"chunked upload cut in a chunk",
       [&](connection& k) {
         return k.send(chunkedHead + "100000\r\n" + std::string(300 * kibibyte, 'c')) ? "" : "send";
       }},
      {"chunked upload cut in a size line",
       [&](connection& k) { return k.send(chunkedHead + "4\r\nabcd\r\n1f") ? "" : "send"; }},
      {"content-length upload cut",
       [&](connection& k) {
         return k.send(request("POST", "/upload", c + "Content-Length: 104857600\r\n") + std::string(4 * mebibyte, 'u'))
                    ? ""
                    : "send";
       }},
      {"gone after 100 Continue",
       [&](connection& k) {
         if (!k.send(request("PUT", "/upload", c + "Expect: 100-continue\r\nContent-Length: 1048576\r\n")))
           return "send";
         return k.readReply() == "HTTP/1.1 100 Continue\r\n\r\n" ? "" : "no 100 Continue";
       }},
      {"download after some bytes",
       [&](connection& k) {
         if (!k.send(request("GET", "/download", c))) return "send";
         return k.discardFor(300ms) >= 256 * kibibyte ? "" : "under 256 KiB of download came";
       }},
      {"pipelined batch, three replies read",
       [&](connection& k) {
         std::string batch;
         for (int i = 0; i < 50; ++i) batch += statusRequest(token);
         if (!k.send(batch)) return "send";
         for (int i = 0; i < 3; ++i) {
           if (!isStatusReply(k.readReply())) return "a reply of the batch was wrong";
         }
         return "";
       }},
      {"refused request, reply unread", [&](connection& k) { return k.send("NONSENSE\r\n\r\n") ? "" : "send"; }},
      {"idle after one request",
       [&](connection& k) {
         return k.send(statusRequest(token)) && isStatusReply(k.readReply()) ? "" : "the request failed";
       }},
  };
  for (const auto& k : cases) {
    for (bool reset : {false, true}) {
      const std::string name = std::string(k.name) + (reset ? ", reset" : ", closed");
      SCOPED_TRACE(name);
      {
        connection conn(svc->port);
        ASSERT_TRUE(conn.ok());
        EXPECT_EQ(k.act(conn), "");
        // The service is in the middle of the request when the client goes.
        std::this_thread::sleep_for(100ms);
        if (reset) fault::resetOnClose(conn.fd());
      }
      EXPECT_TRUE(answersStatus());
      const std::size_t after = fault::settleFds(pid(), baseFds, fdSettleWait);
      EXPECT_EQ(after, baseFds);
      figure("vanish", name + ": fds " + std::to_string(baseFds) + " -> " + std::to_string(after));
    }
  }

  // A client that only stops sending is still owed every reply, then the close.
  const struct {
    const char* name;
    std::string bytes;
    int replies;
    std::string reply;  // "" for the status reply
  } halfClosed[] = {
      {"one request", statusRequest(token), 1, ""},
      {"two pipelined requests", statusRequest(token) + statusRequest(token), 2, ""},
      {"an upload with its body", request("POST", "/upload", c, "abcde"), 1, uploadReply(5)},
  };
  for (const auto& k : halfClosed) {
    SCOPED_TRACE(std::string("half-closed after ") + k.name);
    connection conn(svc->port);
    ASSERT_TRUE(conn.send(k.bytes));
    ::shutdown(conn.fd(), SHUT_WR);
    std::vector<std::string> replies;
    for (int i = 0; i < k.replies; ++i) replies.push_back(withoutDate(conn.readReply()));
    for (const std::string& r : replies) EXPECT_TRUE(k.reply.empty() ? isStatusReply(r) : r == k.reply) << r;
    EXPECT_EQ(conn.readAll(), "");
    EXPECT_TRUE(conn.closedByServer());
  }
  EXPECT_EQ(fault::settleFds(pid(), baseFds, fdSettleWait), baseFds);
}

// The reply to HEAD /download has no body, yet it comes only after the download's window: the service must wait
// for it, not spin, and let go of a client that left meanwhile once the window is over.
TEST_F(faultService, HeadOfADownloadWaitsWithoutSpinning) {
  // Waiting costs next to nothing; a loop that spins through the window uses a core's worth of it.
  constexpr milliseconds waitingCpuBound{1000};
  const std::string headReply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: X\r\n\r\n";
  const std::string req = request("HEAD", "/download", cookie(token));

  const milliseconds cpuBefore = fault::cpuTime(pid());
  std::string reply;
  {
    connection conn(svc->port);
    ASSERT_TRUE(conn.send(req));
    reply = withoutDate(conn.readReply(true, downloadWindow + 30s));
  }
  const milliseconds cpuWaiting = fault::cpuTime(pid()) - cpuBefore;
  EXPECT_EQ(reply, headReply);
  EXPECT_LT(cpuWaiting, waitingCpuBound);

  const milliseconds cpuBeforeLeft = fault::cpuTime(pid());
  {
    connection conn(svc->port);
    ASSERT_TRUE(conn.send(req));
    std::this_thread::sleep_for(200ms);
    fault::resetOnClose(conn.fd());
  }
  const std::size_t fdsAfter = fault::settleFds(pid(), baseFds, downloadWindow + fdSettleWait);
  const milliseconds cpuLeft = fault::cpuTime(pid()) - cpuBeforeLeft;
  EXPECT_EQ(fdsAfter, baseFds);
  EXPECT_LT(cpuLeft, waitingCpuBound);
  EXPECT_TRUE(answersStatus());
  figure("head download",
         "service CPU while one HEAD /download waited out its window: " + std::to_string(cpuWaiting.count()) +
             " ms; with its client gone after 200 ms: " + std::to_string(cpuLeft.count()) + " ms; fds " +
             std::to_string(baseFds) + " -> " + std::to_string(fdsAfter));
}

// ---------------------------------------------------------------------------------------------------------------
// Ten thousand connections at once

TEST_F(faultService, TenThousandConnectionsHeldAtOnceInLittleMemoryThenAllReleased) {
  constexpr std::size_t held = underThreadSanitizer ? 2'000 : 10'000;
  constexpr rlim_t neededFds = held + 500;
  const rlim_t limit = fault::raiseOwnFileLimit();
  if (limit < neededFds) {
    GTEST_SKIP() << "descriptor limit " << limit << " is below " << neededFds << ": cannot hold " << held
                 << " connections";
  }
  const std::size_t rssBefore = rss();
  const auto deadline = steadyClock::now() + 120s;
  std::vector<std::unique_ptr<connection>> conns;
  conns.reserve(held);
  std::size_t failedConnects = 0, failedRequests = 0;
  // Connects until `count` are held, then waits until the service holds every one (accepting may trail the
  // connects); returns the service's descriptor count then.
  auto holdUpTo = [&](std::size_t count) {
    for (std::size_t i = conns.size(); i < count && steadyClock::now() < deadline; ++i) {
      auto k = std::make_unique<connection>(svc->port);
      if (!k->ok()) {
        ++failedConnects;
        continue;
      }
      // Odd ones go idle after one kept-alive request, even ones right after the connect.
      if (i % 2 == 1 && !(k->send(statusRequest(token)) && isStatusReply(k->readReply()))) ++failedRequests;
      conns.push_back(std::move(k));
    }
    std::size_t fds = 0;
    const auto acceptDeadline = steadyClock::now() + 20s;
    for (int i = 0; i < 10'000; ++i) {
      fds = fault::openFds(pid()).value_or(0);
      if (fds >= baseFds + conns.size() || steadyClock::now() >= acceptDeadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return fds;
  };
  // What an idle connection holds is what the second half adds: by then every loop has served connections of both
  // kinds, so the allocator's per-thread caches and arenas (more of them on more cores, larger under a sanitizer)
  // are already in the first figure.
  const std::size_t fdsHalf = holdUpTo(held / 2);
  EXPECT_GE(fdsHalf, baseFds + held / 2);
  const std::size_t rssHalf = rss();
  const std::size_t fdsHolding = holdUpTo(held);
  ASSERT_EQ(conns.size(), held) << failedConnects << " connects failed or time ran out";
  EXPECT_EQ(failedRequests, 0u);
  EXPECT_GE(fdsHolding, baseFds + held);
  const std::size_t rssHolding = rss();

  const auto asked = steadyClock::now();
  const std::string fresh = svc->exchange(statusRequest(token));
  const auto answeredMs = std::chrono::duration_cast<milliseconds>(steadyClock::now() - asked).count();
  EXPECT_TRUE(isStatusReply(fresh)) << fresh;

  // A few held ones of each kind wake up and answer.
  std::size_t wokenWrong = 0;
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, held / 2, held / 2 + 1, held - 2, held - 1}) {
    if (!(conns[i]->send(statusRequest(token)) && isStatusReply(conns[i]->readReply()))) ++wokenWrong;
  }
  EXPECT_EQ(wokenWrong, 0u);

  // An idle connection holds no buffer: far less than a read buffer (16 KiB) each. (Under AddressSanitizer the
  // figure holds only without its quarantine of freed blocks, which grows with every request served: the name
  // holding "Memory" runs it so.)
  const std::size_t added = held - held / 2;
  const std::size_t perConnectionBytes = rssHolding > rssHalf ? (rssHolding - rssHalf) * kibibyte / added : 0;
  if (memoryIsBounded) {
    EXPECT_LT(perConnectionBytes, 8 * kibibyte);
  }

  // Half of them reset, half closed in order.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (i % 4 < 2) fault::resetOnClose(conns[i]->fd());
    conns[i]->close();
  }
  conns.clear();
  const std::size_t fdsAfter = fault::settleFds(pid(), baseFds, 30s);
  EXPECT_EQ(fdsAfter, baseFds);
  EXPECT_TRUE(answersStatus());
  const std::size_t rssAfter = rss();
  figure("10k connections",
         "held " + std::to_string(held) + " (half idle after connect, half after one request)" + "; fds " +
             std::to_string(baseFds) + " -> " + std::to_string(fdsHolding) + " -> " + std::to_string(fdsAfter) +
             "; VmRSS " + mib(rssBefore) + " -> " + mib(rssHalf) + " half held -> " + mib(rssHolding) + " held -> " +
             mib(rssAfter) + " after; " + std::to_string(perConnectionBytes) +
             " B per connection of the second half; fresh request answered in " + std::to_string(answeredMs) + " ms");
}

TEST_F(faultService, RunningOutOfDescriptorsBacksOffAndRecovers) {
  constexpr std::size_t spareFds = 16;
  constexpr std::size_t clients = 40;
  acceptFailuresAllowed = true;
  rlimit lim{};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  const rlimit tight{baseFds + spareFds, lim.rlim_max};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // More clients than the service can hold, each with its request sent: the kernel queues the ones not taken.
  std::vector<std::unique_ptr<connection>> conns;
  for (std::size_t i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<connection>(svc->port));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->send(statusRequest(token)));
  }
  EXPECT_TRUE(svc->proc.waitStderr([](const std::string& e) {
    return e.find("too many open files") != std::string::npos;
  })) << "no accept failure was logged";
  // Those taken are served while the rest wait; each one done frees a descriptor for the next in the queue.
  std::size_t answered = 0;
  for (auto& k : conns) {
    if (isStatusReply(k->readReply(false, 10s))) ++answered;
    k->close();
  }
  EXPECT_EQ(answered, clients);
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  EXPECT_TRUE(answersStatus());
  const std::size_t fdsAfter = fault::settleFds(pid(), baseFds, fdSettleWait);
  EXPECT_EQ(fdsAfter, baseFds);
  const std::string& err = svc->proc.stderrText();
  std::size_t failures = 0;
  for (std::size_t at = err.find("Accept error"); at != std::string::npos && failures < 100'000;
       at = err.find("Accept error", at + 1)) {
    ++failures;
  }
  figure("descriptor exhaustion", "limit " + std::to_string(tight.rlim_cur) + ", " + std::to_string(clients) +
                                      " clients, " + std::to_string(answered) + " answered, " +
                                      std::to_string(failures) + " accept failures logged; fds " +
                                      std::to_string(baseFds) + " -> " + std::to_string(fdsAfter));
}

// ---------------------------------------------------------------------------------------------------------------
// The CPUs it is given

// One loop thread per CPU the service may run on, however many the machine has.
TEST(faultCPUs, OneLoopThreadPerCPUOfTheAffinityMask) {
  // A sanitizer may run a helper thread of its own beside the loops.
  constexpr std::size_t helperThreadsAllowed = underThreadSanitizer ? 1 : 0;
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const int ownCPUs = CPU_COUNT(&own);
  for (int cpus : std::set<int>{1, 2, ownCPUs}) {
    if (cpus > ownCPUs) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    const cpu_set_t pinned = fault::firstOwnCPUs(cpus);
    std::unique_ptr<service> svc;
    std::string why;
    ASSERT_TRUE(fault::withAffinity(pinned, [&] { svc = service::start({}, why); }));
    ASSERT_TRUE(svc) << why;
    // A connection is taken in by the kernel before the service runs; one that is answered was accepted by a loop,
    // and the loops' threads all start before the first loop runs.
    EXPECT_TRUE(isStatusReply(svc->exchange(statusRequest(svc->login()))));
    const std::size_t threads = fault::threadCount(svc->proc.pid()).value_or(0);
    EXPECT_GE(threads, static_cast<std::size_t>(cpus));
    EXPECT_LE(threads, static_cast<std::size_t>(cpus) + helperThreadsAllowed);
    figure("loop threads", std::to_string(threads) + " threads on " + std::to_string(cpus) + " CPUs");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// One connection against the others of its loop

// Requests that are served without waiting follow each other in one stack unless the loop bounds the chain: in a
// build that does not turn those transfers into jumps, a long burst would overflow a loop thread's stack.
TEST_F(faultService, PipelinedBurstOfThousandsInOneWriteIsAnsweredInFull) {
  constexpr int burst = 2'500;
  std::string batch;
  for (int i = 0; i < burst; ++i) batch += statusRequest(token);
  connection conn(svc->port);
  ASSERT_TRUE(conn.ok());
  bool sent = false;
  std::thread sender([&] { sent = conn.send(batch); });  // one write; the replies are read meanwhile
  int answered = 0;
  for (int i = 0; i < burst && isStatusReply(conn.readReply()); ++i) ++answered;
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, burst);
  EXPECT_TRUE(answersStatus());
  figure("pipelined burst", std::to_string(batch.size()) + " B of " + std::to_string(burst) +
                                " status requests in one write: " + std::to_string(answered) + " answered");
}

// A client that keeps its socket full of pipelined requests gets its loop for a bounded turn at a time, so a status
// probe on another connection of the same loop waits for at most one such turn.
TEST(faultTurns, StatusProbesBesideAPipeliningFloodOnTheSameLoopAreAnsweredPromptly) {
  // What the flood may add to the probes' median and p99 over the same figures without it, so that a loaded
  // machine's noise is not blamed on the service: a fixed part, and the time the flood takes for a turn of
  // `requestsPerTurn` requests at the rate it was served (long in an instrumented build). A loop held by the flood
  // for 4 MiB of requests at a time (39,000) added 13 ms to the median here, and 100 ms and more to the tail with
  // a faster flood. The tail is bounded loosely: on a busy machine a loop that never sleeps waits for its CPU now
  // and then, for tens of milliseconds.
  constexpr milliseconds allowedMedianDelay = underAnySanitizer ? 10ms : 5ms;
  constexpr milliseconds allowedP99Delay = underAnySanitizer ? 200ms : 100ms;
  constexpr double requestsPerTurn = 64;  // a bound on the service's turn, with room
  constexpr int quietProbes = 100, floodProbes = 200;
  constexpr auto probePause = 10ms;
  // With one CPU the service runs one loop: the flood and the probes share it.
  std::unique_ptr<service> svc;
  std::string why;
  ASSERT_TRUE(fault::withAffinity(fault::firstOwnCPUs(1), [&] { svc = service::start({}, why); }));
  ASSERT_TRUE(svc) << why;
  const std::string token = svc->login();
  ASSERT_FALSE(token.empty());

  connection kept(svc->port);
  std::size_t wrong = 0;
  struct spread {
    double median, p99;
  };
  // `count` probes, every other one on a fresh connection (its accept runs on the same loop).
  auto probe = [&](int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      const auto asked = steadyClock::now();
      std::string reply;
      if (i % 2 == 0) {
        reply = svc->exchange(statusRequest(token));
      } else if (kept.send(statusRequest(token))) {
        reply = kept.readReply();
      }
      ms.push_back(std::chrono::duration<double, std::milli>(steadyClock::now() - asked).count());
      if (!isStatusReply(reply)) ++wrong;
      std::this_thread::sleep_for(probePause);
    }
    std::sort(ms.begin(), ms.end());
    return spread{ms[ms.size() / 2], ms[ms.size() * 99 / 100 - 1]};
  };
  const spread quiet = probe(quietProbes);
  const std::size_t replyBytes = svc->exchange(statusRequest(token)).size();
  ASSERT_GT(replyBytes, 0u);

  // Batches of a few hundred requests keep the flood's socket full whatever the service takes per read.
  std::string batch;
  for (int i = 0; i < 512; ++i) batch += statusRequest(token);
  const int floodFd = fault::rawConnect(svc->port);
  ASSERT_GE(floodFd, 0);
  fault::pipelineFlood flood(floodFd, batch, steadyClock::now() + 60s);
  std::this_thread::sleep_for(200ms);  // the flood is in full swing
  const std::uint64_t floodBefore = flood.receivedBytes();
  const auto floodStart = steadyClock::now();
  const spread beside = probe(floodProbes);
  const double floodSeconds = std::chrono::duration<double>(steadyClock::now() - floodStart).count();
  const std::uint64_t floodBytes = flood.receivedBytes() - floodBefore;
  flood.stop();
  ::close(floodFd);

  auto ms = [](milliseconds d) { return static_cast<double>(d.count()); };
  const double repliesPerSecond = static_cast<double>(floodBytes) / static_cast<double>(replyBytes) / floodSeconds;
  const double turnMs = 1000 * requestsPerTurn / std::max(repliesPerSecond, 1.0);
  EXPECT_EQ(wrong, 0u);
  // The flood ran all along: a thousand status replies a second at the least.
  EXPECT_GT(repliesPerSecond, 1000);
  EXPECT_LT(beside.median, quiet.median + ms(allowedMedianDelay) + 2 * turnMs);
  EXPECT_LT(beside.p99, quiet.p99 + ms(allowedP99Delay) + 4 * turnMs);
  char text[200];
  std::snprintf(text, sizeof text,
                "one loop; probes median %.2f ms, p99 %.2f ms quiet; median %.2f ms, p99 %.2f ms beside a flood "
                "served %.0f status requests a second",
                quiet.median, quiet.p99, beside.median, beside.p99, repliesPerSecond);
  figure("turns", text);
}

// ---------------------------------------------------------------------------------------------------------------
// Slow peers

TEST_F(faultService, SlowWriterAndSlowReaderDoNotHoldUpOthers) {
  // Generous: a loop blocked by either slow client would stall for its whole run, at least 4 s. An instrumented
  // daemon on a loaded machine was once seen to answer one probe after 1.8 s, so it gets more room.
  constexpr milliseconds promptBound = underAnySanitizer ? 3s : 1s;
  constexpr auto bytePause = 10ms;
  constexpr int tinyReceiveBufferBytes = 2048;
  std::atomic<bool> slowDone{false};

  // The writer's request, about 4 s of single bytes.
  std::string writerReply;
  std::size_t writerBytes = 0;
  std::thread writer([&] {
    const std::string req = statusRequest(token, "X-Pad: " + std::string(300, 'p') + "\r\n");
    writerBytes = req.size();
    connection conn(svc->port);
    for (std::size_t i = 0; i < req.size(); ++i) {
      if (!conn.send(req.substr(i, 1))) break;
      std::this_thread::sleep_for(bytePause);
    }
    writerReply = conn.readReply();
    slowDone = true;
  });

  // The reader takes one byte of a download every 10 ms through a tiny window for as long as the writer writes.
  std::string readerStart;
  std::size_t readerBytes = 0;
  std::thread reader([&] {
    int fd = fault::rawConnect(svc->port, tinyReceiveBufferBytes);
    if (fd < 0) return;
    const std::string req = request("GET", "/download", cookie(token));
    if (fault::sendBounded(fd, req, steadyClock::now() + promptWait) == req.size()) {
      for (int i = 0; i < 2000 && !slowDone.load(); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        char b;
        if (::recv(fd, &b, 1, 0) != 1) break;
        if (readerStart.size() < 64) readerStart.push_back(b);
        ++readerBytes;
        std::this_thread::sleep_for(bytePause);
      }
    }
    ::close(fd);
  });

  // Meanwhile: status requests on fresh connections and on one kept alive, timed one by one.
  std::size_t probes = 0, wrong = 0;
  milliseconds slowest{0};
  connection kept(svc->port);
  const auto until = steadyClock::now() + 30s;
  for (int i = 0; i < 10'000 && !slowDone.load() && steadyClock::now() < until; ++i) {
    const auto asked = steadyClock::now();
    std::string reply;
    if (i % 2 == 0) {
      reply = svc->exchange(statusRequest(token));
    } else if (kept.send(statusRequest(token))) {
      reply = kept.readReply();
    }
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(steadyClock::now() - asked));
    ++probes;
    if (!isStatusReply(reply)) ++wrong;
    std::this_thread::sleep_for(20ms);
  }
  kept.close();
  const bool writerDone = slowDone.load();
  slowDone = true;  // the reader stops with the writer, or here when time ran out
  writer.join();
  reader.join();
  EXPECT_TRUE(writerDone) << "the slow writer did not finish in time";

  EXPECT_TRUE(isStatusReply(writerReply)) << writerReply;
  EXPECT_EQ(readerStart.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << readerStart;
  EXPECT_GT(probes, 20u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LT(slowest, promptBound);
  const std::size_t fdsAfter = fault::settleFds(pid(), baseFds, fdSettleWait + 5s);
  EXPECT_EQ(fdsAfter, baseFds);
  figure("slow peers", "writer sent " + std::to_string(writerBytes) + " B one at a time; reader took " +
                           std::to_string(readerBytes) + " B one at a time; " + std::to_string(probes) +
                           " status probes meanwhile, slowest " + std::to_string(slowest.count()) + " ms; fds " +
                           std::to_string(baseFds) + " -> " + std::to_string(fdsAfter));
}

// Downloads to readers that take far less than the service could send: what waits for them is bounded per socket,
// so that thousands of them cost the kernel little and everyone else is still answered at once.
TEST_F(faultService, TwoThousandSlowDownloadReadersKeepTheKernelsTCPBuffersSmall) {
  constexpr std::size_t readers = underAnySanitizer ? 1'000 : 2'000;
  constexpr auto readingFor = 4s;
  constexpr auto readPause = 50ms;
  constexpr std::size_t bytesPerRead = 2048;  // 40 KiB/s per reader
  constexpr milliseconds probeBound = underAnySanitizer ? 300ms : 100ms;
  const rlim_t limit = fault::raiseOwnFileLimit();
  if (limit < readers + 500) GTEST_SKIP() << "descriptor limit " << limit << " is below " << readers + 500;
  const std::size_t hardLimitPages = fault::tcpMemoryHardLimitPages();
  const std::optional<std::size_t> pagesBefore = fault::tcpMemoryPages();
  ASSERT_TRUE(pagesBefore && hardLimitPages > 0) << "no TCP figures in /proc";

  const std::string req = request("GET", "/download", cookie(token));
  std::vector<int> fds;
  fds.reserve(readers);
  for (std::size_t i = 0; i < readers; ++i) {
    const int fd = fault::rawConnect(svc->port);
    if (fd < 0) break;
    fds.push_back(fd);
    if (fault::sendBounded(fd, req, steadyClock::now() + promptWait) < req.size()) break;
  }
  EXPECT_EQ(fds.size(), readers);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> read{0};
  std::thread slow([&] {
    std::vector<char> in(bytesPerRead);
    for (int round = 0; round < 10'000 && !done.load(); ++round) {
      for (int fd : fds) {
        const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        if (n > 0) read += static_cast<std::uint64_t>(n);
      }
      std::this_thread::sleep_for(readPause);
    }
  });

  std::size_t peakPages = *pagesBefore, wrong = 0;
  std::vector<milliseconds> probes;
  const auto until = steadyClock::now() + readingFor;
  for (int i = 0; i < 1'000 && steadyClock::now() < until; ++i) {
    const auto asked = steadyClock::now();
    if (!isStatusReply(svc->exchange(statusRequest(token)))) ++wrong;
    probes.push_back(std::chrono::duration_cast<milliseconds>(steadyClock::now() - asked));
    peakPages = std::max(peakPages, fault::tcpMemoryPages().value_or(0));
    std::this_thread::sleep_for(100ms);
  }
  std::sort(probes.begin(), probes.end());
  const milliseconds slowest = probes.empty() ? 0ms : probes.back();
  // A busy machine delays a probe now and then: the bound is on the p90.
  const milliseconds p90 = probes.empty() ? 0ms : probes[probes.size() * 9 / 10];
  done = true;
  slow.join();
  for (int fd : fds) {
    fault::resetOnClose(fd);
    ::close(fd);
  }

  // Other programs' sockets count as well: only what came on top of them is this check's.
  const std::size_t addedPages = peakPages - std::min(peakPages, *pagesBefore);
  EXPECT_LT(addedPages, hardLimitPages / 4);
  EXPECT_GT(probes.size(), 10u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LT(p90, probeBound);
  EXPECT_GT(read.load(), 0u);
  EXPECT_EQ(fault::settleFds(pid(), baseFds, downloadWindow + fdSettleWait), baseFds);
  figure("slow downloads", std::to_string(fds.size()) + " readers of 40 KiB/s: kernel TCP memory " +
                               std::to_string(*pagesBefore) + " -> peak " + std::to_string(peakPages) +
                               " pages (hard limit " + std::to_string(hardLimitPages) + ", " +
                               std::to_string(addedPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024 /
                                              std::max<std::size_t>(fds.size(), 1)) +
                               " KiB per reader); " + std::to_string(probes.size()) + " probes, p90 " +
                               std::to_string(p90.count()) + " ms, slowest " + std::to_string(slowest.count()) + " ms");
}

// ---------------------------------------------------------------------------------------------------------------
// Memory against body size

TEST_F(faultService, HugeUploadsAndParallelDownloadsKeepMemoryFlat) {
  constexpr std::uint64_t oversizedBytes = 600u * mebibyte;
  const std::string c = cookie(token);
  std::string sizeLine = "100000\r\n";  // one MiB
  const struct {
    const char* name;
    std::string head;
    std::string block;
  } uploads[] = {
      {"content-length upload of 600 MiB",
       request("POST", "/upload", c + "Content-Length: " + std::to_string(oversizedBytes) + "\r\n"),
       std::string(mebibyte, 'u')},
      {"chunked upload of 600 MiB", request("POST", "/upload", c + "Transfer-Encoding: chunked\r\n", "", false),
       sizeLine + std::string(mebibyte, 'u') + "\r\n"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    const std::size_t before = rss();
    connection conn(svc->port);
    ASSERT_TRUE(conn.ok());
    const auto deadline = steadyClock::now() + 90s;
    std::string reply;
    std::uint64_t pushed = 0;
    {
      fault::bodyPusher pusher(conn.fd(), u.head, u.block, oversizedBytes / mebibyte, deadline);
      reply = withoutDate(conn.readReply(false, 90s));
      EXPECT_TRUE(conn.closesWithin(promptWait));
      pusher.stop();
      pushed = pusher.pushedBlocks();
    }
    conn.close();
    EXPECT_EQ(reply, uploadReply(uploadLimitBytes, "Connection: close\r\n"));
    EXPECT_GE(pushed * mebibyte, uploadLimitBytes);
    const std::size_t after = rss();
    if (memoryIsBounded) {
      EXPECT_LE(after, before + flatMarginKiB);
    }
    std::string answer = reply.substr(std::min(reply.find('{'), reply.size()));
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    figure("memory", std::string(u.name) + ": answered " + answer + ", VmRSS " + mib(before) + " -> " + mib(after) +
                         " (" + std::to_string(pushed) + " MiB pushed)");
  }

  // Three downloads at once, each read to its last chunk.
  const std::size_t before = rss();
  std::array<std::optional<fault::downloadRead>, 3> reads;
  std::atomic<int> readsDone{0};  // the poll below reads this, never the results the readers are writing
  std::vector<std::thread> readers;
  for (auto& r : reads) {
    readers.emplace_back([&r, &c, &readsDone, port = svc->port] {
      int fd = fault::rawConnect(port);
      if (fd >= 0) {
        r = fault::readDownload(fd, c, 0, steadyClock::now() + downloadWindow + 30s, downloadBlockBytes);
        ::close(fd);
      }
      readsDone.fetch_add(1, std::memory_order_release);
    });
  }
  std::size_t peak = before;
  for (int i = 0; i < 400; ++i) {
    if (readsDone.load(std::memory_order_acquire) == static_cast<int>(reads.size())) break;
    peak = std::max(peak, rss());
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : readers) t.join();
  std::uint64_t total = 0;
  for (auto& r : reads) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->head, downloadHead);
    EXPECT_EQ(r->body.fault(), "");
    EXPECT_TRUE(r->body.ended());
    total += r->body.dataBytes();
  }
  const std::size_t after = rss();
  if (memoryIsBounded) {
    EXPECT_LE(after, before + flatMarginKiB);
    EXPECT_LE(peak, before + flatMarginKiB);
  }
  EXPECT_EQ(fault::settleFds(pid(), baseFds, fdSettleWait), baseFds);
  figure("memory", "3 parallel downloads read fully (" + std::to_string(total / mebibyte) + " MiB in all): VmRSS " +
                       mib(before) + " -> peak " + mib(peak) + " -> " + mib(after));
}

TEST_F(faultService, ClientThatSendsItsWholeBodyBeforeReadingGetsItsReply) {
  // As wget, urllib or ab do: the whole oversized upload goes out first, and only then is the reply read. The
  // service answers at the limit and must not reset the connection while the rest still arrives.
  constexpr std::uint64_t oversizedBytes = 600u * mebibyte;
  const std::string c = cookie(token);
  const struct {
    const char* name;
    std::string head;
    std::string block;
  } uploads[] = {
      {"content length", request("POST", "/upload", c + "Content-Length: " + std::to_string(oversizedBytes) + "\r\n"),
       std::string(mebibyte, 'u')},
      {"chunked", request("POST", "/upload", c + "Transfer-Encoding: chunked\r\n", "", false),
       "100000\r\n" + std::string(mebibyte, 'u') + "\r\n"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    connection conn(svc->port);
    ASSERT_TRUE(conn.ok());
    const auto deadline = steadyClock::now() + 90s;
    ASSERT_EQ(fault::sendBounded(conn.fd(), u.head, deadline), u.head.size());
    std::uint64_t sent = 0;
    for (std::uint64_t i = 0; i < oversizedBytes / mebibyte; ++i) {
      if (fault::sendBounded(conn.fd(), u.block, deadline) < u.block.size()) break;
      sent += mebibyte;
    }
    EXPECT_EQ(sent, oversizedBytes) << "the service refused the body before its end";
    EXPECT_EQ(withoutDate(conn.readReply()), uploadReply(uploadLimitBytes, "Connection: close\r\n"));
    EXPECT_TRUE(conn.closesWithin(promptWait));
  }
  EXPECT_EQ(fault::settleFds(pid(), baseFds, fdSettleWait), baseFds);
}

TEST_F(faultService, LoginBodiesOfTenMebibytesKeepMemoryFlat) {
  // A login needs two fields, never the body: two 10 MiB bodies at once, of tiny pairs or of a long JSON member,
  // leave the service's memory where it was, and the fields at their very end still log in.
  constexpr std::size_t bodyBytes = 10 * mebibyte;
  const std::string credentials = "username=admin&password=secret";
  std::string form;
  while (form.size() + 2 + 1 + credentials.size() <= bodyBytes) form += "a&";
  form += "&" + credentials;
  std::string json = R"({"x":[)";
  while (json.size() + 2 + 48 <= bodyBytes) json += "0,";
  json += R"(0],"username":"admin","password":"secret"})";
  const struct {
    const char* name;
    std::string contentType, body;
    std::string reply;  // with the token masked
  } logins[] = {
      {"form of tiny pairs", "application/x-www-form-urlencoded", form, formLoginReply},
      {"JSON with a long member", "application/json", json,
       jsonReply("{\"ok\":true}\n", "Set-Cookie: lkg_session=T; Path=/; HttpOnly; SameSite=Lax\r\n")},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.name);
    ASSERT_LE(l.body.size(), bodyBytes);
    const std::size_t before = rss();
    const std::string req = request("POST", "/api/login", "Content-Type: " + l.contentType + "\r\n", l.body);
    std::array<std::string, 2> replies;
    std::atomic<int> answered{0};  // the poll below reads this, never the replies the clients are writing
    std::vector<std::thread> clients;
    for (std::string& reply : replies) {
      clients.emplace_back([&reply, &req, &answered, port = svc->port] {
        connection conn(port);
        if (conn.ok() && conn.send(req)) reply = conn.readReply(false, 30s);
        answered.fetch_add(1, std::memory_order_release);
      });
    }
    std::size_t peak = before;
    for (int i = 0; i < 3000 && answered.load(std::memory_order_acquire) < 2; ++i) {
      peak = std::max(peak, rss());
      std::this_thread::sleep_for(10ms);
    }
    for (auto& t : clients) t.join();
    for (const std::string& reply : replies) EXPECT_EQ(withoutToken(withoutDate(reply)), l.reply);
    if (memoryIsBounded) {
      EXPECT_LE(peak, before + flatMarginKiB);
    }
    figure("memory", std::string(l.name) + ", 2 logins of " + mib(l.body.size() / kibibyte) + " at once: VmRSS " +
                         mib(before) + " -> peak " + mib(peak));
  }
}

TEST_F(faultService, HeadsOfTinyLinesHeldOpenKeepMemoryNearTheirSize) {
  // Three uploads whose heads are a mebibyte of 4-byte header lines each, their bodies held back: what the service
  // holds for them meanwhile must stay within a small multiple of the bytes they sent.
  constexpr int held = 3;
  constexpr std::size_t mostPerHeadKiB = 4 * 1024;
  std::string head = request("POST", "/upload", cookie(token) + "Content-Length: 5\r\n");
  head.resize(head.size() - 2);  // the blank line goes after the filler
  while (head.size() + 4 + 2 <= mebibyte) head += "a:\r\n";
  head += "\r\n";
  const std::size_t before = rss();
  std::vector<std::unique_ptr<connection>> conns;
  for (int i = 0; i < held; ++i) {
    conns.push_back(std::make_unique<connection>(svc->port));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->send(head));
  }
  // Nothing tells from outside when a head has been taken in: the peak over a while is what counts.
  std::size_t peak = before;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, rss());
  }
  for (auto& conn : conns) {
    ASSERT_TRUE(conn->send("hello"));
    EXPECT_EQ(withoutDate(conn->readReply()), uploadReply(5));
  }
  if (memoryIsBounded) {
    EXPECT_LE(peak, before + held * mostPerHeadKiB);
  }
  figure("memory", std::to_string(held) + " held heads of " + std::to_string(head.size() / kibibyte) +
                       " KiB in 4-byte lines: VmRSS " + mib(before) + " -> peak " + mib(peak));
}

// ---------------------------------------------------------------------------------------------------------------
// Mixed soak

// One soak client: its own keep-alive connection and session; every reply checked against what it must be.
class soakClient {
 public:
  soakClient(service& s, std::atomic<std::uint64_t>& done, std::atomic<std::uint64_t>& wrong,
             std::vector<std::string>& faults, std::mutex& faultsMu)
      : svc_(s), done_(done), wrong_(wrong), faults_(faults), faultsMu_(faultsMu) {}

  // One round of the mix; `round` varies the parts that alternate.
  void round(std::uint64_t round) {
    connection conn(svc_.port);
    if (!conn.ok()) return note("no connection");
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    std::string reply = ask(conn, request("POST", "/api/login", form, "username=admin&password=secret"));
    const std::string token = tokenOf(reply);
    check("login", withoutToken(reply) == formLoginReply && !token.empty(), reply);
    if (token.empty()) return;
    const std::string c = cookie(token);
    if (round % 4 == 0) {
      reply = ask(conn, request("POST", "/api/login", form, "username=admin&password=wrong"));
      check("wrong login", reply == unauthorizedReply, reply);
    }
    reply = ask(conn, request("GET", "/api/status", c));
    check("status", isStatusReply(reply), reply);
    reply = ask(conn, request("GET", "/api/config", c));
    check("config", reply == jsonReply(configBody(svc_.port)), reply);
    reply = ask(conn, request("POST", "/api/wan/start", c));
    check("wan start", reply == jsonReply(wanBody), reply);
    reply = ask(conn, request("GET", "/api/wan/result", c));
    check("wan result", reply == jsonReply(wanBody), reply);
    reply = ask(conn, request("POST", "/api/wan/stop", c));
    check("wan stop", reply == jsonReply(stoppedBody), reply);
    // Other clients store LAN records too: the result is one of the two, never idle after a start.
    const std::string lanServer = jsonReply(lanServerBody(svc_.port));
    const std::string lanClient = jsonReply(lanClientBody);
    reply = ask(conn, request("POST", "/api/lan/server/start", c));
    check("lan server start", reply == lanServer, reply);
    reply = ask(conn, request("GET", "/api/lan/result", c));
    check("lan result", reply == lanServer || reply == lanClient, reply);
    reply = ask(conn, request("POST", "/api/lan/client/start", c));
    check("lan client start", reply == lanClient, reply);
    reply = ask(conn, request("GET", "/api/lan/result", c));
    check("lan result", reply == lanServer || reply == lanClient, reply);
    reply = ask(conn, request("POST", "/api/lan/server/stop", c));
    check("lan server stop", reply == jsonReply(stoppedBody), reply);

    if (round % 2 == 0) {
      reply = ask(conn, request("POST", "/upload", c, std::string(mebibyte, 'u')));
    } else {
      reply = ask(conn, request("POST", "/upload", c + "Transfer-Encoding: chunked\r\n", "", false) + "80000\r\n" +
                            std::string(mebibyte / 2, 'u') + "\r\n80000\r\n" + std::string(mebibyte / 2, 'u') +
                            "\r\n0\r\n\r\n");
    }
    check("upload", reply == uploadReply(mebibyte), reply);

    {
      int fd = fault::rawConnect(svc_.port);
      if (fd < 0) return note("no download connection");
      fault::downloadRead d = fault::readDownload(fd, c, mebibyte, steadyClock::now() + promptWait, downloadBlockBytes);
      if (round % 2 == 1) fault::resetOnClose(fd);
      ::close(fd);
      ++done_;
      check("download",
            d.head == downloadHead && d.body.fault().empty() && d.body.dataBytes() + 8 * kibibyte >= mebibyte,
            d.head + d.body.fault());
    }

    reply = ask(conn, request("POST", "/api/logout", c));
    check("logout", reply == logoutReply, reply);
    reply = ask(conn, request("GET", "/api/status", c));
    check("status after logout", reply == unauthorizedReply, reply);
  }

 private:
  std::string ask(connection& conn, const std::string& bytes) {
    if (!conn.send(bytes)) return "<send failed>";
    ++done_;
    return withoutDate(conn.readReply());
  }
  void check(const char* what, bool ok, const std::string& reply) {
    if (ok) return;
    note(std::string(what) + ": " + reply.substr(0, 300));
  }
  void note(const std::string& fault) {
    ++wrong_;
    std::lock_guard lock(faultsMu_);
    if (faults_.size() < 10) faults_.push_back(fault);
  }

  service& svc_;
  std::atomic<std::uint64_t>& done_;
  std::atomic<std::uint64_t>& wrong_;
  std::vector<std::string>& faults_;
  std::mutex& faultsMu_;
};

TEST_F(faultService, MixedSoakOfSixClientsForAMinute) {
  constexpr int clients = 6;
  constexpr auto soakFor = underThreadSanitizer ? 15s : 60s;
  constexpr auto warmUpFor = 5s;
  constexpr std::size_t soakMarginKiB = 8 * 1024;
  std::atomic<std::uint64_t> done{0}, wrong{0}, rounds{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> faults;
  std::mutex faultsMu;
  const std::size_t rssStart = rss();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      soakClient client(*svc, done, wrong, faults, faultsMu);
      for (std::uint64_t r = static_cast<std::uint64_t>(i); r < 1'000'000 && !stop.load(); ++r) {
        client.round(r);
        ++rounds;
      }
    });
  }
  const auto started = steadyClock::now();
  std::this_thread::sleep_for(warmUpFor);
  const std::size_t rssWarm = rss();
  std::size_t rssPeak = rssWarm;
  for (int i = 0; i < 10'000 && steadyClock::now() - started < soakFor; ++i) {
    std::this_thread::sleep_for(500ms);
    rssPeak = std::max(rssPeak, rss());
  }
  stop = true;
  for (auto& t : threads) t.join();
  const std::size_t fdsEnd = fault::settleFds(pid(), baseFds, fdSettleWait);
  const std::size_t rssEnd = rss();
  const bool alive = !svc->proc.waitExit(0ms).has_value();

  EXPECT_TRUE(alive);
  EXPECT_EQ(wrong.load(), 0u);
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GT(rounds.load(), static_cast<std::uint64_t>(clients));
  EXPECT_EQ(fdsEnd, baseFds);
  if (memoryIsBounded) {
    EXPECT_LE(rssEnd, rssWarm + soakMarginKiB);
  }
  EXPECT_TRUE(answersStatus());
  figure("soak", std::to_string(clients) + " clients for " + std::to_string(soakFor.count()) +
                     " s: " + std::to_string(rounds.load()) + " rounds, " + std::to_string(done.load()) +
                     " requests, " + std::to_string(wrong.load()) + " unexpected; VmRSS start " + mib(rssStart) +
                     ", after warm-up " + mib(rssWarm) + ", peak " + mib(rssPeak) + ", end " + mib(rssEnd) +
                     "; fds start " + std::to_string(baseFds) + ", end " + std::to_string(fdsEnd));
}

// ---------------------------------------------------------------------------------------------------------------
// Hostile framing

TEST_F(faultService, HostileFramingGetsItsDefinedReplyAndHarmsNoLaterRequest) {
  const std::string c = cookie(token);
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: t\r\n" + c;
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\n" + c;
  // A status request whose head is exactly `total` bytes, filled up by one header line.
  auto statusHeadOf = [&](std::size_t total) {
    const std::string start = head + "X-Fill: ";
    return start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
  };
  std::string tinyHeaders = head;
  for (int i = 0; i < 100'000; ++i) tinyHeaders += "a:b\r\n";
  tinyHeaders += "\r\n";
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string bytes;
    std::string reply;  // "" for the status reply on a connection that stays open
  } cases[] = {
      {"two Content-Length values", upload + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bare400()},
      {"a Content-Length list that disagrees", upload + "Content-Length: 3, 4\r\n\r\nabcd", bare400()},
      {"Content-Length with chunked", upload + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bare400()},
      {"chunked with Content-Length", upload + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       bare400()},
      {"chunked on HTTP/1.0", "POST /upload HTTP/1.0\r\n" + c + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bare400()},
      {"chunked twice", upload + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       unsupportedCodingReply},
      {"identity coding", upload + "Transfer-Encoding: identity\r\n\r\n", unsupportedCodingReply},
      {"chunk size of 18 hex digits", upload + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nabc",
       uploadReply(0, "Connection: close\r\n")},
      {"chunk size past 63 bits", upload + "Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\nabc",
       uploadReply(0, "Connection: close\r\n")},
      {"chunk size overflow after data",
       upload + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10000000000000000\r\nabc",
       uploadReply(3, "Connection: close\r\n")},
      {"obs-fold line", head + "X-A: b\r\n c\r\n\r\n", bare400()},
      {"obs-fold with a tab", head + "X-A: b\r\n\tc\r\n\r\n", bare400()},
      {"blank before the first header", "GET /api/status HTTP/1.1\r\n Host: t\r\n" + c + "\r\n", bare400()},
      {"bare CR in a header value", head + "X-A: b\rc\r\n\r\n", bare400("invalid header value")},
      {"bare CR ending a header line", head + "X-A: b\rX-B: c\r\n\r\n", bare400("invalid header value")},
      {"bare CR in the request line", "GET /api/status HTTP/1.1\r\r\nHost: t\r\n" + c + "\r\n", bare400()},
      {"NUL in the request target", "GET /api/\0status HTTP/1.1\r\nHost: t\r\n"s + c + "\r\n", bare400()},
      {"NUL in the method", "G\0T /api/status HTTP/1.1\r\nHost: t\r\n"s + c + "\r\n", bare400()},
      {"NUL in a header value", head + "X-A: a\0b\r\n\r\n"s, bare400("invalid header value")},
      {"NUL in a header name", head + "X-\0A: b\r\n\r\n"s, bare400("invalid header name")},
      {"head of exactly the limit", statusHeadOf(maxHeadBytes), ""},
      {"head one byte over the limit", statusHeadOf(maxHeadBytes + 1), tooLargeReply},
      {"100,000 tiny headers", tinyHeaders, ""},
      {"request line of 2 MiB", "GET /" + std::string(2 * mebibyte, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       tooLargeReply},
      {"negative Content-Length", upload + "Content-Length: -5\r\n\r\nabcde", bare400()},
      {"Content-Length with a plus sign", upload + "Content-Length: +5\r\n\r\nabcde", bare400()},
      {"Content-Length past 63 bits", upload + "Content-Length: 9223372036854775808\r\n\r\n", bare400()},
      {"Content-Length past 64 bits", upload + "Content-Length: 18446744073709551621\r\n\r\n", bare400()},
      {"Content-Length in hex", upload + "Content-Length: 0x5\r\n\r\nabcde", bare400()},
      {"empty Content-Length", upload + "Content-Length: \r\n\r\n", bare400()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    connection conn(svc->port);
    ASSERT_TRUE(conn.ok());
    std::string reply;
    {
      // Sent from its own thread: the service may answer, and stop reading, long before the last byte.
      fault::bodyPusher pusher(conn.fd(), k.bytes, "", 0, steadyClock::now() + 30s);
      reply = conn.readReply(false, 30s);
      if (!k.reply.empty()) {
        EXPECT_TRUE(conn.closesWithin(promptWait)) << "the connection stayed open";
      }
      pusher.stop();
    }
    if (k.reply.empty()) {
      EXPECT_TRUE(isStatusReply(reply)) << reply.substr(0, 300);
      EXPECT_FALSE(conn.closedByServer());
    } else {
      EXPECT_EQ(withoutDate(reply), k.reply);
    }
    conn.close();
    EXPECT_TRUE(answersStatus());
  }
  const std::size_t fdsAfter = fault::settleFds(pid(), baseFds, fdSettleWait);
  EXPECT_EQ(fdsAfter, baseFds);
  figure("hostile framing", std::to_string(std::size(cases)) + " cases; fds " + std::to_string(baseFds) + " -> " +
                                std::to_string(fdsAfter));
}

}  // namespace
}  // namespace linkgauge::tests
