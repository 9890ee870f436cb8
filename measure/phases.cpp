#include "measure/phases.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure/probe.hpp"
#include "measure/session.hpp"

namespace linkgauge::measure {

namespace {

using secondsD = std::chrono::duration<double>;

constexpr std::chrono::milliseconds sampleInterval{50};
constexpr std::chrono::milliseconds progressInterval{250};
// The service ends a download after 10 s; one that runs far longer is broken somewhere on the way.
constexpr std::chrono::seconds downloadLimit{60};
// 64 streams of 512 MiB need an hour at 600 Mbit/s; a slower link should use fewer or smaller uploads.
constexpr std::chrono::minutes uploadLimit{60};
// Each turn of a phase's loop moves data or waits up to sampleInterval, so this bounds a phase well past
// both limits above.
constexpr long maxLoopTurns = 1'000'000'000;

double secondsSince(steadyClock::time_point from, steadyClock::time_point to) { return secondsD(to - from).count(); }

// One bulk transfer of a phase. The libcurl callbacks only count: no copy, no clock beyond the first byte.
struct loadStream {
  easyHandle handle;
  steadyClock::time_point phaseStart;
  std::uint64_t bytes = 0;   // body bytes received, or handed to libcurl for sending
  std::uint64_t toSend = 0;  // uploads only
  bool moving = false;
  double firstAtSec = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  double endAtSec = 0;
  streamProgress progress;

  void markMoving() {
    moving = true;
    firstAtSec = secondsSince(phaseStart, steadyClock::now());
  }
};

std::size_t countBody(char*, std::size_t size, std::size_t count, void* self) {
  auto* s = static_cast<loadStream*>(self);
  const std::size_t n = size * count;
  if (!s->moving) s->markMoving();
  s->bytes += n;
  return n;
}

std::size_t fillZeros(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto* s = static_cast<loadStream*>(self);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, s->toSend - s->bytes));
  if (!s->moving) s->markMoving();
  std::memset(buffer, 0, n);
  s->bytes += n;
  return n;
}

// The streams of one phase; whatever way the phase ends, every handle leaves the loop before it is freed.
class streamSet {
 public:
  explicit streamSet(multiLoop& loop) : loop_(loop) {}
  ~streamSet() {
    for (auto& s : streams_) loop_.remove(s->handle);
  }
  streamSet(const streamSet&) = delete;
  streamSet& operator=(const streamSet&) = delete;

  loadStream& add(steadyClock::time_point phaseStart) {
    streams_.push_back(std::make_unique<loadStream>());
    streams_.back()->phaseStart = phaseStart;
    return *streams_.back();
  }
  std::vector<std::unique_ptr<loadStream>>& all() { return streams_; }

 private:
  multiLoop& loop_;
  std::vector<std::unique_ptr<loadStream>> streams_;
};

std::string mbpsText(double mbps) {
  char text[48];
  std::snprintf(text, sizeof text, "%10.1f Mbit/s", mbps);
  return text;
}

// Runs the streams to their ends with status probes alongside, once all of them move data, recording each
// stream's timeline. An error when a phase outlives `limit`.
result<probeFigures> drive(multiLoop& loop, streamSet& set, const serviceTarget& target, const std::string& cookie,
                           std::string_view phase, std::chrono::seconds limit, steadyClock::time_point start,
                           progressLine& progress) {
  auto& streams = set.all();
  probeRunner probes(loop, target, cookie);
  bool probing = false;
  std::size_t running = streams.size();
  auto nextSample = start + sampleInterval;
  auto lastProgressAt = start;
  std::uint64_t lastProgressBytes = 0;
  for (long turn = 0; turn < maxLoopTurns && running > 0; ++turn) {
    auto now = steadyClock::now();
    if (now - start > limit) {
      return error{std::string(phase) + " did not end within " + std::to_string(limit.count()) + " s"};
    }
    if (!probing) {
      probing = std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->moving || s->done; });
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(nextSample - now, steadyClock::duration(0)));
    if (probing) {
      probes.poll(now);
      wait = std::min(wait, probes.untilDue(now));
    }
    const auto finished = loop.step(wait);
    now = steadyClock::now();
    const double at = secondsSince(start, now);
    for (auto& s : streams) {
      if (s->moving && s->progress.samples.empty()) s->progress.samples.push_back({s->firstAtSec, 0});
    }
    for (const auto& f : finished) {
      if (probes.take(f)) continue;
      for (auto& s : streams) {
        if (s->done || s->handle.get() != f.handle) continue;
        s->done = true;
        s->result = f.result;
        s->endAtSec = at;
        if (s->moving) s->progress.samples.push_back({at, s->bytes});
        --running;
      }
    }
    if (now >= nextSample) {
      for (auto& s : streams) {
        if (s->moving && !s->done) s->progress.samples.push_back({at, s->bytes});
      }
      nextSample = now + sampleInterval;
    }
    if (now - lastProgressAt >= progressInterval) {
      std::uint64_t total = 0;
      for (const auto& s : streams) total += s->bytes;
      const double mbps =
          megabitsPerSecond(static_cast<double>(total - lastProgressBytes), secondsSince(lastProgressAt, now));
      progress.show(phase, at, mbpsText(mbps));
      lastProgressAt = now;
      lastProgressBytes = total;
    }
  }
  if (running > 0) return error{std::string(phase) + " did not end"};
  return probes.finish();
}

void showTotal(progressLine& progress, std::string_view phase, double seconds, double mbps) {
  progress.show(phase, seconds, mbpsText(mbps));
  progress.end();
}

}  // namespace

result<latencySummary> measureIdleLatency(multiLoop& loop, const serviceTarget& target, const std::string& cookie,
                                          int count, progressLine& progress) {
  easyHandle h;
  if (!h.valid()) return error{"cannot set up a libcurl handle"};
  prepareStatusRequest(h, target, cookie);
  const auto start = steadyClock::now();
  std::vector<double> samples;
  for (int i = 0; i <= count; ++i) {
    h.clearBody();
    const CURLcode code = loop.runOne(h);
    auto roundTrip = statusRoundTrip(h, code, target);
    if (!roundTrip.ok()) return error{roundTrip.why()};
    if (i == 0) continue;  // the request that opened the connection
    samples.push_back(roundTrip.value());
    progress.show("idle", secondsSince(start, steadyClock::now()),
                  "round trip " + std::to_string(i) + "/" + std::to_string(count));
  }
  progress.end();
  auto summary = summarizeLatencies(std::move(samples));
  if (!summary) return error{"no round trips measured"};
  return *summary;
}

result<downloadFigures> measureDownload(multiLoop& loop, const serviceTarget& target, const std::string& cookie,
                                        std::int64_t streams, progressLine& progress) {
  const auto start = steadyClock::now();
  streamSet set(loop);
  for (std::int64_t i = 0; i < streams; ++i) {
    loadStream& s = set.add(start);
    if (!s.handle.valid()) return error{"cannot set up a libcurl handle"};
    CURL* h = s.handle.get();
    curl_easy_setopt(h, CURLOPT_URL, target.download.c_str());
    curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &countBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    // Each stream its own connection: an idle one left in the pool must not be shared.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (!loop.add(s.handle)) return error{"cannot start a download stream"};
  }
  auto probes = drive(loop, set, target, cookie, "download", downloadLimit, start, progress);
  if (!probes.ok()) return error{probes.why()};

  downloadFigures f;
  f.underLoad = probes.value();
  std::vector<streamProgress> timelines;
  std::size_t index = 0;
  for (const auto& s : set.all()) {
    ++index;
    if (s->result != CURLE_OK || s->handle.responseCode() != 200) {
      return error{"download stream " + std::to_string(index) + ": " +
                   transferFailure(target.download, s->handle, s->result)};
    }
    f.streamBytes.push_back(s->bytes);
    timelines.push_back(s->progress);
  }
  const auto window = findCommonWindow(timelines);
  if (!window) return error{target.download + ": the streams never ran at the same time"};
  f.windowSec = window->seconds();
  f.streamMbps = ratesOverWindow(timelines, *window);
  for (double r : f.streamMbps) f.totalMbps += r;
  showTotal(progress, "download", secondsSince(start, steadyClock::now()), f.totalMbps);
  return f;
}

result<uploadFigures> measureUpload(multiLoop& loop, const serviceTarget& target, const std::string& cookie,
                                    std::int64_t streams, std::uint64_t bytesPerStream, progressLine& progress) {
  const auto start = steadyClock::now();
  streamSet set(loop);
  for (std::int64_t i = 0; i < streams; ++i) {
    loadStream& s = set.add(start);
    if (!s.handle.valid()) return error{"cannot set up a libcurl handle"};
    s.toSend = bytesPerStream;
    CURL* h = s.handle.get();
    curl_easy_setopt(h, CURLOPT_URL, target.upload.c_str());
    curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytesPerStream));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &fillZeros);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferBytes);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The service reads a declared body at once; waiting for an interim reply would only add a round trip.
    s.handle.setHeaders({"Content-Type: application/octet-stream", "Expect:"});
    s.handle.keepBody();
    if (!loop.add(s.handle)) return error{"cannot start an upload stream"};
  }
  auto probes = drive(loop, set, target, cookie, "upload", uploadLimit, start, progress);
  if (!probes.ok()) return error{probes.why()};

  uploadFigures f;
  f.underLoad = probes.value();
  std::uint64_t total = 0;
  std::size_t index = 0;
  for (const auto& s : set.all()) {
    ++index;
    const std::string name = "upload stream " + std::to_string(index) + ": ";
    if (s->result != CURLE_OK || s->handle.responseCode() != 200) {
      return error{name + transferFailure(target.upload, s->handle, s->result)};
    }
    const auto reply = nlohmann::json::parse(s->handle.body(), nullptr, false);
    const auto count = reply.is_object() ? reply.find("received_bytes") : reply.end();
    if (count == reply.end() || !count->is_number_unsigned()) {
      return error{name + target.upload + ": the reply holds no received_bytes count"};
    }
    const auto received = count->get<std::uint64_t>();
    if (received != s->toSend || s->bytes != s->toSend) {
      return error{name + "the service counted " + std::to_string(received) + " of the " +
                   std::to_string(s->toSend) + " bytes sent"};
    }
    f.streamBytes.push_back(s->bytes);
    f.receivedBytes.push_back(received);
    f.streamMbps.push_back(megabitsPerSecond(static_cast<double>(s->bytes), s->endAtSec));
    f.elapsedSec = std::max(f.elapsedSec, s->endAtSec);
    total += s->bytes;
  }
  f.totalMbps = megabitsPerSecond(static_cast<double>(total), f.elapsedSec);
  showTotal(progress, "upload", f.elapsedSec, f.totalMbps);
  return f;
}

}  // namespace linkgauge::measure
