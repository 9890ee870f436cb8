#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "measure/figures/figures.hpp"
#include "measure/figures/responsiveness.hpp"

// A phase's windows and rates, taken from the samples of its sampling clock alone: every stream's count read at
// one tick, between two readings of the clock. A window starts at its first tick's first reading and ends at its
// last tick's last reading, and counts its bytes from the most a count could have been at its start to the least
// at its end, so it never counts more bytes or less time than moved, however long the readings took: no rate
// can exceed what was carried.
namespace linkgauge::measure {

// One tick of the phase's sampling clock: each stream's count, and whether it was moving data and not yet ended
// when it was read.
struct phaseSample {
  double fromSec = 0;  // the clock before the first count was read, from the phase's start
  double toSec = 0;    // the clock after the last
  double span() const { return toSec - fromSec; }
  std::vector<std::uint64_t> bytes;        // each stream's count, at least
  std::vector<std::uint64_t> bytesAtMost;  // and at most (an upload's send in progress); empty: as `bytes`
  std::vector<bool> active;
  // No stream had packets arrive out of order from the tick before to the tick after: no hole in a stream's bytes
  // was likely open, whose bytes behind it would be carried before the tick but counted after it.
  bool clean = true;
};

// The window's edges as indexes of the samples.
struct sampleWindow {
  std::size_t from = 0;
  std::size_t to = 0;
};

// A tick whose counts took longer than this to read, or that is not clean, is a window's edge only when no
// better one is there: its counts are not of one instant, and the window would grow by its span.
inline constexpr double quickReadingSec = 0.001;

// The samples at which every stream was active, from the first to the last (a quickly read one preferred within
// the window's first and last edgeSearchShare); nullopt when fewer than two are.
std::optional<sampleWindow> commonWindow(std::span<const phaseSample> samples);
// Why commonWindow() found none: each stream's span of active samples, or that it was never active.
std::string noCommonWindowText(std::span<const phaseSample> samples);

// How long after every stream moves the steady window starts: slow start and the first bursts into empty
// buffers are over by then on paths up to 1 Gbit/s and 80 ms. At most a third of a short common window.
inline constexpr double startUpGraceSec = 2.0;
inline constexpr double maxGraceShare = 1.0 / 3;

// A window's edges move inward to better ticks only within its first and last edgeSearchShare (at most
// edgeSearchSec). Its start is the tick there at which the counts are least behind what the link had carried: the
// one after which they ran least ahead of the window's mean pace within catchUpLookaheadSec. Bytes behind a hole
// are counted only when it is filled, a round trip later, and a starved CPU leaves arrived packets uncounted;
// counted from such a tick, a rate reads over the link.
inline constexpr double edgeSearchShare = 0.1;
inline constexpr double edgeSearchSec = 1.0;
// When every tick there owes bytes (a starved CPU's backlog), the start moves on to the first that owes none,
// within the window's first farSearchShare.
inline constexpr double farSearchShare = 0.5;
inline constexpr double catchUpLookaheadSec = 0.5;
inline constexpr double negligibleOwedSec = 0.005;

// The part of `whole` from the start-up grace on, its start the best tick near it.
sampleWindow steadyWindow(std::span<const phaseSample> samples, const sampleWindow& whole);

// The streams' rates over the steady window and over the whole common window; nullopt when the streams never
// were active at two samples together.
std::optional<rateFigures> ratesOf(std::span<const phaseSample> samples);

// Clock readings this close are taken as one instant.
inline constexpr double sameInstantSec = 1e-9;
// A ramp's window ends at a quickly read tick this close before its end, or else at the last tick before it.
inline constexpr double rampWindowEdgeSec = 0.2;

// The rates of a phase whose streams joined one after another (the working-conditions ramp, which ended the load
// at `endSec` from the phase's start): the steady window spans the last movingAverageIntervals intervals up to
// the end, every stream's bytes in it (one that joined inside counts from its start), its start a tick with no
// catch-up after it; the whole window runs from the first tick at which a stream moved. nullopt when no stream
// moved at two ticks by the end.
std::optional<rateFigures> rampRatesOf(std::span<const phaseSample> samples, double endSec);

}  // namespace linkgauge::measure
