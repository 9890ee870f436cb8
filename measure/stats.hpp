#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace linkgauge::measure {

// Minimum, median and 90th percentile of a set of round trips, in microseconds.
struct latencySummary {
  double minUs = 0;
  double medianUs = 0;
  double p90Us = 0;
  std::size_t count = 0;
};

// The q-quantile (0..1) of `sorted` (ascending, not empty), interpolated between the two nearest ranks, so the
// median of an even count is the mean of the middle two.
double quantile(std::span<const double> sorted, double q);

// nullopt for no samples.
std::optional<latencySummary> summarizeLatencies(std::vector<double> samplesUs);

// Responsiveness: round trips a minute at the given median, 60,000 / median in milliseconds. 0 for a median of 0.
std::int64_t roundTripsPerMinute(double medianUs);

// Bytes a stream had moved by a moment, seconds after the phase began.
struct byteSample {
  double atSec = 0;
  std::uint64_t bytes = 0;
};

// One stream's progress: samples in time order, the first when its first byte came (0 bytes), the last when it
// ended (all of them).
struct streamProgress {
  std::vector<byteSample> samples;
};

// Bytes the stream had moved at `atSec`, interpolated between the samples around it; clamped to the ends.
double bytesAt(const streamProgress& s, double atSec);

// The window in which every stream was moving data: from the last first byte to the first end.
struct commonWindow {
  double fromSec = 0;
  double toSec = 0;
  double seconds() const { return toSec - fromSec; }
};

// nullopt when there is no stream, a stream has no samples, or the streams never all ran at once.
std::optional<commonWindow> findCommonWindow(std::span<const streamProgress> streams);

// How long after every stream moves the steady window starts: slow start and the first bursts into empty
// buffers are over by then on paths up to 1 Gbit/s and 80 ms. At most a third of a short common window.
inline constexpr double startUpGraceSec = 2.0;
inline constexpr double maxGraceShare = 1.0 / 3;

// The part of `whole` after the start-up grace.
commonWindow steadyWindow(const commonWindow& whole);

// Megabits (10^6 bits) a second of each stream over `window`; the total is their sum.
std::vector<double> ratesOverWindow(std::span<const streamProgress> streams, const commonWindow& window);

// Megabits a second for `bytes` moved in `seconds`; 0 when no time passed.
double megabitsPerSecond(double bytes, double seconds);

}  // namespace linkgauge::measure
