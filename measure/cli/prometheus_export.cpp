#include "measure/cli/prometheus_export.hpp"

#include "base/units.hpp"
#include "measure/figures/stats.hpp"

namespace linkgauge::measure {

namespace {

figures::exportedWAN selectorsOf(const selectorSet& s) {
  figures::exportedWAN w;
  w.Interface = s.Interface;
  w.BindIP = s.BindIP;
  w.Mark = s.Mark;
  return w;
}

template <typename phase>
figures::exportedDirection directionOf(const phase& p, std::uint64_t bytes) {
  figures::exportedDirection d;
  d.bitsPerSecond = p.rates.totalMbps * bitsPerMegabit;
  d.wholeWindowBitsPerSecond = p.rates.wholeWindowMbps * bitsPerMegabit;
  d.bytes = bytes;
  d.connections = p.streamBytes.size();
  if (const auto& l = p.underLoad.latency) {
    d.latencyMedianUs = l->medianUs;
    d.latencyP90Us = l->p90Us;
  }
  if (const auto& l = p.underLoad.newConnection) {
    d.newConnectionLatencyMedianUs = l->medianUs;
    d.newConnectionLatencyP90Us = l->p90Us;
  }
  d.probeFailures = p.underLoad.failures;
  d.probesSkipped = p.underLoad.skipped;
  d.responsiveness = p.responsiveness.figures;
  d.responsivenessConfidence = p.responsiveness.confidence;
  d.throughputConfidence = p.rateConfidence;
  return d;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) {
  std::uint64_t total = 0;
  for (auto x : v) total += x;
  return total;
}

}  // namespace

figures::exportedWAN exportedOf(const wanResult& wan, double finishedUnixSeconds) {
  figures::exportedWAN w = selectorsOf(wan.selectors);
  w.finishedUnixSeconds = finishedUnixSeconds;
  if (!wan.figures) return w;
  const measurement& m = *wan.figures;
  w.succeeded = !m.unfinished;
  if (m.idle) {
    w.idleLatencyMinUs = m.idle->minUs;
    w.idleLatencyMedianUs = m.idle->medianUs;
    w.idleLatencyP90Us = m.idle->p90Us;
    w.idleRoundTrips = m.idle->count;
  }
  if (m.download) w.download = directionOf(*m.download, sum(m.download->streamBytes));
  if (m.upload) w.upload = directionOf(*m.upload, sum(m.upload->streamBytes));
  return w;
}

std::optional<std::string> prometheusOptionError(const measureOptions& options) {
  if (!options.Prometheus) return std::nullopt;
  std::vector<figures::exportedWAN> wans;
  for (const auto& s : selectorSetsOf(options)) wans.push_back(selectorsOf(s));
  if (auto why = figures::sameSeriesError(wans)) return "--prometheus: " + *why;
  return std::nullopt;
}

}  // namespace linkgauge::measure
