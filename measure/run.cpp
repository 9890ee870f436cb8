#include "measure/run.hpp"

#include <algorithm>
#include <cstdio>

#include "measure/phases.hpp"
#include "measure/session.hpp"

namespace linkgauge::measure {

namespace {

// A stream below this share of the phase's median stream did not get its part of the link.
constexpr double farBelowShare = 0.25;
// Loaded latency within this factor of the idle median and 90th percentile is the idle level. A full link with
// a queue raises at least the percentile; one without (a policer, a path that queues nothing) may not, which is
// why this is a warning and says both.
constexpr double idleLevelFactor = 1.05;

// Runs the phases in turn, each into `m`; the first that does not finish says so in `m.unfinished`.
void measureInSession(const measureOptions& options, const serviceTarget& target, multiLoop& loop,
                      const std::string& cookie, progressLine& progress, measurement& m) {
  const std::chrono::seconds window(options.Seconds);
  auto idle = measureIdleLatency(loop, target, cookie, idleRoundTrips, progress);
  if (!idle.ok()) {
    m.unfinished = idle.why();
    return;
  }
  m.idle = idle.value();
  auto download = measureDownload(target, cookie, options.Streams, window, progress);
  if (!download.ok()) {
    m.unfinished = download.why();
    return;
  }
  m.download = std::move(download.value());
  auto upload = measureUpload(target, cookie, options.Streams, window, options.UploadBytes, progress);
  if (!upload.ok()) {
    m.unfinished = upload.why();
    return;
  }
  m.upload = std::move(upload.value());
}

void warnOfSlowStreams(const std::string& phase, const std::vector<double>& mbps, std::vector<std::string>& out) {
  if (mbps.size() < 2) return;
  std::vector<double> sorted = mbps;
  std::sort(sorted.begin(), sorted.end());
  const double median = quantile(sorted, 0.5);
  for (std::size_t i = 0; i < mbps.size(); ++i) {
    if (mbps[i] >= median * farBelowShare) continue;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s stream %zu ran at %.1f Mbit/s, far below the others (median %.1f): the streams did not "
                  "share the link evenly",
                  phase.c_str(), i + 1, mbps[i], median);
    out.emplace_back(text);
  }
}

void warnOfIdleLatency(const std::string& phase, const latencySummary& idle, const probeFigures& p,
                       std::vector<std::string>& out) {
  if (!p.latency) return;
  const latencySummary& loaded = *p.latency;
  if (loaded.medianUs > idle.medianUs * idleLevelFactor || loaded.p90Us > idle.p90Us * idleLevelFactor) return;
  char text[300];
  std::snprintf(text, sizeof text,
                "latency under the %s load (median %.3f ms, p90 %.3f ms) stayed at the idle level (%.3f ms, "
                "%.3f ms): either the path queues nothing or the streams did not fill it",
                phase.c_str(), loaded.medianUs / 1e3, loaded.p90Us / 1e3, idle.medianUs / 1e3, idle.p90Us / 1e3);
  out.emplace_back(text);
}

}  // namespace

std::vector<std::string> loadWarnings(const measurement& m) {
  std::vector<std::string> out;
  if (m.download) {
    warnOfSlowStreams("download", m.download->rates.streamMbps, out);
    if (m.idle) warnOfIdleLatency("download", *m.idle, m.download->underLoad, out);
  }
  if (m.upload) {
    warnOfSlowStreams("upload", m.upload->rates.streamMbps, out);
    if (m.idle) warnOfIdleLatency("upload", *m.idle, m.upload->underLoad, out);
  }
  return out;
}

result<measurement> runMeasurement(const measureOptions& options, const serviceTarget& target,
                                   const std::string& password, progressLine& progress,
                                   std::vector<std::string>& warnings) {
  multiLoop loop;
  if (!loop.valid()) return error{"cannot set up libcurl"};
  auto cookie = login(loop, target, options.User, password);
  if (!cookie.ok()) return error{cookie.why()};
  measurement m;
  m.url = target.base;
  m.streams = options.Streams;
  m.seconds = options.Seconds;
  measureInSession(options, target, loop, cookie.value(), progress, m);
  progress.end();
  // The session is closed however the phases went.
  auto out = logout(loop, target, cookie.value());
  if (!out.ok()) warnings.push_back(out.why());
  for (auto& w : loadWarnings(m)) warnings.push_back(std::move(w));
  return m;
}

}  // namespace linkgauge::measure
