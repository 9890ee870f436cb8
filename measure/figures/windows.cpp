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

// A stream that had not started at a sample counts from nothing there.
std::uint64_t mostOf(const phaseSample& s, std::size_t i) {
  if (i >= s.bytes.size()) return 0;
  return i < s.bytesAtMost.size() ? s.bytesAtMost[i] : s.bytes[i];
}

std::uint64_t movedBetween(const phaseSample& from, const phaseSample& to, std::size_t i) {
  const std::uint64_t start = mostOf(from, i);
  return to.bytes[i] > start ? to.bytes[i] - start : 0;
}

// Bytes a second of every stream together from sample `from` to sample `to`.
double meanPace(std::span<const phaseSample> samples, std::size_t from, std::size_t to) {
  const double seconds = samples[to].toSec - samples[from].toSec;
  const std::uint64_t a = totalOf(samples[from]);
  const std::uint64_t b = totalOf(samples[to]);
  return seconds > 0 && b > a ? static_cast<double>(b - a) / seconds : 0;
}

// Bytes the streams had carried by sample i but not yet counted there, as the next catchUpLookaheadSec tell: the
// most their count ran ahead of `pace` from i on. The kernel counts bytes behind a hole only once it is filled, a
// round trip later, and a starved CPU leaves arrived packets waiting; a window starting at i would count them.
double owedAt(std::span<const phaseSample> samples, std::size_t i, std::size_t to, double pace) {
  double most = 0;
  const double a = static_cast<double>(totalOf(samples[i]));
  for (std::size_t j = i + 1; j <= to && samples[j].fromSec <= samples[i].fromSec + catchUpLookaheadSec; ++j) {
    const double ahead = static_cast<double>(totalOf(samples[j])) - a - pace * (samples[j].toSec - samples[i].toSec);
    most = std::max(most, ahead);
  }
  return most;
}

// The sample a window from `from` to `to` starts at: of those in its first edgeSearchShare (at most
// edgeSearchSec), the one that owes the fewest bytes, a quickly read one preferred. When every one of them owes
// more than a few milliseconds of the pace (a starved CPU's backlog), the first that owes nothing within the
// window's first farSearchShare, if there is one.
std::size_t bestStartFrom(std::span<const phaseSample> samples, std::size_t from, std::size_t to) {
  if (from >= to) return from;
  const double pace = meanPace(samples, from, to);
  const double span = samples[to].fromSec - samples[from].fromSec;
  const double nearUntil = samples[from].fromSec + std::min(edgeSearchSec, span * edgeSearchShare);
  const double farUntil = samples[from].fromSec + span * farSearchShare;
  // Owing less than a few milliseconds of the pace is owing nothing.
  auto owedAtTick = [&](std::size_t i) {
    const double owed = owedAt(samples, i, to, pace);
    return owed <= pace * negligibleOwedSec ? 0.0 : owed;
  };
  std::optional<std::size_t> bestQuick;
  std::optional<std::size_t> best;
  double leastQuick = 0;
  double least = 0;
  std::size_t i = from;
  for (; i < to && (i == from || samples[i].fromSec <= nearUntil); ++i) {
    const double owed = owedAtTick(i);
    if (!best || owed < least) {
      best = i;
      least = owed;
    }
    if (quick(samples[i]) && (!bestQuick || owed < leastQuick)) {
      bestQuick = i;
      leastQuick = owed;
    }
  }
  if (least > 0) {
    for (; i < to && samples[i].fromSec <= farUntil; ++i) {
      if (owedAtTick(i) == 0) return i;
    }
  }
  return bestQuick ? *bestQuick : *best;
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

}  // namespace

std::optional<sampleWindow> commonWindow(std::span<const phaseSample> samples) {
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!allActive(samples[i])) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first || last == *first) return std::nullopt;
  // Every stream is active at every tick between (none ends or stops moving again). Each edge moves inward to a
  // quickly read tick only within the window's first or last edgeSearchShare: on a lossy path few ticks are clean,
  // and the window is not to shrink to where they are.
  const double reach = std::min(edgeSearchSec, (samples[last].toSec - samples[*first].fromSec) * edgeSearchShare);
  sampleWindow w{*first, last};
  for (std::size_t i = *first; i < last && samples[i].fromSec <= samples[*first].fromSec + reach; ++i) {
    if (quick(samples[i])) {
      w.from = i;
      break;
    }
  }
  for (std::size_t j = last; j > w.from && samples[j].toSec >= samples[last].toSec - reach; --j) {
    if (quick(samples[j])) {
      w.to = j;
      break;
    }
  }
  return w;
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
  from = bestStartFrom(samples, from, whole.to);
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
  from = bestStartFrom(samples, from, to);
  if (from >= to) from = whole.from;
  return ratesOver(samples, {from, to}, whole);
}

}  // namespace linkgauge::measure
