#include "measure/figures/phase_responsiveness.hpp"

#include <gtest/gtest.h>

namespace linkgauge::measure {
namespace {

// Eight 1 s intervals of steady probes: 10 ms handshakes, 20 ms HTTP round trips (a new connection's counted
// without its handshake) and 30 ms self samples give foreign 4,000, loaded 2,000, RPM 3,000, settled.
TEST(responsivenessOfPhase, takesTheLastIntervalsProbesAndGradesHowTheySettled) {
  probeFigures p;
  loadSamples load;
  for (int i = 0; i < 8; ++i) {
    const double at = i + 0.5;
    p.warmRoundTripsUs.push_back(20'000);
    p.warmFinishedAtSec.push_back(at);
    p.newConnectionRoundTripsUs.push_back(30'000);
    p.handshakesUs.push_back(10'000);
    p.newConnectionFinishedAtSec.push_back(at);
    load.connectionRtts.push_back({at, 30'000});
  }
  // Early samples far off: they are out of the last four intervals' window and of the figure.
  p.warmRoundTripsUs.push_back(900'000);
  p.warmFinishedAtSec.push_back(0.1);
  const phaseResponsiveness r = responsivenessOfPhase(p, load);
  EXPECT_EQ(r.figures.handshakes, 4u);
  EXPECT_EQ(r.figures.httpRoundTrips, 8u);
  EXPECT_EQ(r.figures.selfSamples, 4u);
  EXPECT_EQ(r.figures.foreignRPM, 4000);
  EXPECT_EQ(r.figures.loadedRPM, 2000);
  EXPECT_EQ(r.figures.rpm, 3000);
  EXPECT_EQ(r.intervals, 8u);
  EXPECT_EQ(r.confidence, figures::confidence::high);

  // As the figures stood at 6 s: the intervals up to it, what finished later left out. A sample finishing
  // within the last whole interval but late is in; at the boundary it is out.
  probeFigures later = p;
  later.warmRoundTripsUs.push_back(1'000'000);
  later.warmFinishedAtSec.push_back(6.0);
  const phaseResponsiveness atSix = responsivenessOfPhase(later, load, 6.3);
  EXPECT_EQ(atSix.intervals, 6u);
  EXPECT_EQ(atSix.figures.httpRoundTrips, 8u);
  EXPECT_EQ(atSix.figures.rpm, 3000);
  EXPECT_EQ(responsivenessOfPhase(later, load, 7.0).figures.httpRoundTrips, 9u);

  // No self samples: no loaded part, so no figure, and no interval counted.
  const phaseResponsiveness none = responsivenessOfPhase(p, {});
  EXPECT_EQ(none.figures.foreignRPM, 4000);
  EXPECT_FALSE(none.figures.rpm);
  EXPECT_EQ(none.confidence, figures::confidence::low);
}

}  // namespace
}  // namespace linkgauge::measure
