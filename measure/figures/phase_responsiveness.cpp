#include "measure/figures/phase_responsiveness.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace linkgauge::measure {

namespace {

using namespace figures;

std::size_t intervalOf(double atSec) { return static_cast<std::size_t>(std::max(0.0, atSec) / intervalSec); }

}  // namespace

phaseResponsiveness responsivenessOfPhase(const probeFigures& probes, const loadSamples& load,
                                          std::optional<double> untilSec) {
  std::vector<responsivenessSamples> byInterval;
  if (untilSec) byInterval.resize(intervalOf(*untilSec));
  responsivenessSamples later;  // what finished after untilSec: left out
  auto at = [&](double atSec) -> responsivenessSamples& {
    if (untilSec && atSec >= static_cast<double>(byInterval.size()) * intervalSec) return later;
    const std::size_t k = intervalOf(atSec);
    if (byInterval.size() <= k) byInterval.resize(k + 1);
    return byInterval[k];
  };
  for (std::size_t i = 0; i < probes.warmRoundTripsUs.size() && i < probes.warmFinishedAtSec.size(); ++i) {
    at(probes.warmFinishedAtSec[i]).httpUs.push_back(probes.warmRoundTripsUs[i]);
  }
  const std::size_t fresh = std::min(
      {probes.newConnectionRoundTripsUs.size(), probes.handshakesUs.size(), probes.newConnectionFinishedAtSec.size()});
  for (std::size_t i = 0; i < fresh; ++i) {
    auto& interval = at(probes.newConnectionFinishedAtSec[i]);
    const double handshake = probes.handshakesUs[i];
    interval.handshakeUs.push_back(handshake);
    interval.httpUs.push_back(std::max(0.0, probes.newConnectionRoundTripsUs[i] - handshake));
  }
  for (const auto& r : load.connectionRtts) at(r.atSec).selfUs.push_back(static_cast<double>(r.us));

  responsivenessWindow window;
  stabilityTracker settled(stabilityTracker::feed::window);
  phaseResponsiveness out;
  for (const auto& interval : byInterval) {
    for (double us : interval.handshakeUs) window.addHandshake(us);
    for (double us : interval.httpUs) window.addHTTP(us);
    for (double us : interval.selfUs) window.addSelf(us);
    out.figures = window.endInterval();
    if (out.figures.rpm) settled.add(static_cast<double>(*out.figures.rpm));
  }
  out.intervals = settled.intervals();
  out.confidence = confidenceOf(settled);
  return out;
}

runResponsiveness responsivenessOfRun(const measurement& m) {
  std::vector<const phaseResponsiveness*> phases;
  if (m.download && m.download->responsiveness.figures.rpm) phases.push_back(&m.download->responsiveness);
  if (m.upload && m.upload->responsiveness.figures.rpm) phases.push_back(&m.upload->responsiveness);
  runResponsiveness out;
  if (phases.empty()) return out;
  double sum = 0;
  out.confidence = confidence::high;
  for (const auto* p : phases) {
    sum += static_cast<double>(*p->figures.rpm);
    out.confidence = std::min(out.confidence, p->confidence);
  }
  out.rpm = std::llround(sum / static_cast<double>(phases.size()));
  return out;
}

}  // namespace linkgauge::measure
