#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "measure/figures/figures.hpp"
#include "measure/figures/windows.hpp"
#include "measure/phases/load_plan.hpp"
#include "measure/phases/load_stream.hpp"
#include "measure/progress_sink.hpp"
#include "measure/target.hpp"
#include "measure/transport/small_request.hpp"
#include "runtime/loop.hpp"

namespace linkgauge::measure {

// How often the phase's sampling clock reads every stream's count.
inline constexpr std::chrono::milliseconds sampleInterval{50};
// A tick whose readings took longer than this is left out: as a window's edge it would lengthen the window by as
// much. A reading waits while its socket is busy in a send or a receive, which on a fast path takes milliseconds.
inline constexpr std::chrono::milliseconds longestReading{200};

// What a load phase runs with, besides its streams.
struct loadPhaseSetup {
  std::string_view name;  // "download", "upload": what messages and the progress sink name
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration limit;    // past start, the phase has failed
  std::span<runtime::eventLoop* const> loops;   // where the streams run, in turn; empty: the current loop
  std::shared_ptr<const serviceTarget> target;  // for the probes
  std::shared_ptr<const serviceAccess> access;
  std::string cookie;
  progressSink* progress = nullptr;
  std::stop_token stop;
  std::function<std::string()> stopCause;  // "SIGINT"; empty: "a stop request"
};

// What a phase saw: every tick's counts, the probes, and the load's samples for the figures.
struct loadPhaseResult {
  std::vector<phaseSample> samples;
  probeFigures probes;
  loadSamples load;
};

// Runs the plan's streams to their ends, spread over the setup's loops, with one sampling clock reading all of
// them at the same instants on the calling thread's loop, status probes from the moment every stream moves data,
// and progress. At the end of each interval (figures::intervalSec from the start) the plan is told the goodput
// and responsiveness so far and may add streams. An error when a stream fails (the others are abandoned), the
// phase outlives its limit, or a stop is requested (it ends within a tick and the probes' shutdown).
runtime::task<result<loadPhaseResult>> runLoadPhase(const loadPhaseSetup& setup, loadPlan& plan);

}  // namespace linkgauge::measure
