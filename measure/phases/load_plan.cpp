#include "measure/phases/load_plan.hpp"

namespace linkgauge::measure {

namespace {
std::vector<std::shared_ptr<loadStream>> made(const streamMaker& make, std::size_t count) {
  std::vector<std::shared_ptr<loadStream>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(make());
  return out;
}
}  // namespace

std::vector<std::shared_ptr<loadStream>> fixedLoad::firstStreams() { return made(make_, count_); }

std::vector<std::shared_ptr<loadStream>> rampedLoad::firstStreams() { return made(make_, ramp_.initialConnections()); }

std::vector<std::shared_ptr<loadStream>> rampedLoad::intervalEnded(const intervalFigures& f) {
  if (ramp_.stage() == figures::rampStage::done) return {};
  const figures::rampDecision next = ramp_.endInterval(f.goodputBitsPerSecond, f.rpm);
  if (next.stage == figures::rampStage::done) {
    endedAtSec_ = f.atSec;
    end_->bringForward(std::chrono::steady_clock::now());
    return {};
  }
  return made(make_, next.addConnections);
}

std::optional<rateFigures> rampedLoad::rates(std::span<const phaseSample> samples) const {
  if (samples.empty()) return std::nullopt;
  return rampRatesOf(samples, endedAtSec_.value_or(samples.back().toSec));
}

std::chrono::steady_clock::duration rampedLoadLength() {
  const auto intervals =
      std::chrono::duration<double>(static_cast<double>(figures::maxPhaseIntervals) * figures::intervalSec);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(intervals);
}

}  // namespace linkgauge::measure
