/*
 * Checks the statistics on small sets whose results can be worked out by hand: quantiles,
 * responsiveness, the common window, interpolation and unit conversion. Exact comparison is used
 * for most values, and a small tolerance for rates that pass through interpolation.
 */
#include "measure/stats.hpp"

#include <gtest/gtest.h>

namespace linkgauge::measure {
namespace {

// A single sample has to serve as minimum, median and 90th percentile alike. No samples give no
// summary rather than zeros.
TEST(summarizeLatencies, percentilesOfOddEvenAndSingleSets) {
  auto one = summarizeLatencies({42});
  ASSERT_TRUE(one);
  EXPECT_DOUBLE_EQ(one->minUs, 42);
  EXPECT_DOUBLE_EQ(one->medianUs, 42);
  EXPECT_DOUBLE_EQ(one->p90Us, 42);

  // Unsorted on purpose: 1..20 shuffled.
  auto twenty = summarizeLatencies({20, 3, 17, 1, 8, 12, 5, 19, 2, 14, 6, 11, 9, 16, 4, 18, 7, 13, 10, 15});
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->count, 20u);
  EXPECT_DOUBLE_EQ(twenty->minUs, 1);
  EXPECT_DOUBLE_EQ(twenty->medianUs, 10.5);  // mean of the 10th and 11th
  EXPECT_DOUBLE_EQ(twenty->p90Us, 18.1);     // rank 17.1 between 18 and 19

  auto three = summarizeLatencies({300, 100, 200});
  ASSERT_TRUE(three);
  EXPECT_DOUBLE_EQ(three->medianUs, 200);
  EXPECT_DOUBLE_EQ(three->p90Us, 280);

  EXPECT_FALSE(summarizeLatencies({}));
}

TEST(roundTripsPerMinute, sixtyThousandOverTheMedianInMilliseconds) {
  EXPECT_EQ(roundTripsPerMinute(1000), 60'000);  // 1 ms
  // 60,000,000 microseconds a minute / 80 = 750,000.
  EXPECT_EQ(roundTripsPerMinute(80), 750'000);
  EXPECT_EQ(roundTripsPerMinute(250'000), 240);
  EXPECT_EQ(roundTripsPerMinute(0), 0);
}

TEST(commonWindow, startsAtTheLastFirstByteAndEndsAtTheFirstEnd) {
  // Stream a: 0.0..10.0 s at 1,000,000 bytes/s; stream b: 0.5..10.2 s at 2,000,000 bytes/s.
  std::vector<streamProgress> streams(2);
  for (int i = 0; i <= 100; ++i) {
    const double t = i * 0.1;
    // Adding 0.5 rounds to the nearest byte; the cast alone would cut a product just under a whole
    // number down by one.
    streams[0].samples.push_back({t, static_cast<std::uint64_t>(t * 1e6 + 0.5)});
  }
  // From 1.0 s to 10.2 s are 9.2 s at 2,000,000 bytes/s, so 18,400,000 bytes come on top of the
  // first million. At 10.0 s the interpolated count is 19,000,000, and over the 9.5 s window that
  // gives 16 Mbit/s.
  streams[1].samples = {{0.5, 0}, {1.0, 1'000'000}, {10.2, 19'400'000}};
  auto w = findCommonWindow(streams);
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->fromSec, 0.5);
  EXPECT_DOUBLE_EQ(w->toSec, 10.0);
  const auto rates = ratesOverWindow(streams, *w);
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_NEAR(rates[0], 8.0, 1e-6);   // 1 MB/s = 8 Mbit/s
  EXPECT_NEAR(rates[1], 16.0, 1e-6);  // interpolated at 10.0 s between 1.0 and 10.2 s
}

TEST(commonWindow, noneWhenTheStreamsNeverOverlapOrOneNeverMoved) {
  std::vector<streamProgress> apart(2);
  apart[0].samples = {{0, 0}, {1, 100}};
  // Starts at the very moment the other stream ends, so the window would be 0 s long.
  apart[1].samples = {{1, 0}, {2, 100}};
  EXPECT_FALSE(findCommonWindow(apart));
  std::vector<streamProgress> silent(2);
  silent[0].samples = {{0, 0}, {1, 100}};
  // The second stream has no samples at all, which rules out a window however long the first one
  // ran.
  EXPECT_FALSE(findCommonWindow(silent));
  EXPECT_FALSE(findCommonWindow({}));
}

TEST(bytesAt, interpolatesAndClampsToTheEnds) {
  streamProgress s;
  // The sample at 2 s appears twice, so the lookup must cope with two entries 0 s apart. At 3 s it
  // uses the later of them: 100 + 200 * 1 / 2 = 200.
  s.samples = {{1, 0}, {2, 100}, {2, 100}, {4, 300}};
  EXPECT_DOUBLE_EQ(bytesAt(s, 0), 0);
  EXPECT_DOUBLE_EQ(bytesAt(s, 1.5), 50);
  EXPECT_DOUBLE_EQ(bytesAt(s, 2), 100);
  EXPECT_DOUBLE_EQ(bytesAt(s, 3), 200);
  EXPECT_DOUBLE_EQ(bytesAt(s, 9), 300);
}

TEST(megabitsPerSecond, bitsOverSecondsInMillions) {
  EXPECT_DOUBLE_EQ(megabitsPerSecond(125'000'000, 1), 1000);
  EXPECT_DOUBLE_EQ(megabitsPerSecond(1, 0), 0);
}

}  // namespace
}  // namespace linkgauge::measure
