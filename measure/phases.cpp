#include "measure/phases.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "measure/probe.hpp"
#include "measure/raw_download.hpp"
#include "measure/session.hpp"

namespace linkgauge::measure {

namespace {

using secondsD = std::chrono::duration<double>;

constexpr std::chrono::milliseconds sampleInterval{50};
constexpr std::chrono::milliseconds progressInterval{250};
// How often the phase's own thread looks at the streams: the probes' start, the progress line, the limit.
constexpr std::chrono::milliseconds watchInterval{20};
// The service ends a download after 10 s; one that runs far longer is broken somewhere on the way.
constexpr std::chrono::seconds downloadLimit{60};
// 64 streams of 512 MiB need an hour at 600 Mbit/s; a slower link should use fewer or smaller uploads.
constexpr std::chrono::minutes uploadLimit{60};
// Each turn of a loop moves data or waits up to sampleInterval or watchInterval, so this bounds a phase
// well past both limits above.
constexpr long maxLoopTurns = 1'000'000'000;

double secondsSince(steadyClock::time_point from, steadyClock::time_point to) { return secondsD(to - from).count(); }

// One bulk transfer of a phase, run on a thread of its own. The callbacks (libcurl's or our reader's) only
// count: no copy, no clock beyond the first byte. `bytes` and `moving` are read by the phase's thread while
// the stream runs; everything else only after the stream's thread is joined.
struct loadStream {
  easyHandle handle;
  steadyClock::time_point phaseStart;
  std::atomic<std::uint64_t> bytes{0};  // body bytes received, or handed to libcurl for sending
  std::uint64_t toSend = 0;             // uploads only
  std::atomic<bool> moving{false};
  double firstAtSec = 0;
  std::atomic<bool> done{false};
  CURLcode result = CURLE_OK;
  std::string failure;       // our own download streams: why it failed, empty when it did not
  bool ownDownload = false;  // run by rawDownload rather than libcurl
  const serviceTarget* target = nullptr;
  const std::string* cookie = nullptr;
  double endAtSec = 0;
  streamProgress progress;

  void count(std::size_t n) {
    if (!moving.load(std::memory_order_relaxed)) {
      firstAtSec = secondsSince(phaseStart, steadyClock::now());
      moving.store(true, std::memory_order_release);
    }
    // One writer: a plain add, no locked instruction per buffer.
    bytes.store(bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

std::size_t countBody(char*, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  static_cast<loadStream*>(self)->count(n);
  return n;
}

std::size_t fillZeros(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto* s = static_cast<loadStream*>(self);
  const std::uint64_t left = s->toSend - s->bytes.load(std::memory_order_relaxed);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  std::memset(buffer, 0, n);
  s->count(n);
  return n;
}

// Runs one of our own download streams to its end, sampling its progress at most every sampleInterval.
void runOwnDownload(loadStream& s, const std::atomic<bool>& abandon) {
  auto nextSample = s.phaseStart + sampleInterval;
  auto sample = [&](std::size_t n) {
    s.count(n);
    if (!s.moving.load(std::memory_order_relaxed)) return;
    if (s.progress.samples.empty()) s.progress.samples.push_back({s.firstAtSec, 0});
    const auto now = steadyClock::now();
    if (now < nextSample) return;
    s.progress.samples.push_back({secondsSince(s.phaseStart, now), s.bytes.load(std::memory_order_relaxed)});
    nextSample = now + sampleInterval;
  };
  auto ended = rawDownload(*s.target, *s.cookie, abandon, sample);
  s.endAtSec = secondsSince(s.phaseStart, steadyClock::now());
  if (s.moving.load(std::memory_order_relaxed)) {
    s.progress.samples.push_back({s.endAtSec, s.bytes.load(std::memory_order_relaxed)});
  }
  if (!ended.ok()) s.failure = ended.why();
  s.done.store(true, std::memory_order_release);
}

// Runs one stream to its end in a multi handle of its own, sampling its progress, until `abandon` is set.
void runStream(loadStream& s, const std::atomic<bool>& abandon) {
  if (s.ownDownload) {
    runOwnDownload(s, abandon);
    return;
  }
  multiLoop loop;
  if (!loop.valid() || !loop.add(s.handle)) {
    s.result = CURLE_FAILED_INIT;
    s.done.store(true, std::memory_order_release);
    return;
  }
  s.result = CURLE_ABORTED_BY_CALLBACK;
  auto nextSample = s.phaseStart + sampleInterval;
  for (long turn = 0; turn < maxLoopTurns && !abandon.load(std::memory_order_relaxed); ++turn) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(nextSample - steadyClock::now(), steadyClock::duration(0)));
    const auto finished = loop.step(wait);
    const auto now = steadyClock::now();
    const double at = secondsSince(s.phaseStart, now);
    const bool moving = s.moving.load(std::memory_order_acquire);
    const std::uint64_t bytes = s.bytes.load(std::memory_order_relaxed);
    if (moving && s.progress.samples.empty()) s.progress.samples.push_back({s.firstAtSec, 0});
    if (!finished.empty()) {
      s.result = finished.front().result;
      s.endAtSec = at;
      if (moving) s.progress.samples.push_back({at, bytes});
      break;
    }
    if (now >= nextSample) {
      if (moving) s.progress.samples.push_back({at, bytes});
      nextSample = now + sampleInterval;
    }
  }
  loop.remove(s.handle);
  s.done.store(true, std::memory_order_release);
}

// The streams of one phase and their threads; however the phase ends, every thread is stopped and joined.
class streamSet {
 public:
  streamSet() = default;
  ~streamSet() { stop(); }
  streamSet(const streamSet&) = delete;
  streamSet& operator=(const streamSet&) = delete;

  loadStream& add(steadyClock::time_point phaseStart) {
    streams_.push_back(std::make_unique<loadStream>());
    streams_.back()->phaseStart = phaseStart;
    return *streams_.back();
  }
  std::vector<std::unique_ptr<loadStream>>& all() { return streams_; }

  // Starts a thread per stream; an error when the system gives no more threads (those started are stopped).
  result<bool> start() {
    try {
      for (auto& s : streams_) threads_.emplace_back(runStream, std::ref(*s), std::cref(abandon_));
    } catch (const std::system_error& e) {
      stop();
      return error{std::string("cannot start a thread per stream: ") + e.what()};
    }
    return true;
  }
  // Makes the streams give up and waits for their threads.
  void stop() {
    abandon_.store(true, std::memory_order_relaxed);
    join();
  }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<loadStream>> streams_;
  std::vector<std::thread> threads_;
  std::atomic<bool> abandon_{false};
};

std::string mbpsText(double mbps) {
  char text[48];
  std::snprintf(text, sizeof text, "%10.1f Mbit/s", mbps);
  return text;
}

// Runs the streams to their ends, a thread each, with status probes alongside from the moment all of them
// move data, and keeps the progress line. An error when the phase outlives `limit`.
//
// A thread per stream: on one thread, libcurl's multi handle drove four loopback streams at about half of
// what the bench's bulk client (a thread per stream) got in the same run, with one stream on each side
// at par: the one thread's share of two busy cores was the limit.
result<probeFigures> drive(streamSet& set, const serviceTarget& target, const std::string& cookie,
                           std::string_view phase, std::chrono::seconds limit, steadyClock::time_point start,
                           progressLine& progress) {
  auto& streams = set.all();
  probeRunner probes(target, cookie);
  auto started = set.start();
  if (!started.ok()) return error{started.why()};
  bool probing = false;
  auto lastProgressAt = start;
  std::uint64_t lastProgressBytes = 0;
  for (long turn = 0; turn < maxLoopTurns; ++turn) {
    std::this_thread::sleep_for(watchInterval);
    const auto now = steadyClock::now();
    if (now - start > limit) {
      set.stop();
      return error{std::string(phase) + " did not end within " + std::to_string(limit.count()) + " s"};
    }
    bool allMoving = true;
    bool allDone = true;
    std::uint64_t total = 0;
    for (const auto& s : streams) {
      const bool done = s->done.load(std::memory_order_acquire);
      allMoving = allMoving && (done || s->moving.load(std::memory_order_relaxed));
      allDone = allDone && done;
      total += s->bytes.load(std::memory_order_relaxed);
    }
    if (allDone) break;
    if (!probing && allMoving) {
      probing = true;
      probes.begin();
    }
    if (now - lastProgressAt >= progressInterval) {
      const double mbps =
          megabitsPerSecond(static_cast<double>(total - lastProgressBytes), secondsSince(lastProgressAt, now));
      progress.show(phase, secondsSince(start, now), mbpsText(mbps));
      lastProgressAt = now;
      lastProgressBytes = total;
    }
  }
  set.join();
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

result<downloadFigures> measureDownload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                        progressLine& progress) {
  const auto start = steadyClock::now();
  streamSet set;
  for (std::int64_t i = 0; i < streams; ++i) {
    loadStream& s = set.add(start);
    if (target.plainHTTP) {
      s.ownDownload = true;
      s.target = &target;
      s.cookie = &cookie;
      continue;
    }
    // TLS is libcurl's: at https speeds the handshake and the cipher cost far more than its bookkeeping.
    if (!s.handle.valid()) return error{"cannot set up a libcurl handle"};
    CURL* h = s.handle.get();
    s.handle.aim(target, target.download);
    curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &countBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  }
  auto probes = drive(set, target, cookie, "download", downloadLimit, start, progress);
  if (!probes.ok()) return error{probes.why()};

  downloadFigures f;
  f.underLoad = probes.value();
  std::vector<streamProgress> timelines;
  std::size_t index = 0;
  for (const auto& s : set.all()) {
    ++index;
    const std::string name = "download stream " + std::to_string(index) + ": ";
    if (s->ownDownload && !s->failure.empty()) return error{name + s->failure};
    if (!s->ownDownload && (s->result != CURLE_OK || s->handle.responseCode() != 200)) {
      return error{name + transferFailure(target.download, s->handle, s->result)};
    }
    f.streamBytes.push_back(s->bytes.load());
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

result<uploadFigures> measureUpload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                    std::uint64_t bytesPerStream, progressLine& progress) {
  const auto start = steadyClock::now();
  streamSet set;
  for (std::int64_t i = 0; i < streams; ++i) {
    loadStream& s = set.add(start);
    if (!s.handle.valid()) return error{"cannot set up a libcurl handle"};
    s.toSend = bytesPerStream;
    CURL* h = s.handle.get();
    s.handle.aim(target, target.upload);
    curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytesPerStream));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &fillZeros);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferBytes);
    // The service reads a declared body at once; waiting for an interim reply would only add a round trip.
    s.handle.setHeaders({"Content-Type: application/octet-stream", "Expect:"});
    s.handle.keepBody();
  }
  auto probes = drive(set, target, cookie, "upload", uploadLimit, start, progress);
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
    const std::uint64_t sent = s->bytes.load();
    if (received != s->toSend || sent != s->toSend) {
      return error{name + "the service counted " + std::to_string(received) + " of the " + std::to_string(s->toSend) +
                   " bytes sent"};
    }
    f.streamBytes.push_back(sent);
    f.receivedBytes.push_back(received);
    f.streamMbps.push_back(megabitsPerSecond(static_cast<double>(sent), s->endAtSec));
    f.elapsedSec = std::max(f.elapsedSec, s->endAtSec);
    total += sent;
  }
  f.totalMbps = megabitsPerSecond(static_cast<double>(total), f.elapsedSec);
  showTotal(progress, "upload", f.elapsedSec, f.totalMbps);
  return f;
}

}  // namespace linkgauge::measure
