#include "measure/figures/windows.hpp"

#include <algorithm>
#include <cstdio>

namespace linkgauge::measure {

namespace {

bool allActive(const phaseSample& s) {
  return !s.active.empty() && std::all_of(s.active.begin(), s.active.end(), [](bool a) { return a; });
}

double secondsOf(std::span<const phaseSample> samples, const sampleWindow& w) {
  return samples[w.to].toSec - samples[w.from].fromSec;
}

bool quick(const phaseSample& s) { return s.span() <= quickReadingSec && s.clean; }

std::uint64_t totalOf(const phaseSample& s) {
  std::uint64_t total = 0;
  for (std::uint64_t b : s.bytes) total += b;
  return total;
}

// Bytes a second of every stream together from sample i to the next.
double paceAfter(std::span<const phaseSample> samples, std::size_t i) {
  const double seconds = samples[i + 1].toSec - samples[i].toSec;
  const std::uint64_t a = totalOf(samples[i]);
  const std::uint64_t b = totalOf(samples[i + 1]);
  return seconds > 0 && b > a ? static_cast<double>(b - a) / seconds : 0;
}

double medianPace(std::span<const phaseSample> samples, const sampleWindow& w) {
  std::vector<double> paces;
  for (std::size_t i = w.from; i < w.to; ++i) paces.push_back(paceAfter(samples, i));
  if (paces.empty()) return 0;
  std::nth_element(paces.begin(), paces.begin() + static_cast<std::ptrdiff_t>(paces.size() / 2), paces.end());
  return paces[paces.size() / 2];
}

// A stream that had not started at a sample counts from nothing there.
std::uint64_t mostOf(const phaseSample& s, std::size_t i) {
  if (i >= s.bytes.size()) return 0;
  return i < s.bytesAtMost.size() ? s.bytesAtMost[i] : s.bytes[i];
}

std::uint64_t movedBetween(const phaseSample& from, const phaseSample& to, std::size_t i) {
  const std::uint64_t start = mostOf(from, i);
  return to.bytes[i] > start ? to.bytes[i] - start : 0;
}

// Whether the streams moved more than catchUpFactor times `median` within catchUpLookaheadSec after sample i.
bool catchUpAfter(std::span<const phaseSample> samples, std::size_t i, std::size_t to, double median) {
  for (std::size_t j = i; j < to && samples[j].fromSec <= samples[i].fromSec + catchUpLookaheadSec; ++j) {
    if (paceAfter(samples, j) > median * catchUpFactor) return true;
  }
  return false;
}

// The first sample from `from` that a window may start at: quickly read with no catch-up after it, or else one
// with no catch-up; `to` when there is none.
std::size_t firstStartFrom(std::span<const phaseSample> samples, std::size_t from, std::size_t to, double median) {
  std::size_t better = from;
  while (better < to && (!quick(samples[better]) || catchUpAfter(samples, better, to, median))) ++better;
  if (better < to) return better;
  while (from < to && catchUpAfter(samples, from, to, median)) ++from;
  return from;
}

// Each stream's rate over the steady window, and all of them together over the whole one.
rateFigures ratesOver(std::span<const phaseSample> samples, const sampleWindow& steady, const sampleWindow& whole) {
  const phaseSample& a = samples[steady.from];
  const phaseSample& b = samples[steady.to];
  rateFigures r;
  r.windowSec = secondsOf(samples, steady);
  r.windowStartSec = a.fromSec;
  for (std::size_t i = 0; i < b.bytes.size(); ++i) {
    const std::uint64_t moved = movedBetween(a, b, i);
    r.windowBytes += moved;
    r.streamMbps.push_back(megabitsPerSecond(static_cast<double>(moved), r.windowSec));
    r.totalMbps += r.streamMbps.back();
  }
  r.wholeWindowSec = secondsOf(samples, whole);
  std::uint64_t wholeBytes = 0;
  for (std::size_t i = 0; i < b.bytes.size(); ++i) wholeBytes += movedBetween(samples[whole.from], b, i);
  r.wholeWindowMbps = megabitsPerSecond(static_cast<double>(wholeBytes), r.wholeWindowSec);
  return r;
}

// The first and last all-active samples that `usable` accepts.
std::optional<sampleWindow> edges(std::span<const phaseSample> samples, bool quickOnly) {
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!allActive(samples[i]) || (quickOnly && !quick(samples[i]))) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first || last == *first) return std::nullopt;
  return sampleWindow{*first, last};
}

}  // namespace

std::optional<sampleWindow> commonWindow(std::span<const phaseSample> samples) {
  if (auto w = edges(samples, true)) return w;
  return edges(samples, false);
}

std::string noCommonWindowText(std::span<const phaseSample> samples) {
  std::string text = "the streams never ran at the same time";
  if (samples.empty()) return text + " (no tick was sampled)";
  const std::size_t streams = samples.front().active.size();
  std::string spans;
  for (std::size_t i = 0; i < streams; ++i) {
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t j = 0; j < samples.size(); ++j) {
      if (i >= samples[j].active.size() || !samples[j].active[i]) continue;
      if (!first) first = j;
      last = j;
    }
    char span[96];
    if (first) {
      std::snprintf(span, sizeof span, "stream %zu active from %.2f s to %.2f s", i + 1, samples[*first].fromSec,
                    samples[last].toSec);
    } else {
      std::snprintf(span, sizeof span, "stream %zu never active", i + 1);
    }
    spans += (spans.empty() ? "" : ", ") + std::string(span);
  }
  char sampled[64];
  std::snprintf(sampled, sizeof sampled, "; %zu ticks sampled up to %.2f s", samples.size(), samples.back().toSec);
  return text + " (" + spans + sampled + ")";
}

sampleWindow steadyWindow(std::span<const phaseSample> samples, const sampleWindow& whole) {
  const double grace = std::min(startUpGraceSec, secondsOf(samples, whole) * maxGraceShare);
  const double startAt = samples[whole.from].fromSec + grace;
  std::size_t from = whole.from;
  while (from < whole.to && samples[from].fromSec < startAt) ++from;
  from = firstStartFrom(samples, from, whole.to, medianPace(samples, whole));
  if (from == whole.to) from = whole.from;  // too few samples for a grace: the whole window
  return {from, whole.to};
}

std::optional<rateFigures> ratesOf(std::span<const phaseSample> samples) {
  const auto whole = commonWindow(samples);
  if (!whole) return std::nullopt;
  return ratesOver(samples, steadyWindow(samples, *whole), *whole);
}

std::optional<rateFigures> rampRatesOf(std::span<const phaseSample> samples, double endSec) {
  auto anyActive = [](const phaseSample& s) {
    return std::find(s.active.begin(), s.active.end(), true) != s.active.end();
  };
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < samples.size() && !first; ++i) {
    if (anyActive(samples[i])) first = i;
  }
  if (!first) return std::nullopt;
  // The last tick at the end, a quickly read one preferred.
  std::optional<std::size_t> last;
  std::optional<std::size_t> lastQuick;
  for (std::size_t i = *first; i < samples.size() && samples[i].toSec <= endSec; ++i) {
    last = i;
    if (quick(samples[i])) lastQuick = i;
  }
  if (!last) return std::nullopt;
  const std::size_t to = lastQuick && samples[*lastQuick].toSec >= endSec - rampWindowEdgeSec ? *lastQuick : *last;
  if (to == *first) return std::nullopt;
  const sampleWindow whole{*first, to};
  std::size_t from = *first;
  // Ticks are not aligned with the intervals: the window starts at the first tick at most its span before the last.
  const double startAt =
      samples[to].fromSec - static_cast<double>(figures::movingAverageIntervals) * figures::intervalSec;
  while (from < to && samples[from].fromSec < startAt - sameInstantSec) ++from;
  from = firstStartFrom(samples, from, to, medianPace(samples, {from, to}));
  if (from >= to) from = whole.from;
  return ratesOver(samples, {from, to}, whole);
}

}  // namespace linkgauge::measure
