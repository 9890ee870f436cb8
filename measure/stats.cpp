/*
 * Turns raw measurements into the reported figures. Round-trip samples are sorted and reduced to
 * quantiles, and the median gives the round trips a minute. For throughput, findCommonWindow finds
 * the time all streams share, steadyWindow cuts off its start, and ratesOverWindow interpolates
 * each stream's byte count at both ends. The functions keep no state.
 */
#include "measure/stats.hpp"

#include <algorithm>
#include <cmath>

namespace linkgauge::measure {

namespace {
constexpr double microsecondsPerMinute = 60e6;
constexpr double bitsPerByte = 8;
constexpr double bitsPerMegabit = 1e6;
}  // namespace

// The rank is a position between 0 and size - 1. For 100, 200, 300 and q = 0.9 it is 1.8, so the
// result is 200 + 100 * 0.8 = 280. An empty span would make size() - 1 wrap around.
double quantile(std::span<const double> sorted, double q) {
  const double rank = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // At q = 1 there is no next element, so the last one serves as both neighbours.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double fraction = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

std::optional<latencySummary> summarizeLatencies(std::vector<double> samplesUs) {
  if (samplesUs.empty()) return std::nullopt;
  std::sort(samplesUs.begin(), samplesUs.end());
  latencySummary s;
  s.minUs = samplesUs.front();
  s.medianUs = quantile(samplesUs, 0.5);
  s.p90Us = quantile(samplesUs, 0.9);
  s.count = samplesUs.size();
  return s;
}

std::int64_t roundTripsPerMinute(double medianUs) {
  if (medianUs <= 0) return 0;
  return std::llround(microsecondsPerMinute / medianUs);
}

double bytesAt(const streamProgress& s, double atSec) {
  const auto& v = s.samples;
  if (v.empty()) return 0;
  if (atSec <= v.front().atSec) return static_cast<double>(v.front().bytes);
  if (atSec >= v.back().atSec) return static_cast<double>(v.back().bytes);
  // The clamps above leave only times strictly inside the samples, so after is neither the first
  // element nor the end, and after - 1 exists. Of several samples at the same time, the last
  // becomes before.
  auto after = std::upper_bound(v.begin(), v.end(), atSec, [](double t, const byteSample& b) { return t < b.atSec; });
  auto before = after - 1;
  const double span = after->atSec - before->atSec;
  const double b0 = static_cast<double>(before->bytes);
  const double b1 = static_cast<double>(after->bytes);
  if (span <= 0) return b1;
  return b0 + (b1 - b0) * (atSec - before->atSec) / span;
}

std::optional<commonWindow> findCommonWindow(std::span<const streamProgress> streams) {
  if (streams.empty()) return std::nullopt;
  // The infinities lose to any real time, so the first stream sets both ends.
  commonWindow w{-HUGE_VAL, HUGE_VAL};
  for (const auto& s : streams) {
    if (s.samples.empty()) return std::nullopt;
    w.fromSec = std::max(w.fromSec, s.samples.front().atSec);
    w.toSec = std::min(w.toSec, s.samples.back().atSec);
  }
  // Streams that only touch at one moment give no window; a rate needs time to divide by.
  if (!(w.toSec > w.fromSec)) return std::nullopt;
  return w;
}

commonWindow steadyWindow(const commonWindow& whole) {
  // A window of 30 s loses the full 2 s, one of 3 s only a third, which is 1 s.
  const double grace = std::min(startUpGraceSec, whole.seconds() * maxGraceShare);
  return {whole.fromSec + grace, whole.toSec};
}

std::vector<double> ratesOverWindow(std::span<const streamProgress> streams, const commonWindow& window) {
  std::vector<double> rates;
  rates.reserve(streams.size());
  for (const auto& s : streams) {
    rates.push_back(megabitsPerSecond(bytesAt(s, window.toSec) - bytesAt(s, window.fromSec), window.seconds()));
  }
  return rates;
}

double megabitsPerSecond(double bytes, double seconds) {
  if (seconds <= 0) return 0;
  return bytes * bitsPerByte / seconds / bitsPerMegabit;
}

}  // namespace linkgauge::measure
