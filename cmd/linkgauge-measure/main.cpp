// linkgauge-measure: logs in to a linkgauge service, measures idle latency, download, upload and the latency
// under each load, prints a table or one JSON document, and logs out; with --via, once per WAN. The measuring is
// the engine's (measure/engine.hpp); this host gives it its options, loops, progress line and stop signals, and
// renders what comes back.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/write_all.hpp"
#include "cmd/linkgauge-measure/stop_signals.hpp"
#include "jsonout/document.hpp"
#include "measure/cli/options.hpp"
#include "measure/cli/password.hpp"
#include "measure/cli/progress_line.hpp"
#include "measure/cli/prometheus_export.hpp"
#include "measure/cli/wan_report.hpp"
#include "measure/engine.hpp"
#include "measure/target.hpp"
#include "runtime/cpu_count.hpp"
#include "runtime/loop.hpp"

namespace {

namespace measure = linkgauge::measure;
namespace runtime = linkgauge::runtime;

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

constexpr std::string_view programName = "linkgauge-measure";

void complain(const std::string& message) {
  (void)linkgauge::writeAll(STDERR_FILENO, std::string(programName) + ": " + message + "\n");
}

int usageError(const std::string& message) {
  (void)linkgauge::writeAll(STDERR_FILENO, std::string(programName) + ": " + message + "\n" + measure::usageText());
  return exitUsage;
}

// The loops the streams run on, a thread each: one per usable CPU, no more than there are streams. They end
// with the object.
class streamLoops {
 public:
  explicit streamLoops(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<runtime::eventLoop>(runtime::beforeSleep::sleepAtOnce));
      pointers_.push_back(loops_.back().get());
    }
    for (auto* loop : pointers_) threads_.emplace_back([loop] { loop->run(); });
  }
  ~streamLoops() {
    for (auto* loop : pointers_) loop->stop();
    for (auto& t : threads_) t.join();
  }
  streamLoops(const streamLoops&) = delete;
  streamLoops& operator=(const streamLoops&) = delete;
  std::span<runtime::eventLoop* const> loops() const { return pointers_; }

 private:
  std::vector<std::unique_ptr<runtime::eventLoop>> loops_;
  std::vector<runtime::eventLoop*> pointers_;
  std::vector<std::thread> threads_;
};

// Everything one command measures and what came of it.
struct commandRun {
  const measure::measureOptions& options;
  const measure::serviceTarget& target;
  std::string password;
  measure::progressLine& progress;
  bool showProgress = false;
  std::span<runtime::eventLoop* const> loops;
  std::stop_source stop;
  measure::stopSignals& signals;
  std::vector<measure::wanResult> wans;
  bool allMeasured = true;
};

// Turns the first stop signal into a stop request.
runtime::task<void> watchSignals(commandRun& run) {
  runtime::pollable p;
  p.fd = run.signals.readEnd();
  p.readable = false;
  if (p.fd < 0 || !runtime::currentLoop().watch(p)) co_return;
  co_await runtime::readable(p);
  (void)run.signals.take();
  run.stop.request_stop();
}

// One WAN after another against the same service; a WAN that fails leaves the others' figures standing.
runtime::task<void> measureEachWAN(commandRun& run, runtime::eventLoop& loop) {
  const bool viaForm = !run.options.Via.empty();
  const std::vector<measure::selectorSet> sets = measure::selectorSetsOf(run.options);
  for (const auto& selectors : sets) {
    const std::string via = "via " + measure::describeSelectors(selectors);
    const std::string which = viaForm ? via + ": " : "";
    if (viaForm && run.showProgress) {
      const std::string heading = "WAN " + std::to_string(run.wans.size() + 1) + " of " + std::to_string(sets.size());
      (void)linkgauge::writeAll(STDERR_FILENO, heading + ", " + via + "\n");
    }
    measure::wanResult w;
    w.selectors = selectors;
    auto binding = measure::bindingFor(selectors, run.target.host, run.target.port);
    if (!binding.ok()) {
      w.failure = binding.why();
    } else {
      measure::runContext ctx;
      ctx.target = run.target;
      ctx.target.binding = binding.value();
      ctx.login = {run.options.User, run.password};
      ctx.settings.streams = run.options.Streams;
      ctx.settings.window = std::chrono::seconds(run.options.Seconds);
      ctx.settings.uploadBytesPerRequest = run.options.UploadBytes;
      ctx.progress = &run.progress;
      ctx.stop = run.stop.get_token();
      ctx.loops = run.loops;
      ctx.stopCause = [&run] { return measure::signalName(run.signals.take()); };
      measure::runOutcome outcome = co_await measure::measureLink(ctx);
      run.progress.end();
      for (const auto& warning : outcome.warnings) complain("warning: " + which + warning);
      w.figures = std::move(outcome.figures);
      w.failure = std::move(outcome.failure);
    }
    if (!w.figures) {
      complain(which + w.failure);
      run.allMeasured = false;
    } else if (w.figures->unfinished) {
      complain(which + *w.figures->unfinished);
      run.allMeasured = false;
    }
    run.wans.push_back(std::move(w));
    // A stopped run measures no further WAN.
    if (run.stop.stop_requested()) break;
  }
  loop.stop();
}

// With --prometheus, every WAN's figures (a failed run's too: its `succeeded` is 0) to the file; false when
// the write failed, which is said.
bool exportFigures(const measure::measureOptions& options, const std::vector<measure::wanResult>& results) {
  if (!options.Prometheus) return true;
  const double finished = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<measure::figures::exportedWAN> wans;
  for (const auto& w : results) wans.push_back(measure::exportedOf(w, finished));
  auto written = measure::figures::writePrometheusFile(*options.Prometheus, wans);
  if (written.ok()) return true;
  complain(written.why());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const measure::parsedOptions parsed = measure::parseOptions(args);
  if (parsed.kind == linkgauge::parseOutcome::help) {
    return linkgauge::writeAll(STDOUT_FILENO, measure::usageText()) ? exitSuccess : exitFailure;
  }
  if (parsed.kind == linkgauge::parseOutcome::failed) return usageError(parsed.message);
  const measure::measureOptions& options = parsed.options;

  auto target = measure::parseTarget(options.URL);
  if (!target.ok()) return usageError(target.why());
  if (auto why = measure::prometheusOptionError(options)) return usageError(*why);

  const std::string prompt = "Password for " + options.User + " at " + target.value().base + ": ";
  auto password = measure::obtainPassword(options.PasswordFile, std::getenv("LINKGAUGE_PASSWORD"), prompt);
  if (!password) {
    return usageError("no password: give --password-file FILE, set LINKGAUGE_PASSWORD, or run on a terminal");
  }
  if (!password->ok()) {
    complain(password->why());
    return exitFailure;
  }

  // Progress goes to standard error and only to a terminal, so a table or document on standard output stays clean.
  const bool showProgress = !options.JSON && ::isatty(STDERR_FILENO);
  measure::progressLine progress(showProgress ? STDERR_FILENO : -1);
  const auto* fixed = std::get_if<measure::fixedStreams>(&options.Streams);
  const auto mostStreams =
      fixed != nullptr ? static_cast<std::size_t>(fixed->count) : measure::figures::maxPhaseIntervals;
  const auto loopCount = std::min<std::size_t>(runtime::usableCPUs(), mostStreams);
  streamLoops streams(loopCount);
  // From here on a first SIGINT or SIGTERM stops the run and prints what it measured.
  measure::stopSignals signals;
  commandRun run{options, target.value(), password->value(), progress, showProgress, streams.loops(), {}, signals, {},
                 true};
  {
    runtime::eventLoop loop;
    loop.spawn(watchSignals(run));
    loop.spawn(measureEachWAN(run, loop));
    loop.run();
  }
  // A single run without figures prints nothing on standard output; one that stopped early prints what it has.
  const bool viaForm = !options.Via.empty();
  if (!viaForm && !run.wans.back().figures) {
    (void)exportFigures(options, run.wans);
    return exitFailure;
  }
  std::string out;
  if (options.JSON) {
    for (const auto& w : run.wans) out += linkgauge::jsonout::render(measure::wanDocument(w, target.value().base));
  } else {
    out = measure::wanTable(run.wans, viaForm);
  }
  // A reader that went away ends the process by SIGPIPE; any other failed write is a failure.
  const bool printed = linkgauge::writeAll(STDOUT_FILENO, out);
  const bool exported = exportFigures(options, run.wans);
  return printed && exported && run.allMeasured ? exitSuccess : exitFailure;
}
