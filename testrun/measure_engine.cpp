#include "testrun/measure_engine.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "measure/engine.hpp"
#include "measure/figures/phase_responsiveness.hpp"
#include "measure/figures/stats.hpp"
#include "measure/selectors.hpp"
#include "measure/transport/resolve_seam.hpp"

namespace linkgauge::testrun {
namespace {

constexpr double microsecondsPerMillisecond = 1e3;

measure::selectorSet selectorSetOf(const testSelectors& s) { return {s.Interface, s.BindIP, s.Mark}; }

std::optional<double> medianMs(const std::optional<measure::latencySummary>& l) {
  if (!l) return std::nullopt;
  return l->medianUs / microsecondsPerMillisecond;
}

testFigures figuresOf(const measure::measurement& m) {
  testFigures f;
  f.idleLatencyMs = medianMs(m.idle);
  if (m.download) {
    f.downloadMbps = m.download->rates.totalMbps;
    f.downloadLatencyMs = medianMs(m.download->underLoad.latency);
  }
  if (m.upload) {
    f.uploadMbps = m.upload->rates.totalMbps;
    f.uploadLatencyMs = medianMs(m.upload->underLoad.latency);
  }
  // Responsiveness by the IETF draft, as the client reports it: the mean of both directions' figures.
  const measure::runResponsiveness run = measure::responsivenessOfRun(m);
  f.responsivenessRPM = run.rpm;
  if (run.rpm) {
    f.responsivenessConfidence = std::string(measure::figures::confidenceName(run.confidence));
    f.responsivenessRating = std::string(measure::figures::ratingName(measure::figures::ratingOf(*run.rpm)));
  }
  return f;
}

// Hands the engine's progress to the test control as the record's figures so far.
class progressToRecord : public measure::progressSink {
 public:
  explicit progressToRecord(progressCallback report) : report_(std::move(report)) {}

  void phaseStarted(std::string_view phase) override {
    phase_ = std::string(phase);
    send(std::nullopt);
  }
  void phaseProgress(std::string_view phase, double, double mbps) override {
    phase_ = std::string(phase);
    send(mbps);
  }
  void phaseFinished(const measure::measurement& soFar) override {
    finished_ = figuresOf(soFar);
    send(std::nullopt);
  }

 private:
  void send(std::optional<double> mbps) {
    if (report_) report_({phase_, mbps, finished_});
  }

  progressCallback report_;
  std::string phase_;
  testFigures finished_;
};

// The selectors' binding, checked against this machine and the service's address families before the login, as
// the client checks it. The name is looked up on this loop, never with a loop of the lookup's own: a test runs on
// a serving loop, whose other connections a slow name server must not hold up.
runtime::task<result<measure::socketBinding>> checkedBinding(testSelectors selectors, std::string host,
                                                             std::string port) {
  result<measure::socketBinding> binding = measure::bindingFor(selectorSetOf(selectors));
  if (!binding.ok() || binding.value().bindsNothing()) co_return binding;
  // Made before the co_await, not inside its expression: g++ 12 may destroy a temporary of an awaited expression
  // twice.
  runtime::task<result<std::vector<measure::endpoint>>> lookUp =
      measure::resolveService(std::move(host), std::move(port));
  result<std::vector<measure::endpoint>> endpoints = co_await std::move(lookUp);
  if (!endpoints.ok()) co_return error{endpoints.why()};
  std::vector<int> families;
  for (const measure::endpoint& e : endpoints.value()) {
    if (std::find(families.begin(), families.end(), e.family) == families.end()) families.push_back(e.family);
  }
  if (result<void> checked = measure::checkBinding(binding.value(), families); !checked.ok()) {
    co_return error{checked.why()};
  }
  co_return binding;
}

runtime::task<testOutcome> runTest(testRequest req, progressCallback progress, std::stop_token stop) {
  testOutcome out;
  result<measure::serviceTarget> target = measure::parseTarget(req.url);
  if (!target.ok()) {
    out.failure = target.why();
    co_return out;
  }
  runtime::task<result<measure::socketBinding>> checking =
      checkedBinding(req.selectors, target.value().host, target.value().port);
  result<measure::socketBinding> binding = co_await std::move(checking);
  if (!binding.ok()) {
    out.failure = binding.why();
    co_return out;
  }
  if (stop.stop_requested()) co_return out;  // asked during the lookup: the record has ended without the engine
  // The context, the sink and the loops' view live in this frame for the whole run, as the engine needs.
  progressToRecord sink(std::move(progress));
  measure::runContext ctx;
  ctx.target = std::move(target.value());
  ctx.target.binding = std::move(binding.value());
  ctx.login = {std::move(req.username), std::move(req.password)};
  ctx.settings.streams = measure::fixedStreams{req.streams};
  ctx.settings.window = req.window;
  ctx.progress = &sink;
  ctx.stop = std::move(stop);
  ctx.stopCause = [] { return std::string("the stop route"); };
  measure::runOutcome run = co_await measure::measureLink(ctx);
  out.warnings = std::move(run.warnings);
  if (!run.figures) {
    out.failure = std::move(run.failure);
    co_return out;
  }
  out.figures = figuresOf(*run.figures);
  if (run.figures->unfinished) out.failure = std::move(run.figures->unfinished);
  co_return out;
}

std::optional<std::string> checkSelectors(const testSelectors& s) {
  result<measure::socketBinding> binding = measure::bindingFor(selectorSetOf(s));
  if (!binding.ok()) return binding.why();
  return std::nullopt;
}

}  // namespace

testEngine measureEngine() { return {runTest, checkSelectors}; }

}  // namespace linkgauge::testrun
