#include "measure/phases.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "measure/probe.hpp"
#include "measure/session.hpp"
#include "measure/stop.hpp"
#include "measure/streams.hpp"

namespace linkgauge::measure {

namespace {

using secondsD = std::chrono::duration<double>;

constexpr std::chrono::milliseconds progressInterval{250};
// How often the phase's own thread looks at the streams: the probes' start, the progress line, the limits.
constexpr std::chrono::milliseconds watchInterval{20};
// The service ends a download after this long. A shorter window closes the streams at its end; a longer one
// leaves the end to the service, and closes a stream still running downloadCutMargin after it.
constexpr std::chrono::seconds serviceDownloadLength{10};
constexpr std::chrono::seconds downloadCutMargin{1};
// A phase that runs this long past its window is broken somewhere on the way.
constexpr std::chrono::seconds phaseMargin{20};

double secondsSince(steadyClock::time_point from, steadyClock::time_point to) { return secondsD(to - from).count(); }

// The streams of one phase and their threads; however the phase ends, every thread is stopped and joined.
class streamSet {
 public:
  streamSet() = default;
  ~streamSet() { stop(); }
  streamSet(const streamSet&) = delete;
  streamSet& operator=(const streamSet&) = delete;

  template <class stream, class... args>
  stream& add(args&&... a) {
    auto s = std::make_unique<stream>(std::forward<args>(a)...);
    stream& out = *s;
    streams_.push_back(std::move(s));
    return out;
  }
  const std::vector<std::unique_ptr<bulkStream>>& all() const { return streams_; }

  // Starts a thread per stream; an error when the system gives no more threads (those started are stopped).
  result<bool> start() {
    try {
      for (auto& s : streams_) threads_.emplace_back([&stream = *s, this] { stream.run(abandon_); });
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
  std::vector<std::unique_ptr<bulkStream>> streams_;
  std::vector<std::thread> threads_;
  std::atomic<bool> abandon_{false};
};

std::string mbpsText(double mbps) {
  char text[48];
  std::snprintf(text, sizeof text, "%10.1f Mbit/s", mbps);
  return text;
}

// Runs the streams to their ends, a thread each, with status probes alongside from the moment all of them
// move data, and keeps the progress line. An error when a stream fails (the others are stopped at once), the
// phase outlives `limit`, or a stop signal comes.
//
// A thread per stream: on one thread, libcurl's multi handle drove four loopback streams at about half of
// what the bench's bulk client (a thread per stream) got in the same run, with one stream on each side
// at par: the one thread's share of two busy cores was the limit.
result<probeFigures> drive(streamSet& set, const serviceTarget& target, const std::string& cookie,
                           std::string_view phase, std::chrono::seconds limit, steadyClock::time_point start,
                           progressLine& progress) {
  const auto& streams = set.all();
  probeRunner probes(target, cookie);
  auto started = set.start();
  if (!started.ok()) return error{started.why()};
  bool probing = false;
  auto lastProgressAt = start;
  std::uint64_t lastProgressBytes = 0;
  // Each pass sleeps watchInterval and the limit ends the phase, so the loop is bounded by time.
  while (true) {
    std::this_thread::sleep_for(watchInterval);
    const auto now = steadyClock::now();
    if (const int sig = stopSignal(); sig != 0) {
      set.stop();
      char after[32];
      std::snprintf(after, sizeof after, " after %.1f s", secondsSince(start, now));
      return error{std::string(phase) + " did not finish: stopped by " + signalName(sig) + after};
    }
    if (now - start > limit) {
      set.stop();
      return error{std::string(phase) + " did not finish within its limit of " + std::to_string(limit.count()) + " s"};
    }
    bool allMoving = true;
    bool allDone = true;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const bulkStream& s = *streams[i];
      const bool done = s.done();
      if (done && !s.failure().empty()) {
        set.stop();
        return error{std::string(phase) + " stream " + std::to_string(i + 1) + ": " + s.failure()};
      }
      allMoving = allMoving && (done || s.sampler().moving());
      allDone = allDone && done;
      total += s.sampler().bytes();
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

// The streams' rates over the steady window and over the whole common window.
result<rateFigures> ratesOf(const streamSet& set, const std::string& url) {
  std::vector<streamProgress> timelines;
  for (const auto& s : set.all()) timelines.push_back(s->sampler().timeline());
  const auto whole = findCommonWindow(timelines);
  if (!whole) return error{url + ": the streams never ran at the same time"};
  const commonWindow steady = steadyWindow(*whole);
  rateFigures r;
  r.streamMbps = ratesOverWindow(timelines, steady);
  for (double m : r.streamMbps) r.totalMbps += m;
  r.windowSec = steady.seconds();
  r.windowStartSec = steady.fromSec;
  double windowBytes = 0;
  for (const auto& t : timelines) windowBytes += bytesAt(t, steady.toSec) - bytesAt(t, steady.fromSec);
  r.windowBytes = static_cast<std::uint64_t>(std::llround(windowBytes));
  for (double m : ratesOverWindow(timelines, *whole)) r.wholeWindowMbps += m;
  r.wholeWindowSec = whole->seconds();
  return r;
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
    if (const int sig = stopSignal(); sig != 0)
      return error{"idle latency did not finish: stopped by " + signalName(sig)};
    const CURLcode code = loop.runOne(h);
    auto roundTrip = statusRoundTrip(h, code, target);
    if (!roundTrip.ok()) return error{"idle latency: " + roundTrip.why()};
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
                                        std::chrono::seconds window, progressLine& progress) {
  const auto start = steadyClock::now();
  const auto cut = start + (window < serviceDownloadLength ? window : serviceDownloadLength + downloadCutMargin);
  streamSet set;
  for (std::int64_t i = 0; i < streams; ++i) {
    if (target.plainHTTP) {
      set.add<rawDownloadStream>(start, target, cookie, cut);
      continue;
    }
    if (!set.add<curlDownloadStream>(start, target, cookie, cut).valid()) {
      return error{"cannot set up a libcurl handle"};
    }
  }
  auto probes = drive(set, target, cookie, "download", window + phaseMargin, start, progress);
  if (!probes.ok()) return error{probes.why()};

  downloadFigures f;
  f.underLoad = probes.value();
  for (const auto& s : set.all()) f.streamBytes.push_back(s->sampler().bytes());
  auto rates = ratesOf(set, target.download);
  if (!rates.ok()) return error{rates.why()};
  f.rates = std::move(rates.value());
  showTotal(progress, "download", secondsSince(start, steadyClock::now()), f.rates.totalMbps);
  return f;
}

result<uploadFigures> measureUpload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                    std::chrono::seconds window, std::uint64_t bytesPerRequest,
                                    progressLine& progress) {
  const auto start = steadyClock::now();
  streamSet set;
  std::vector<const uploadStream*> uploads;
  for (std::int64_t i = 0; i < streams; ++i) {
    const auto& s = set.add<uploadStream>(start, target, cookie, start + window, bytesPerRequest);
    if (!s.valid()) return error{"cannot set up a libcurl handle"};
    uploads.push_back(&s);
  }
  auto probes = drive(set, target, cookie, "upload", window + phaseMargin, start, progress);
  if (!probes.ok()) return error{probes.why()};

  uploadFigures f;
  f.underLoad = probes.value();
  for (const uploadStream* s : uploads) {
    f.streamBytes.push_back(s->sent());
    f.receivedBytes.push_back(s->received());
    f.requests.push_back(s->requests());
    f.elapsedSec = std::max(f.elapsedSec, s->lastReplySec());
  }
  auto rates = ratesOf(set, target.upload);
  if (!rates.ok()) return error{rates.why()};
  f.rates = std::move(rates.value());
  showTotal(progress, "upload", f.elapsedSec, f.rates.totalMbps);
  return f;
}

}  // namespace linkgauge::measure
