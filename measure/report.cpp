#include "measure/report.hpp"

#include <cmath>
#include <cstdio>

#include "base/version.hpp"

namespace linkgauge::measure {

namespace {

constexpr double bitsPerMegabit = 1e6;
constexpr double microsecondsPerSecond = 1e6;
constexpr double microsecondsPerMillisecond = 1e3;

std::int64_t bitsPerSecond(double mbps) { return std::llround(mbps * bitsPerMegabit); }
std::int64_t wholeMicroseconds(double us) { return std::llround(us); }

void setLatencyUnderLoad(jsonout::document& d, const std::string& phase, const probeFigures& p) {
  d.set(phase + "_probes", p.latency ? p.latency->count : std::size_t{0});
  d.set(phase + "_probe_failures", p.failures);
  if (p.latency) {
    d.set(phase + "_latency_median_us", wholeMicroseconds(p.latency->medianUs));
    d.set(phase + "_latency_p90_us", wholeMicroseconds(p.latency->p90Us));
    d.set(phase + "_rpm", roundTripsPerMinute(p.latency->medianUs));
  } else {
    d.set(phase + "_latency_median_us", nullptr);
    d.set(phase + "_latency_p90_us", nullptr);
    d.set(phase + "_rpm", nullptr);
  }
}

// `pattern` must take exactly one double, as the compiler cannot check it here. Text past 63
// characters is cut.
std::string format(const char* pattern, double a) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a);
  return text;
}

// Both branches fill the same widths: 11 digits plus " ms" and 10 digits plus " RPM" each make the
// 14 columns that a "-" is padded to. The columns take 75 characters, which leaves 179 for the
// note before the text, and with it the newline, would be cut.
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

// Each rate brings its own leading space, so the list joins straight onto "per stream": 941.2 and
// 938.7 give " 941.2 938.7".
std::string streamList(const std::vector<double>& mbps) {
  std::string out;
  for (double r : mbps) out += format(" %.1f", r);
  return out;
}

std::string probeNote(const probeFigures& p) {
  std::string note = std::to_string(p.latency ? p.latency->count : 0) + " probes";
  if (p.failures > 0) note += ", " + std::to_string(p.failures) + " failed";
  return note;
}

}  // namespace

jsonout::document reportDocument(const measurement& m) {
  jsonout::document d;
  d.set("version", serviceVersion);
  d.set("url", m.url);
  d.set("streams", m.streams);

  d.set("idle_round_trips", m.idle.count);
  d.set("idle_latency_min_us", wholeMicroseconds(m.idle.minUs));
  d.set("idle_latency_median_us", wholeMicroseconds(m.idle.medianUs));
  d.set("idle_latency_p90_us", wholeMicroseconds(m.idle.p90Us));
  d.set("idle_rpm", roundTripsPerMinute(m.idle.medianUs));

  const auto& dl = m.download;
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i < dl.streamBytes.size(); ++i) {
    const std::string key = "download_stream_" + std::to_string(i + 1);
    d.set(key + "_bytes", dl.streamBytes[i]);
    d.set(key + "_bits_per_sec", bitsPerSecond(dl.streamMbps[i]));
    downloaded += dl.streamBytes[i];
  }
  d.set("download_bytes", downloaded);
  d.set("download_bits_per_sec", bitsPerSecond(dl.totalMbps));
  d.set("download_window_us", wholeMicroseconds(dl.windowSec * microsecondsPerSecond));
  setLatencyUnderLoad(d, "download", dl.underLoad);

  const auto& up = m.upload;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < up.streamBytes.size(); ++i) {
    const std::string key = "upload_stream_" + std::to_string(i + 1);
    d.set(key + "_bytes", up.streamBytes[i]);
    d.set(key + "_received_bytes", up.receivedBytes[i]);
    d.set(key + "_bits_per_sec", bitsPerSecond(up.streamMbps[i]));
    sent += up.streamBytes[i];
    received += up.receivedBytes[i];
  }
  d.set("upload_bytes", sent);
  d.set("upload_received_bytes", received);
  d.set("upload_bits_per_sec", bitsPerSecond(up.totalMbps));
  d.set("upload_elapsed_us", wholeMicroseconds(up.elapsedSec * microsecondsPerSecond));
  setLatencyUnderLoad(d, "upload", up.underLoad);
  return d;
}

std::string reportTable(const measurement& m) {
  const auto& dl = m.download;
  const auto& up = m.upload;
  std::uint64_t downloaded = 0;
  for (auto b : dl.streamBytes) downloaded += b;
  std::uint64_t sent = 0;
  for (auto b : up.streamBytes) sent += b;

  std::string out = m.url + ", " + std::to_string(m.streams) + (m.streams == 1 ? " stream\n\n" : " streams\n\n");
  char head[256];
  std::snprintf(head, sizeof head, "%-10s %16s %14s %14s %14s\n", "", "throughput", "latency p50", "p90",
                "responsiveness");
  out += head;
  out += row("idle", "-", m.idle,
             format("min %.3f ms, ", m.idle.minUs / microsecondsPerMillisecond) + std::to_string(m.idle.count) +
                 " round trips");
  out += row("download", format("%.1f Mbit/s", dl.totalMbps), dl.underLoad.latency, probeNote(dl.underLoad));
  out += row("upload", format("%.1f Mbit/s", up.totalMbps), up.underLoad.latency, probeNote(up.underLoad));
  out += "\n";
  out += "download: " + std::to_string(downloaded) + " bytes; per stream" + streamList(dl.streamMbps) +
         format(" Mbit/s over the %.2f s all streams ran\n", dl.windowSec);
  out += "upload:   " + std::to_string(sent) + " bytes sent and counted; per stream" + streamList(up.streamMbps) +
         format(" Mbit/s, %.2f s in all\n", up.elapsedSec);
  return out;
}

}  // namespace linkgauge::measure
