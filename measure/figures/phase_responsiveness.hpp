#pragma once

#include <optional>

#include "measure/figures/figures.hpp"

namespace linkgauge::measure {

// The draft's responsiveness of a phase from what it recorded, in intervals of figures::intervalSec from the
// phase's start: each interval's figure spans the probes of the last MAD intervals, the phase's figure is the last
// of them, and its confidence comes from how those figures settled. Foreign probes: the handshakes of the
// new-connection probes, and as HTTP round trips both the warm probes and the new ones less their handshake (each
// on a connection of its own, apart from the load). Self samples: the load connections' stack estimates.
// With `untilSec`, only what finished before it counts, in the whole intervals up to it: the figures as they
// stood then, for a ramp that follows them while the phase runs.
phaseResponsiveness responsivenessOfPhase(const probeFigures& probes, const loadSamples& load,
                                          std::optional<double> untilSec = std::nullopt);

// The figure of a whole run: the mean of the phases' RPMs (both directions' working conditions count alike), with
// the lower of their confidences; a phase without an RPM is left out, and with none there is no figure.
struct runResponsiveness {
  std::optional<std::int64_t> rpm;
  figures::confidence confidence = figures::confidence::low;
};
runResponsiveness responsivenessOfRun(const measurement& m);

}  // namespace linkgauge::measure
