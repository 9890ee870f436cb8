#include "measure/figures/windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace linkgauge::measure {
namespace {

// Two streams at 1,000,000 and 2,000,000 bytes a second, read every 0.1 s for 10 s; stream b moves from 0.5 s,
// stream a ends at 9.0 s. Each reading takes 0.2 ms unless `slow` says which take 5 ms.
std::vector<phaseSample> ticks(const std::vector<int>& slow = {}) {
  std::vector<phaseSample> out;
  for (int i = 0; i <= 100; ++i) {
    phaseSample s;
    s.fromSec = i * 0.1;
    const bool isSlow = std::find(slow.begin(), slow.end(), i) != slow.end();
    s.toSec = s.fromSec + (isSlow ? 0.005 : 0.0002);
    s.bytes = {static_cast<std::uint64_t>(s.fromSec * 1e6),
               static_cast<std::uint64_t>(std::max(0.0, s.fromSec - 0.5) * 2e6)};
    s.active = {s.fromSec < 9.0 - 1e-9, s.fromSec >= 0.6 - 1e-9};
    out.push_back(s);
  }
  return out;
}

TEST(ratesOf, theWindowRunsBetweenTicksAtWhichEveryStreamMoved) {
  const auto samples = ticks();
  const auto whole = commonWindow(samples);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(samples[whole->from].fromSec, 0.6, 1e-9);
  EXPECT_NEAR(samples[whole->to].fromSec, 8.9, 1e-9);
  const auto r = ratesOf(samples);
  ASSERT_TRUE(r);
  // The steady window starts 2 s into the common one; each rate is a little under the stream's, since the
  // window runs from its first tick's first clock reading to its last tick's last one.
  EXPECT_NEAR(r->windowStartSec, 2.6, 1e-9);
  EXPECT_NEAR(r->windowSec, 6.3002, 1e-9);
  ASSERT_EQ(r->streamMbps.size(), 2u);
  EXPECT_LT(r->streamMbps[0], 8.0);
  EXPECT_NEAR(r->streamMbps[0], 8.0, 0.001);
  EXPECT_LT(r->streamMbps[1], 16.0);
  EXPECT_NEAR(r->streamMbps[1], 16.0, 0.002);
  EXPECT_NEAR(r->wholeWindowSec, 8.3002, 1e-9);
}

TEST(ratesOf, slowReadingsAreEdgesOnlyWhenNoQuickOneIsThereAndNeverReadOver) {
  // The ticks where the steady window would start and end were read slowly: the window moves to quick ones.
  const auto samples = ticks({26, 89});
  const auto r = ratesOf(samples);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->windowStartSec, 2.7, 1e-9);
  EXPECT_NEAR(r->windowSec, 8.8002 - 2.7, 1e-9);
  // A tick around which packets came out of order is passed over the same way.
  auto holes = ticks();
  holes[26].clean = false;
  const auto clean = ratesOf(holes);
  ASSERT_TRUE(clean);
  EXPECT_NEAR(clean->windowStartSec, 2.7, 1e-9);
  // A starved CPU left stream a's bytes uncounted from 2.5 to 2.9 s, then counted them at once: the window starts
  // with the catch-up, not in the gap before it.
  auto starved = ticks();
  for (int i = 25; i <= 29; ++i) starved[static_cast<std::size_t>(i)].bytes[0] = 2'500'000;
  const auto caughtUp = ratesOf(starved);
  ASSERT_TRUE(caughtUp);
  EXPECT_NEAR(caughtUp->windowStartSec, 3.0, 1e-9);
  EXPECT_LT(caughtUp->streamMbps[0], 8.0);
  // A 3 s window, whose first tenth is 0.2 s: a backlog from 0.95 s to 1.3 s covers all of it, so the window
  // starts at the first tick after the catch-up instead.
  std::vector<phaseSample> shortWindow;
  for (int i = 0; i <= 60; ++i) {
    phaseSample s;
    s.fromSec = i * 0.05;
    s.toSec = s.fromSec + 0.0002;
    const double a = (s.fromSec > 0.95 + 1e-9 && s.fromSec < 1.35 - 1e-9) ? 0.95 : s.fromSec;
    s.bytes = {static_cast<std::uint64_t>(a * 1e6), static_cast<std::uint64_t>(s.fromSec * 1e6)};
    s.active = {true, true};
    shortWindow.push_back(s);
  }
  const auto late = ratesOf(shortWindow);
  ASSERT_TRUE(late);
  EXPECT_NEAR(late->windowStartSec, 1.35, 1e-9);
  EXPECT_LT(late->streamMbps[0], 8.0);
  // A long lossy path: every 0.3 s a hole holds stream b's count for 0.1 s, then the retransmission fills it and the
  // count catches up. The window still starts near the grace, at a tick with no hole open, and reads no more than
  // was carried.
  auto lossy = ticks();
  for (auto& s : lossy) {
    const double intoCycle = std::fmod(s.fromSec + 1e-9, 0.3);
    if (s.fromSec > 0.6 && intoCycle < 0.1)
      s.bytes[1] = static_cast<std::uint64_t>((s.fromSec - intoCycle - 0.5) * 2e6);
  }
  const auto holes2 = ratesOf(lossy);
  ASSERT_TRUE(holes2);
  EXPECT_GE(holes2->windowStartSec, 2.6 - 1e-9);
  EXPECT_LE(holes2->windowStartSec, 3.3);
  EXPECT_LE(holes2->streamMbps[1], 16.0);
  EXPECT_GT(holes2->streamMbps[1], 15.5);
  // Every tick slow: they serve, and the rates still do not exceed the streams'.
  std::vector<int> all;
  for (int i = 0; i <= 100; ++i) all.push_back(i);
  const auto slow = ratesOf(ticks(all));
  ASSERT_TRUE(slow);
  EXPECT_LT(slow->streamMbps[0], 8.0);
  EXPECT_LT(slow->streamMbps[1], 16.0);
}

TEST(commonWindow, aLossyPathsFewCleanTicksDoNotShrinkIt) {
  // Packets out of order around every tick after the first second, as on a path with a long round trip: the window
  // keeps its whole span rather than the second where ticks were clean.
  auto lossy = ticks();
  for (std::size_t i = 10; i < lossy.size(); ++i) lossy[i].clean = false;
  const auto w = commonWindow(lossy);
  ASSERT_TRUE(w);
  EXPECT_NEAR(lossy[w->from].fromSec, 0.6, 1e-9);
  EXPECT_NEAR(lossy[w->to].fromSec, 8.9, 1e-9);
  const auto r = ratesOf(lossy);
  ASSERT_TRUE(r);
  EXPECT_GT(r->windowSec, 6.0);
}

TEST(ratesOf, anUploadCountsFromTheMostItsStartCouldHaveBeen) {
  auto samples = ticks();
  // A send in progress at the steady window's start: the count lay between the two readings.
  for (auto& s : samples) s.bytesAtMost = s.bytes;
  samples[26].bytesAtMost[0] += 100'000;
  const auto r = ratesOf(samples);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->streamMbps[0], (8.9e6 - 2.7e6) * 8 / 6.3002 / 1e6, 0.001);
}

TEST(ratesOf, noneWhenTheStreamsNeverMovedTogether) {
  std::vector<phaseSample> apart(3);
  for (std::size_t i = 0; i < apart.size(); ++i) {
    apart[i].fromSec = apart[i].toSec = static_cast<double>(i);
    apart[i].bytes = {i * 10, i * 10};
    apart[i].active = {i == 0, i > 0};
  }
  EXPECT_FALSE(ratesOf(apart));
  EXPECT_FALSE(ratesOf(std::vector<phaseSample>{}));
}

// A ramp: stream 1 from the start, 2 from 3 s, 3 from 6 s, each at 1,000,000 bytes a second from its start, read
// every 0.05 s; the ramp ended the load at 10.02 s.
TEST(rampRatesOf, countsEveryStreamOverTheLastIntervalsAndOneThatJoinedFromItsStart) {
  std::vector<phaseSample> samples;
  const double joins[] = {0.0, 3.0, 6.0};
  for (int i = 1; i <= 220; ++i) {
    phaseSample s;
    s.fromSec = i * 0.05;
    s.toSec = s.fromSec + 0.0002;
    for (double join : joins) {
      if (s.fromSec < join) continue;  // not started yet: no count at all
      s.bytes.push_back(static_cast<std::uint64_t>((s.fromSec - join) * 1e6));
      s.active.push_back(true);
    }
    samples.push_back(s);
  }
  const auto r = rampRatesOf(samples, 10.02);
  ASSERT_TRUE(r);
  // The window ends at the last tick by the end (10.00 s) and spans the last four intervals.
  EXPECT_NEAR(r->windowStartSec + r->windowSec, 10.0002, 1e-9);
  EXPECT_NEAR(r->windowStartSec, 6.0, 1e-9);
  ASSERT_EQ(r->streamMbps.size(), 3u);
  for (double mbps : r->streamMbps) EXPECT_NEAR(mbps, 8.0, 0.001);
  EXPECT_NEAR(r->totalMbps, 24.0, 0.002);
  // The whole window from the first tick; stream 3's bytes count from where it joined.
  EXPECT_NEAR(r->wholeWindowSec, 10.0002 - 0.05, 1e-9);
  EXPECT_NEAR(r->wholeWindowMbps, (9.95 + 7.0 + 4.0) * 8 / (10.0002 - 0.05), 0.01);

  // Stream 3 joins inside the window: it counts from nothing there, and the total is still every byte.
  const auto late = rampRatesOf(samples, 8.02);
  ASSERT_TRUE(late);
  EXPECT_NEAR(late->windowStartSec, 4.0, 1e-9);
  EXPECT_NEAR(late->streamMbps[2], 2.0 * 8 / 4.0002, 0.001);
  EXPECT_NEAR(late->totalMbps, (4.0 + 4.0 + 2.0) * 8 / 4.0002, 0.002);

  EXPECT_FALSE(rampRatesOf(samples, 0.0));
  EXPECT_FALSE(rampRatesOf({}, 10.0));
}

TEST(noCommonWindowText, namesEachStreamsActiveSpanAndOneThatNeverGotGoing) {
  // Stream 1 active first, stream 2 only at the last tick, stream 3 never.
  std::vector<phaseSample> apart(3);
  for (std::size_t i = 0; i < apart.size(); ++i) {
    apart[i].fromSec = static_cast<double>(i);
    apart[i].toSec = apart[i].fromSec + 0.25;
    apart[i].bytes = {i, i, 0};
    apart[i].active = {i < 2, i == 2, false};
  }
  EXPECT_FALSE(commonWindow(apart));
  EXPECT_EQ(noCommonWindowText(apart),
            "the streams never ran at the same time (stream 1 active from 0.00 s to 1.25 s, stream 2 active from "
            "2.00 s to 2.25 s, stream 3 never active; 3 ticks sampled up to 2.25 s)");
  EXPECT_EQ(noCommonWindowText({}), "the streams never ran at the same time (no tick was sampled)");
}

}  // namespace
}  // namespace linkgauge::measure
