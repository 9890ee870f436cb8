// The service in-process on loopback, with its clock and random source in the test's hands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/routes.hpp"
#include "state/state.hpp"
#include "tests/support/wire_server.hpp"

namespace linkgauge::service {
namespace {

using http::testing::rawClient;
using http::testing::runningServer;
using http::testing::withoutDate;
using namespace std::chrono_literals;
using state::appState;
using state::monotonicClock;
using state::serverConfig;
using state::startTime;

// Sets only the password; the user name stays at its default, which has to be "admin" for the
// logins below to succeed.
serverConfig configWithPassword() {
  serverConfig cfg;
  cfg.Password = "pw";
  return cfg;
}

// Runs the real routes behind a server on a loopback port. Tests talk to it in raw HTTP bytes and
// reach into state_ only to steer the clock, the random source and the download window, or to
// count sessions.
class service : public ::testing::Test {
 protected:
  service() {
    // Time stands still at base_ until advance() moves offset_, so expiry can be tested to the
    // nanosecond. The offset is atomic because the server reads this clock while the test's thread
    // may change it.
    state_.now = [this] { return base_ + std::chrono::nanoseconds(offset_.load()); };
  }

  void advance(monotonicClock::duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  // Uses a new connection for each request. The requests passed in ask for "Connection: close", so
  // the reply ends where the connection does. The date is masked as "Date: X", which lets tests
  // compare whole replies.
  std::string exchange(const std::string& bytes) {
    rawClient c(server_.port());
    EXPECT_TRUE(c.send(bytes));
    return withoutDate(c.read());
  }

  // Logs in with JSON and returns the session token ("" when the login failed).
  std::string login() {
    const std::string body = "{\"username\":\"admin\",\"password\":\"pw\"}";
    std::string reply =
        exchange("POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::smatch m;
    // 48 hex digits are 24 random bytes. The pattern also pins the cookie's attributes and their
    // order, so a change to either makes login() return "". Being static, it is compiled once and
    // shared by the threads of the concurrent tests.
    static const std::regex cookie("Set-Cookie: lkg_session=([0-9a-f]{48}); Path=/; HttpOnly; SameSite=Lax\r\n");
    return std::regex_search(reply, m, cookie) ? m[1].str() : "";
  }

  std::string get(const std::string& path, const std::string& token) {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: a\r\nCookie: lkg_session=" + token +
                    "\r\nConnection: close\r\n\r\n");
  }

  std::size_t sessionCount() { return state_.sessions.size(); }

  static bool isOK(const std::string& reply) { return reply.starts_with("HTTP/1.1 200 OK\r\n"); }
  static bool isUnauthorized(const std::string& reply) {
    // Checks the body as well as the status: nothing but "unauthorized" may follow the headers.
    return reply.starts_with("HTTP/1.1 401 Unauthorized\r\n") && reply.ends_with("\r\n\r\nunauthorized\n");
  }

  // The order of these members matters. state_ takes its start time from base_, routes_ refers to
  // state_, and server_ refers to routes_; destruction runs the other way, so the server goes
  // first.
  monotonicClock::time_point base_ = monotonicClock::now();
  std::atomic<std::int64_t> offset_{0};
  appState state_{configWithPassword(), startTime{std::chrono::system_clock::now(), base_}};
  http::router routes_ = buildRoutes(state_);
  runningServer server_{routes_};
};

// Expiry is login time plus 12 h and a session lives while now <= expiry. 11 h 59 min and exactly
// 12 h pass, and 12 h plus 1 ns fails. The two accepted requests must not extend the lifetime, or
// the last one would pass too.
TEST_F(service, sessionLivesTwelveHoursToTheTick) {
  std::string token = login();
  ASSERT_EQ(token.size(), 48u);
  advance(11h + 59min);
  EXPECT_TRUE(isOK(get("/api/status", token)));
  advance(1min);  // exactly 12 h after login: still live
  EXPECT_TRUE(isOK(get("/api/status", token)));
  advance(1ns);
  EXPECT_TRUE(isUnauthorized(get("/api/status", token)));
  EXPECT_EQ(sessionCount(), 0u);  // forgotten on the refused request
}

// The index is not behind the guard, so a dead session gets a redirect to the login page here
// instead of a 401. The expired entry must still be removed on the way.
TEST_F(service, expiredSessionAtIndexRedirectsAndIsForgotten) {
  std::string token = login();
  advance(12h + 1min);
  std::string reply = get("/", token);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 302 Found\r\n"));
  EXPECT_NE(reply.find("Location: /login\r\n"), std::string::npos);
  EXPECT_EQ(sessionCount(), 0u);
}

TEST_F(service, uptimeCountsWholeSeconds) {
  std::string token = login();
  EXPECT_NE(get("/api/status", token).find("{\"running\":true,\"uptime_sec\":0,"), std::string::npos);
  advance(2900ms);
  // 2.9 s is reported as 2: the fraction is cut off, not rounded. The comma in the pattern marks
  // the end of the number, so 29 would not match.
  EXPECT_NE(get("/api/status", token).find("{\"running\":true,\"uptime_sec\":2,"), std::string::npos);
}

TEST_F(service, failingRandomSourceCreatesNoSession) {
  // Correct credentials with no random bytes for a token must give a 500, with no cookie and no
  // table entry. The form-encoded body also takes the login's other input format.
  state_.fillRandom = [](std::span<unsigned char>) { return false; };
  std::string reply = exchange(
      "POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Connection: close\r\nContent-Length: 26\r\n\r\nusername=admin&password=pw");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("internal server error\n"));
  EXPECT_EQ(sessionCount(), 0u);
}

TEST_F(service, failedLoginsLeaveTheTableAlone) {
  std::string token = login();
  // In turn: a wrong password of the right length, JSON cut off before its end, a user name that
  // differs only in case, and an empty body. All of them get the same 401.
  const char* bodies[] = {"{\"username\":\"admin\",\"password\":\"px\"}", "{\"username\":\"admin\"",
                          "{\"username\":\"Admin\",\"password\":\"pw\"}", ""};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::string reply = exchange(
        "POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(std::strlen(body)) + "\r\n\r\n" + body);
    EXPECT_TRUE(isUnauthorized(reply));
    EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos);
  }
  EXPECT_EQ(sessionCount(), 1u);
  EXPECT_TRUE(isOK(get("/api/status", token)));
}

TEST_F(service, loginsSweepExpiredSessionsAndNeverLiveOnes) {
  // Sessions nobody presents again: 100 that will expire, and one that is still live when the sweep comes.
  std::vector<std::string> old;
  // The clock does not move during this loop, so all 100 sessions share one expiry. The table
  // stays below 128 entries, so no sweep runs yet.
  for (int i = 0; i < 100; ++i) old.push_back(login());
  advance(6h);
  const std::string live = login();
  advance(6h + 1ns);  // the first 100 are now expired, the live one has 6 h left
  std::vector<std::string> fresh;
  // The table starts at 101 entries and reaches 128 after 27 of these logins. The 28th sweeps
  // before it inserts: 100 expired entries go, 28 stay, and the remaining 13 insertions make 41.
  for (int i = 0; i < 40; ++i) fresh.push_back(login());
  // The table doubled past its sweep size (128) on the way: the expired entries are gone, the others all stay.
  EXPECT_EQ(sessionCount(), 41u);
  EXPECT_TRUE(isOK(get("/api/status", live)));
  for (const std::string& token : fresh) EXPECT_TRUE(isOK(get("/api/status", token)));
  EXPECT_TRUE(isUnauthorized(get("/api/status", old.front())));
}

// Compares the logout reply byte for byte, including the empty cookie with Max-Age=0 that makes
// the browser drop its own. The second session must survive the first one's removal.
TEST_F(service, logoutEndsOnlyItsOwnSession) {
  std::string first = login();
  std::string second = login();
  ASSERT_NE(first, second);
  std::string reply = exchange("POST /api/logout HTTP/1.1\r\nHost: a\r\nCookie: lkg_session=" + first +
                               "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nSet-Cookie: lkg_session=; Path=/; "
            "Max-Age=0\r\nDate: X\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"ok\":true}\n");
  EXPECT_TRUE(isUnauthorized(get("/api/status", first)));
  EXPECT_TRUE(isOK(get("/api/status", second)));
}

TEST_F(service, downloadStreamsWholeZeroChunksUntilTheWindowEnds) {
  // A short window keeps the test quick. It is measured on the state's clock, so under the
  // fixture's standing clock it would never run out.
  state_.downloadFor = 20ms;
  std::string token = login();
  // The download reads the clock the test controls: let it run on real time for this test.
  state_.now = [] { return monotonicClock::now(); };
  rawClient c(server_.port());
  c.send("GET /download HTTP/1.1\r\nHost: a\r\nConnection: close\r\nCookie: lkg_session=" + token + "\r\n\r\n");
  std::string reply = withoutDate(c.read(SIZE_MAX, 2s));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: X\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(reply.starts_with(head));
  std::string_view body(reply);
  body.remove_prefix(head.size());
  // One whole chunk as it looks on the wire: 8000 in hex is 32768, followed by that many zero
  // bytes and a line end.
  const std::string frame = "8000\r\n" + std::string(32768, '\0') + "\r\n";
  std::size_t chunks = 0;
  // Strips whole frames only. A short or non-zero chunk stops the loop early and is left in
  // `body`, where the comparison with the final empty chunk then fails.
  while (body.starts_with(frame)) {
    body.remove_prefix(frame.size());
    ++chunks;
  }
  EXPECT_EQ(body, "0\r\n\r\n");
  EXPECT_GT(chunks, 0u);
}

// Only the data inside the chunk framing counts, so "4\r\nabcd\r\n" adds 4 bytes. A GET without a
// body is answered too, with a count of 0.
TEST_F(service, uploadCountsUpToItsLimit) {
  std::string token = login();
  std::string reply = exchange("POST /upload HTTP/1.1\r\nHost: a\r\nCookie: lkg_session=" + token +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"received_bytes\":4}\n"));
  reply = get("/upload", token);
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"received_bytes\":0}\n"));
}

// Four clients each make 25 rounds of login, guarded request, logout and refused request, so
// logins and removals overlap on the one session table. Each round removes its own session, which
// is why the table ends empty.
TEST_F(service, ConcurrentLoginsLogoutsAndGuardedRequests) {
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string token = login();
        if (token.empty() || !isOK(get("/api/status", token))) ++unexpected;
        exchange("GET /api/logout HTTP/1.1\r\nHost: a\r\nCookie: lkg_session=" + token +
                 "\r\nConnection: close\r\n\r\n");
        // The token was accepted a moment ago and may be remembered as live by a server thread.
        // Logout has to make that memory stale, or this request would still get through.
        if (!isUnauthorized(get("/api/config", token))) ++unexpected;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(sessionCount(), 0u);
}

TEST_F(service, ConcurrentResultReadsWhileStartsReplaceTheSlot) {
  std::string token = login();
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Odd threads read the LAN result while even threads alternate between starting the client
        // and the server, each start putting a new record in the slot.
        const char* path = t % 2 ? "/api/lan/result" : (i % 2 ? "/api/lan/server/start" : "/api/lan/client/start");
        std::string reply = get(path, token);
        // A reply must end as one of the two complete start records or as the idle one seen before
        // any start. A mixture of two records would match none of them.
        bool whole = reply.ends_with(
                         "\"status\":\"prototype\",\"throughput_mbps\":null,\"warnings\":[\"prototype "
                         "daemon: LAN client engine is not implemented yet\"]}\n") ||
                     reply.ends_with(
                         "\"status\":\"prototype\",\"warnings\":[\"prototype daemon: LAN server test loop "
                         "is not implemented yet\"]}\n") ||
                     reply.ends_with("{\"status\":\"idle\"}\n");
        if (!whole) ++unexpected;
      }
    });
  }
  // The threads hold references to the test's locals, so they are joined before the count is read
  // and those locals go away.
  for (auto& c : clients) c.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace linkgauge::service
