#include "measure/cli/report.hpp"

#include <cmath>
#include <cstdio>
#include <variant>

#include "base/units.hpp"
#include "base/version.hpp"
#include "measure/figures/phase_responsiveness.hpp"

namespace linkgauge::measure {

namespace {

constexpr double microsecondsPerSecond = 1e6;
constexpr double microsecondsPerMillisecond = 1e3;

std::int64_t bitsPerSecond(double mbps) { return std::llround(mbps * bitsPerMegabit); }
std::int64_t wholeMicroseconds(double us) { return std::llround(us); }
std::int64_t secondsAsMicroseconds(double sec) { return wholeMicroseconds(sec * microsecondsPerSecond); }

void setLatency(jsonout::document& d, const std::string& prefix, const std::optional<latencySummary>& l) {
  d.set(prefix + "probes", l ? l->count : std::size_t{0});
  if (l) {
    d.set(prefix + "latency_median_us", wholeMicroseconds(l->medianUs));
    d.set(prefix + "latency_p90_us", wholeMicroseconds(l->p90Us));
    d.set(prefix + "rpm", roundTripsPerMinute(l->medianUs));
  } else {
    d.set(prefix + "latency_median_us", nullptr);
    d.set(prefix + "latency_p90_us", nullptr);
    d.set(prefix + "rpm", nullptr);
  }
}

void setLatencyUnderLoad(jsonout::document& d, const std::string& phase, const probeFigures& p) {
  setLatency(d, phase + "_", p.latency);
  setLatency(d, phase + "_new_connection_", p.newConnection);
  d.set(phase + "_probe_failures", p.failures);
  d.set(phase + "_probes_skipped", p.skipped);
}

void setRates(jsonout::document& d, const std::string& phase, const rateFigures& r,
              const std::optional<figures::confidence>& confidence) {
  d.set(phase + "_streams", r.streamMbps.size());
  d.set(phase + "_bits_per_sec", bitsPerSecond(r.totalMbps));
  if (confidence) {
    d.set(phase + "_throughput_confidence", figures::confidenceName(*confidence));
  } else {
    d.set(phase + "_throughput_confidence", nullptr);
  }
  d.set(phase + "_window_us", secondsAsMicroseconds(r.windowSec));
  d.set(phase + "_window_start_us", secondsAsMicroseconds(r.windowStartSec));
  d.set(phase + "_window_bytes", r.windowBytes);
  d.set(phase + "_whole_window_bits_per_sec", bitsPerSecond(r.wholeWindowMbps));
  d.set(phase + "_whole_window_us", secondsAsMicroseconds(r.wholeWindowSec));
}

template <typename T>
void setOptional(jsonout::document& d, const std::string& key, const std::optional<T>& v) {
  if (v) {
    d.set(key, *v);
  } else {
    d.set(key, nullptr);
  }
}

void setOptionalMicroseconds(jsonout::document& d, const std::string& key, const std::optional<double>& us) {
  setOptional(d, key, us ? std::optional<std::int64_t>(wholeMicroseconds(*us)) : std::nullopt);
}

void setResponsiveness(jsonout::document& d, const std::string& phase, const phaseResponsiveness& r) {
  const auto& f = r.figures;
  setOptional(d, phase + "_responsiveness_rpm", f.rpm);
  d.set(phase + "_responsiveness_confidence", figures::confidenceName(r.confidence));
  d.set(phase + "_responsiveness_intervals", r.intervals);
  setOptional(d, phase + "_foreign_rpm", f.foreignRPM);
  setOptional(d, phase + "_loaded_rpm", f.loadedRPM);
  d.set(phase + "_handshakes", f.handshakes);
  setOptionalMicroseconds(d, phase + "_handshake_trimmed_us", f.handshakeTrimmedUs);
  d.set(phase + "_http_round_trips", f.httpRoundTrips);
  setOptionalMicroseconds(d, phase + "_http_trimmed_us", f.httpTrimmedUs);
  d.set(phase + "_self_samples", f.selfSamples);
  setOptionalMicroseconds(d, phase + "_self_trimmed_us", f.selfTrimmedUs);
}

std::string format(const char* pattern, double a) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a);
  return text;
}

std::string row(const char* phase, const std::string& throughput, const std::optional<latencySummary>& latency,
                const std::string& note) {
  char text[256];
  if (latency) {
    std::snprintf(text, sizeof text, "%-10s %16s %11.3f ms %11.3f ms %10lld RPM   %s\n", phase, throughput.c_str(),
                  latency->medianUs / microsecondsPerMillisecond, latency->p90Us / microsecondsPerMillisecond,
                  static_cast<long long>(roundTripsPerMinute(latency->medianUs)), note.c_str());
  } else {
    std::snprintf(text, sizeof text, "%-10s %16s %14s %14s %14s   %s\n", phase, throughput.c_str(), "-", "-", "-",
                  note.c_str());
  }
  return text;
}

std::string streamList(const std::vector<double>& mbps) {
  std::string out;
  for (double r : mbps) out += format(" %.1f", r);
  return out;
}

std::string probeNote(const probeFigures& p) {
  std::string note = std::to_string(p.latency ? p.latency->count : 0) + " probes";
  if (p.newConnection) {
    note += format(", new connection p50 %.3f ms", p.newConnection->medianUs / microsecondsPerMillisecond) + " (" +
            std::to_string(p.newConnection->count) + ")";
  }
  if (p.failures > 0) note += ", " + std::to_string(p.failures) + " failed";
  if (p.skipped > 0) note += ", " + std::to_string(p.skipped) + " skipped";
  return note;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) {
  std::uint64_t total = 0;
  for (auto x : v) total += x;
  return total;
}

// The steady window, the whole one, and with a ramp how many streams it opened and how its rate settled.
std::string windowText(const rateFigures& r, const std::optional<figures::confidence>& rampConfidence) {
  std::string out = format(" Mbit/s over the %.2f s steady window", r.windowSec) +
                    format(" (from %.2f s into the phase)", r.windowStartSec) +
                    format("; %.1f Mbit/s", r.wholeWindowMbps);
  if (!rampConfidence) return out + format(" over the whole %.2f s all streams ran\n", r.wholeWindowSec);
  return out + format(" over the whole %.2f s of load; ", r.wholeWindowSec) + std::to_string(r.streamMbps.size()) +
         " streams, the rate's confidence " + std::string(figures::confidenceName(*rampConfidence)) + "\n";
}

std::string phaseRPMText(const char* phase, const std::optional<phaseResponsiveness>& r) {
  if (!r) return "";
  std::string out = std::string(", ") + phase + " ";
  out += r->figures.rpm ? std::to_string(*r->figures.rpm) : std::string("-");
  if (r->figures.foreignRPM && r->figures.loadedRPM) {
    out += " (foreign " + std::to_string(*r->figures.foreignRPM) + ", loaded " + std::to_string(*r->figures.loadedRPM) +
           ")";
  }
  return out;
}

// The draft's figure of the run and of each phase, on one line.
std::string responsivenessLine(const measurement& m) {
  const runResponsiveness run = responsivenessOfRun(m);
  std::string out = "responsiveness under working conditions: ";
  if (run.rpm) {
    out += std::to_string(*run.rpm) + " RPM, " + std::string(figures::ratingName(figures::ratingOf(*run.rpm))) + ", " +
           std::string(figures::confidenceName(run.confidence)) + " confidence";
  } else {
    out += "-";
  }
  const auto of = [](const auto& phase) {
    return phase ? std::optional<phaseResponsiveness>(phase->responsiveness) : std::nullopt;
  };
  return out + phaseRPMText("download", of(m.download)) + phaseRPMText("upload", of(m.upload)) + "\n";
}

}  // namespace

jsonout::document reportDocument(const measurement& m) {
  jsonout::document d;
  d.set("version", programVersion);
  d.set("url", m.url);
  if (const auto* fixed = std::get_if<fixedStreams>(&m.streams)) {
    d.set("streams", fixed->count);
  } else {
    d.set("streams", "auto");
  }
  d.set("seconds", m.seconds);

  if (m.idle) {
    d.set("idle_round_trips", m.idle->count);
    d.set("idle_latency_min_us", wholeMicroseconds(m.idle->minUs));
    d.set("idle_latency_median_us", wholeMicroseconds(m.idle->medianUs));
    d.set("idle_latency_p90_us", wholeMicroseconds(m.idle->p90Us));
    d.set("idle_rpm", roundTripsPerMinute(m.idle->medianUs));
  }

  if (m.download) {
    const auto& dl = *m.download;
    for (std::size_t i = 0; i < dl.streamBytes.size(); ++i) {
      const std::string key = "download_stream_" + std::to_string(i + 1);
      d.set(key + "_bytes", dl.streamBytes[i]);
      d.set(key + "_bits_per_sec", bitsPerSecond(dl.rates.streamMbps[i]));
    }
    d.set("download_bytes", sum(dl.streamBytes));
    setRates(d, "download", dl.rates, dl.rateConfidence);
    setLatencyUnderLoad(d, "download", dl.underLoad);
    setResponsiveness(d, "download", dl.responsiveness);
  }

  if (m.upload) {
    const auto& up = *m.upload;
    for (std::size_t i = 0; i < up.streamBytes.size(); ++i) {
      const std::string key = "upload_stream_" + std::to_string(i + 1);
      d.set(key + "_bytes", up.streamBytes[i]);
      d.set(key + "_received_bytes", up.receivedBytes[i]);
      d.set(key + "_requests", up.requests[i]);
      d.set(key + "_bits_per_sec", bitsPerSecond(up.rates.streamMbps[i]));
    }
    d.set("upload_bytes", sum(up.streamBytes));
    d.set("upload_received_bytes", sum(up.receivedBytes));
    d.set("upload_requests", sum(up.requests));
    setRates(d, "upload", up.rates, up.rateConfidence);
    d.set("upload_elapsed_us", secondsAsMicroseconds(up.elapsedSec));
    setLatencyUnderLoad(d, "upload", up.underLoad);
    setResponsiveness(d, "upload", up.responsiveness);
  }
  if (m.download || m.upload) {
    const runResponsiveness run = responsivenessOfRun(m);
    setOptional(d, "responsiveness_rpm", run.rpm);
    if (run.rpm) {
      d.set("responsiveness_confidence", figures::confidenceName(run.confidence));
      d.set("responsiveness_rating", figures::ratingName(figures::ratingOf(*run.rpm)));
    } else {
      d.set("responsiveness_confidence", nullptr);
      d.set("responsiveness_rating", nullptr);
    }
  }
  if (m.unfinished) d.set("unfinished", *m.unfinished);
  return d;
}

std::string reportTable(const measurement& m) {
  std::string out = m.url + ", ";
  if (const auto* fixed = std::get_if<fixedStreams>(&m.streams)) {
    out += std::to_string(fixed->count) + (fixed->count == 1 ? " stream, " : " streams, ") + std::to_string(m.seconds) +
           " s each way\n\n";
  } else {
    out += "streams added a second until stable (auto), at most " + std::to_string(m.seconds) + " s each way\n\n";
  }
  char head[256];
  std::snprintf(head, sizeof head, "%-10s %16s %14s %14s %14s\n", "", "throughput", "latency p50", "p90",
                "responsiveness");
  out += head;
  if (m.idle) {
    out += row("idle", "-", m.idle,
               format("min %.3f ms, ", m.idle->minUs / microsecondsPerMillisecond) + std::to_string(m.idle->count) +
                   " round trips");
  }
  if (m.download) {
    out += row("download", format("%.1f Mbit/s", m.download->rates.totalMbps), m.download->underLoad.latency,
               probeNote(m.download->underLoad));
  }
  if (m.upload) {
    out += row("upload", format("%.1f Mbit/s", m.upload->rates.totalMbps), m.upload->underLoad.latency,
               probeNote(m.upload->underLoad));
  }
  out += "\n";
  if (m.download) {
    const auto& dl = *m.download;
    out += "download: " + std::to_string(sum(dl.streamBytes)) + " body bytes in all, " +
           std::to_string(dl.rates.windowBytes) + " in the steady window; per stream" +
           streamList(dl.rates.streamMbps) + windowText(dl.rates, dl.rateConfidence);
  }
  if (m.upload) {
    const auto& up = *m.upload;
    out += "upload:   " + std::to_string(sum(up.streamBytes)) + " bytes sent and counted in " +
           std::to_string(sum(up.requests)) + " requests, " + std::to_string(up.rates.windowBytes) +
           " acknowledged in the steady window; per stream" + streamList(up.rates.streamMbps) +
           windowText(up.rates, up.rateConfidence);
  }
  if (m.download || m.upload) out += responsivenessLine(m);
  if (m.unfinished) out += "not finished: " + *m.unfinished + "\n";
  return out;
}

}  // namespace linkgauge::measure
