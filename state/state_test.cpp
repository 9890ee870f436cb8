// The session table and the result slots on their own: no socket, the clock in the test's hands.
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace linkgauge::state {
namespace {

using namespace std::chrono_literals;

const monotonicClock::time_point t0 = monotonicClock::now();

TEST(sessionTable, aSessionLivesUntilItsExpiryInclusiveThenIsForgotten) {
  std::mutex mu;
  sessionTable table(mu);
  table.create("tok", t0);
  EXPECT_TRUE(table.live("tok", t0 + 11h + 59min));
  EXPECT_TRUE(table.live("tok", t0 + sessionLifetime));  // equal to the expiry still counts
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.live("tok", t0 + sessionLifetime + 1ns));
  EXPECT_EQ(table.size(), 0u);  // removed on the refused lookup
  EXPECT_FALSE(table.live("tok", t0));
}

TEST(sessionTable, unknownTokensAreRefusedAndEndingAnyTokenIsHarmless) {
  std::mutex mu;
  sessionTable table(mu);
  table.create("a", t0);
  table.create("b", t0);
  EXPECT_FALSE(table.live("", t0));
  EXPECT_FALSE(table.live("c", t0));
  EXPECT_FALSE(table.live("a ", t0));
  table.end("c");
  table.end("a");
  table.end("a");
  EXPECT_FALSE(table.live("a", t0));
  EXPECT_TRUE(table.live("b", t0));  // ending one session leaves the other
  EXPECT_EQ(table.size(), 1u);
}

TEST(sessionTable, creatingATokenAgainTakesTheNewExpiry) {
  std::mutex mu;
  sessionTable table(mu);
  table.create("tok", t0);
  table.create("tok", t0 + 1h);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.live("tok", t0 + sessionLifetime + 30min));
}

TEST(sessionTable, sweepsExpiredEntriesOnceTheTableDoublesAndNeverLiveOnes) {
  std::mutex mu;
  sessionTable table(mu);
  const std::size_t sweepAt = 2 * minSessionsBeforeSweep;
  // Entries nobody presents again: all but the last will have expired when the table reaches its sweep size.
  for (std::size_t i = 0; i + 1 < sweepAt; ++i) table.create("old" + std::to_string(i), t0);
  table.create("live", t0 + 6h);
  EXPECT_EQ(table.size(), sweepAt);  // no sweep below the size
  const auto later = t0 + sessionLifetime + 1ns;
  table.create("fresh", later);  // the table is at twice its size after the last sweep: this one sweeps first
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.live("live", later));
  EXPECT_TRUE(table.live("fresh", later));
  // No sweep again until the table has doubled from what the last one left (and holds twice the minimum): the
  // expired "x" stays for now.
  table.create("x", t0);
  table.create("y", later);
  EXPECT_EQ(table.size(), 4u);
}

// A thread that found a token live finds it so without the lock afterwards; what other threads end or replace
// still counts at once.
TEST(sessionTable, aTokenFoundLiveGoesWhenAnotherThreadEndsIt) {
  std::mutex mu;
  sessionTable table(mu);
  table.create("tok", t0);
  table.create("other", t0);
  EXPECT_TRUE(table.live("tok", t0));
  std::thread([&] { table.end("other"); }).join();
  EXPECT_TRUE(table.live("tok", t0));
  EXPECT_FALSE(table.live("other", t0));
  std::thread([&] { table.end("tok"); }).join();
  EXPECT_FALSE(table.live("tok", t0));
  std::thread([&] { table.create("tok", t0 - 1h); }).join();  // an earlier expiry than the one found before
  EXPECT_TRUE(table.live("tok", t0));
  std::thread([&] { table.create("tok", t0 - 2h); }).join();
  EXPECT_FALSE(table.live("tok", t0 + sessionLifetime - 1h));
}

TEST(sessionTable, ConcurrentCreatesLookupsAndEnds) {
  std::mutex mu;
  sessionTable table(mu);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string token = std::to_string(t) + ":" + std::to_string(i);
        table.create(token, t0);
        if (!table.live(token, t0)) ++unexpected;
        table.end(token);
        if (table.live(token, t0)) ++unexpected;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(table.size(), 0u);
}

resultRecord record(const char* status) {
  auto rec = std::make_shared<jsonout::document>();
  rec->set("status", status);
  return rec;
}

TEST(resultSlot, loadGivesTheLastStoredRecordAndAReplacedOneLivesWhileHeld) {
  std::mutex mu;
  resultSlot slot(mu, record("idle"));
  const resultRecord first = slot.load();
  EXPECT_EQ(jsonout::render(*first), "{\"status\":\"idle\"}\n");
  slot.store(record("a"));
  EXPECT_EQ(jsonout::render(*slot.load()), "{\"status\":\"a\"}\n");
  EXPECT_EQ(jsonout::render(*first), "{\"status\":\"idle\"}\n");  // still whole for the reply that holds it
  EXPECT_EQ(first.use_count(), 1);                                // the slot let it go
}

TEST(appState, startsIdleWithNoSessionsAndTheSlotsApart) {
  appState st(serverConfig{}, startTime{std::chrono::system_clock::now(), t0});
  EXPECT_EQ(jsonout::render(*st.lastWAN.load()), "{\"status\":\"idle\"}\n");
  EXPECT_EQ(jsonout::render(*st.lastLAN.load()), "{\"status\":\"idle\"}\n");
  EXPECT_EQ(st.sessions.size(), 0u);
  st.lastLAN.store(record("lan"));
  EXPECT_EQ(jsonout::render(*st.lastWAN.load()), "{\"status\":\"idle\"}\n");
}

TEST(resultSlot, ConcurrentStoresAndLoadsSeeWholeRecords) {
  std::mutex mu;
  resultSlot slot(mu, record("idle"));
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2) {
          slot.store(record(i % 2 ? "a" : "b"));
        } else {
          const std::string text = jsonout::render(*slot.load());
          if (text != "{\"status\":\"idle\"}\n" && text != "{\"status\":\"a\"}\n" && text != "{\"status\":\"b\"}\n") {
            ++unexpected;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace linkgauge::state
