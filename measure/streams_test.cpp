#include "measure/streams.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace linkgauge::measure {
namespace {

using std::chrono::milliseconds;

TEST(ackedCount, addsUpConnectionsAndTimesOnlyReadingsThatTookNoTime) {
  const auto start = steadyClock::now();
  progressSampler sampler(start);
  ackedCount acked(sampler);
  const auto at = [&](int ms) { return start + milliseconds(ms); };
  struct reading {
    int fd;
    std::uint64_t acked;
    int fromMs, toMs;
  };
  const std::vector<reading> readings = {
      {5, 0, 0, 0},           // nothing yet: no sample
      {5, 1000, 100, 100},    // the first byte
      {5, 5000, 200, 900},    // stalled between the reading and its stamp: counted, not timed
      {5, 6000, 1000, 1000},  // timed again
      {7, 500, 1100, 1100},   // a new connection
      {7, 200, 1200, 1200},   // another one with the same descriptor: its count went back
  };
  for (const auto& r : readings) acked.read(r.fd, r.acked, at(r.fromMs), at(r.toMs));

  const auto& samples = sampler.timeline().samples;
  ASSERT_EQ(samples.size(), 4u);
  const std::vector<std::pair<double, std::uint64_t>> want = {{0.1, 1000}, {1.0, 6000}, {1.1, 6500}, {1.2, 6700}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(samples[i].atSec, want[i].first, 1e-9) << i;
    EXPECT_EQ(samples[i].bytes, want[i].second) << i;
  }
  EXPECT_EQ(sampler.bytes(), 6700u);

  acked.read(7, 900, at(1300), at(1600));
  EXPECT_EQ(sampler.bytes(), 7400u);
  EXPECT_EQ(samples.size(), 4u);
}

}  // namespace
}  // namespace linkgauge::measure
