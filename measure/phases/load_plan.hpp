#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "measure/figures/figures.hpp"
#include "measure/figures/responsiveness.hpp"
#include "measure/figures/windows.hpp"
#include "measure/phases/load_stream.hpp"
#include "measure/phases/phase_end.hpp"

namespace linkgauge::measure {

// Makes one more stream of the phase's kind; the engine keeps the kinds for their own figures.
using streamMaker = std::function<std::shared_ptr<loadStream>()>;

// What the phase saw over an interval that just ended.
struct intervalFigures {
  double atSec = 0;                 // the tick that ended it, from the phase's start
  double goodputBitsPerSecond = 0;  // every stream's bytes over the interval
  std::optional<std::int64_t> rpm;  // the responsiveness over the probes of the last MAD intervals
};

// How a phase's load connections come: when each starts, whether the phase ends before its streams do, and so
// which window its rate is taken over.
class loadPlan {
 public:
  virtual ~loadPlan() = default;

  // The streams to start with.
  virtual std::vector<std::shared_ptr<loadStream>> firstStreams() = 0;
  // An interval ended: the streams to add now, none when the plan adds none.
  virtual std::vector<std::shared_ptr<loadStream>> intervalEnded(const intervalFigures& f) = 0;
  // The rates from the phase's samples; nullopt when the streams never moved as the plan needs.
  virtual std::optional<rateFigures> rates(std::span<const phaseSample> samples) const = 0;
  // How far the rate can be trusted, when the plan followed it.
  virtual std::optional<figures::confidence> rateConfidence() const = 0;
  // When the plan ended the load, from the phase's start: the phase's figures are those up to it. nullopt when
  // the streams ended themselves.
  virtual std::optional<double> loadEndedAtSec() const = 0;
};

// A fixed count of streams, all from the start, each to its own end; the rate over the window all of them ran.
class fixedLoad final : public loadPlan {
 public:
  fixedLoad(std::size_t count, streamMaker make) : count_(count), make_(std::move(make)) {}

  std::vector<std::shared_ptr<loadStream>> firstStreams() override;
  std::vector<std::shared_ptr<loadStream>> intervalEnded(const intervalFigures&) override { return {}; }
  std::optional<rateFigures> rates(std::span<const phaseSample> samples) const override { return ratesOf(samples); }
  std::optional<figures::confidence> rateConfidence() const override { return std::nullopt; }
  std::optional<double> loadEndedAtSec() const override { return std::nullopt; }

 private:
  std::size_t count_;
  streamMaker make_;
};

// The working-conditions ramp: a stream more each interval as the controller decides, and the load ended (the
// shared end brought forward) when it is done; the rate over the last MAD intervals before that.
class rampedLoad final : public loadPlan {
 public:
  rampedLoad(streamMaker make, std::shared_ptr<phaseEnd> end) : make_(std::move(make)), end_(std::move(end)) {}

  std::vector<std::shared_ptr<loadStream>> firstStreams() override;
  std::vector<std::shared_ptr<loadStream>> intervalEnded(const intervalFigures& f) override;
  std::optional<rateFigures> rates(std::span<const phaseSample> samples) const override;
  std::optional<figures::confidence> rateConfidence() const override { return figures::confidenceOf(ramp_.goodput()); }
  std::optional<double> loadEndedAtSec() const override { return endedAtSec_; }

 private:
  figures::rampController ramp_;
  streamMaker make_;
  std::shared_ptr<phaseEnd> end_;
  std::optional<double> endedAtSec_;
};

// The longest a ramp runs: its most intervals. The streams' end is set this margin later, so that the ramp
// always ends them itself, at the tick that ends its last interval.
std::chrono::steady_clock::duration rampedLoadLength();
inline constexpr std::chrono::milliseconds rampEndMargin{500};

}  // namespace linkgauge::measure
