#include "measure/phases/upload_pace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace linkgauge::measure {
namespace {

using clock = uploadPace::clock;
using std::chrono::milliseconds;

TEST(uploadPace, followsWhatWasAcknowledgedOverWholeSpans) {
  const auto t0 = clock::time_point{} + std::chrono::hours(1);
  uploadPace p;
  p.restart(t0);
  // No pace yet: large first sends into empty buffers, the connection's own unsent limit.
  EXPECT_FALSE(p.bytesPerSecond());
  EXPECT_EQ(p.chunkBytes(), firstChunkBytes);
  EXPECT_EQ(p.chunksPerSend(), mostChunkBytes / firstChunkBytes);
  EXPECT_EQ(p.unsentBytes(256 * 1024), 256u * 1024);
  // A burst inside a span is not a pace.
  p.observe(10'000'000, t0 + milliseconds(100));
  EXPECT_FALSE(p.bytesPerSecond());

  const struct {
    const char* name;
    double bytesPerSecond;
    std::size_t wantChunk;
    std::size_t wantUnsent;  // of at most 256 KiB
  } cases[] = {
      {"a slow stream: the least of each", 50'000, leastChunkBytes, leastUnsentBytes},
      {"2.5 MB/s: 100 ms and 200 ms of it", 2'500'000, 250'000, 256 * 1024},
      {"1 MB/s", 1'000'000, 100'000, 200'000},
      {"loopback speeds: the most of each", 5e9, mostChunkBytes, 256 * 1024},
  };
  auto at = t0 + milliseconds(100);
  std::uint64_t acknowledged = 10'000'000;
  p.observe(acknowledged, t0 + milliseconds(250));  // the first span: 40 MB/s
  ASSERT_TRUE(p.bytesPerSecond());
  EXPECT_NEAR(*p.bytesPerSecond(), 40e6, 1);
  at = t0 + milliseconds(250);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at += milliseconds(500);
    acknowledged += static_cast<std::uint64_t>(c.bytesPerSecond / 2);
    p.observe(acknowledged, at);
    ASSERT_TRUE(p.bytesPerSecond());
    EXPECT_NEAR(*p.bytesPerSecond(), c.bytesPerSecond, 1);
    EXPECT_EQ(p.chunkBytes(), c.wantChunk);
    EXPECT_EQ(p.chunksPerSend(), mostChunkBytes / c.wantChunk);
    EXPECT_EQ(p.unsentBytes(256 * 1024), c.wantUnsent);
  }
  // A new connection counts from zero again and keeps the pace meanwhile.
  p.restart(at);
  EXPECT_TRUE(p.bytesPerSecond());
  p.observe(1'000'000, at + milliseconds(500));
  EXPECT_NEAR(*p.bytesPerSecond(), 2e6, 1);
  // A connection whose own limit is below the least keeps its own.
  EXPECT_EQ(p.unsentBytes(4096), 4096u);
}

TEST(chunksBegun, theChunkInProgressIsFinishedAndNoneAfterIt) {
  const std::vector<std::uint64_t> ends = {100, 200, 300};
  const struct {
    std::uint64_t handed;
    std::size_t want;
  } cases[] = {
      {0, 0},    // nothing went: nothing to finish
      {1, 1},    // inside the first
      {100, 1},  // exactly the first: the second is not begun
      {101, 2}, {299, 3}, {300, 3}, {400, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    EXPECT_EQ(chunksBegun(ends, c.handed), c.want);
  }
  EXPECT_EQ(chunksBegun({}, 5), 0u);
}

}  // namespace
}  // namespace linkgauge::measure
