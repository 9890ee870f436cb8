/*
 * Moves bulk data over one stream per object and records its progress for the throughput figures.
 * bulkStream::run calls the transfer of the derived class, closes the sampler and then marks the
 * stream done. Downloads count bytes as they arrive and end well at the cut; uploads count what
 * the kernel reports as acknowledged and send request after request until the window ends. The
 * curl streams drive their own loop through runUntil, which looks at the abandon flag between
 * steps.
 */
#include "measure/streams.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "measure/raw_download.hpp"
#include "measure/session.hpp"
#include "measure/tcp_acked.hpp"

namespace linkgauge::measure {

namespace {

using secondsD = std::chrono::duration<double>;

double secondsSince(steadyClock::time_point from, steadyClock::time_point to) { return secondsD(to - from).count(); }

// Rounds up, because a remainder of 0.4 ms rounded down to 0 would make the loop spin without
// waiting. A moment already past gives 0 and not a negative wait.
std::chrono::milliseconds millisUntil(steadyClock::time_point t) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(t - steadyClock::now()), std::chrono::milliseconds(0));
}

// Runs the request on `h` in `loop` until it ends (its code), `until` passes or `abandon` is set (nullopt).
// `tick` runs after every step; a step waits at most one sample interval.
std::optional<CURLcode> runUntil(multiLoop& loop, easyHandle& h, const std::atomic<bool>& abandon,
                                 steadyClock::time_point until, const std::function<void()>& tick) {
  // Reported as a code, since nullopt would tell the caller that time ran out or the run was
  // abandoned.
  if (!loop.add(h)) return CURLE_FAILED_INIT;
  std::optional<CURLcode> code;
  while (!code && !abandon.load(std::memory_order_relaxed) && steadyClock::now() < until) {
    // The cap keeps tick and the abandon check going even when the connection is silent.
    const auto wait = std::min(millisUntil(until), std::chrono::milliseconds(progressSampler::sampleInterval));
    for (const auto& f : loop.step(wait)) {
      if (f.handle == h.get()) code = f.result;
    }
    tick();
  }
  // Taken out however the request ended, so that an upload can add the same handle again for its
  // next request.
  loop.remove(h);
  return code;
}

}  // namespace

// Keeps the latest count on every call but adds to the timeline at most once per sampleInterval.
// The timeline starts with the first count above 0, so the wait before any data is not part of it.
void progressSampler::note(std::uint64_t bytes, steadyClock::time_point now) {
  bytes_.store(bytes, std::memory_order_relaxed);
  if (!moving_.load(std::memory_order_relaxed)) {
    if (bytes == 0) return;
    timeline_.samples.push_back({secondsSince(phaseStart_, now), bytes});
    nextSample_ = now + sampleInterval;
    // Stored last and with release order: a thread that reads true with acquire order also sees
    // the count stored before it.
    moving_.store(true, std::memory_order_release);
    return;
  }
  if (now < nextSample_) return;
  timeline_.samples.push_back({secondsSince(phaseStart_, now), bytes});
  // Counted from this sample and not from a fixed grid, so a late one moves those after it and two
  // never crowd together.
  nextSample_ = now + sampleInterval;
}

// Adds the last count whatever the interval says, so the timeline reaches the stream's real end. A
// stream that never moved keeps an empty timeline, for which findCommonWindow gives no window.
void progressSampler::close(steadyClock::time_point now) {
  if (!moving_.load(std::memory_order_relaxed)) return;
  timeline_.samples.push_back({secondsSince(phaseStart_, now), bytes_.load(std::memory_order_relaxed)});
}

// The order matters: done_ is set with release order after the failure text and the last sample
// are in place, so whoever sees it with acquire order can read both. An empty failure text means
// success.
void bulkStream::run(const std::atomic<bool>& abandon) {
  failure_ = transfer(abandon);
  sampler_.close(steadyClock::now());
  done_.store(true, std::memory_order_release);
}

std::string rawDownloadStream::transfer(const std::atomic<bool>& abandon) {
  auto ended = rawDownload(target_, cookie_, abandon, cut_, [this](std::size_t n) {
    // The callback gets the size of each new piece, while the sampler wants the running total.
    bytes_ += n;
    sampler_.note(bytes_, steadyClock::now());
  });
  return ended.ok() ? std::string() : ended.why();
}

curlDownloadStream::curlDownloadStream(steadyClock::time_point phaseStart, const serviceTarget& target,
                                       const std::string& cookie, steadyClock::time_point cut)
    : bulkStream(phaseStart), target_(target), cut_(cut) {
  if (!handle_.valid()) return;
  CURL* h = handle_.get();
  handle_.aim(target, target.download);
  curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curlDownloadStream::countBody);
  // libcurl holds this raw pointer, so the object must not move or go away while the transfer
  // runs.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // The cut ends the stream well; this only backs it up.
  handle_.limitTime(std::chrono::ceil<std::chrono::milliseconds>(cut - steadyClock::now()) + smallRequestLimit);
}

// Counts the body and throws it away. It must return the full size, because libcurl takes any
// other number as a write error and ends the transfer.
std::size_t curlDownloadStream::countBody(char*, std::size_t size, std::size_t count, void* self) {
  auto* s = static_cast<curlDownloadStream*>(self);
  const std::size_t n = size * count;
  s->bytes_ += n;
  s->sampler_.note(s->bytes_, steadyClock::now());
  return n;
}

std::string curlDownloadStream::transfer(const std::atomic<bool>& abandon) {
  multiLoop loop;
  if (!loop.valid()) return "cannot set up libcurl";
  // There is nothing to do after each step, as countBody feeds the sampler when data comes in.
  const auto code = runUntil(loop, handle_, abandon, cut_, [] {});
  if (!code) return abandon.load() ? target_.download + ": abandoned" : std::string();  // at the cut: all we wanted
  if (*code != CURLE_OK || handle_.responseCode() != 200) return transferFailure(target_.download, handle_, *code);
  return "";
}

// Sets the handle up once for all requests of the stream; transfer only renews the time limit and
// the counters.
uploadStream::uploadStream(steadyClock::time_point phaseStart, const serviceTarget& target, const std::string& cookie,
                           steadyClock::time_point windowEnd, std::uint64_t bytesPerRequest)
    : bulkStream(phaseStart),
      target_(target),
      phaseStart_(phaseStart),
      windowEnd_(windowEnd),
      bytesPerRequest_(bytesPerRequest) {
  if (!handle_.valid()) return;
  CURL* h = handle_.get();
  handle_.aim(target, target.upload);
  curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &uploadStream::fillZeros);
  curl_easy_setopt(h, CURLOPT_READDATA, this);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferBytes);
  // The body's length is not known when it starts: it ends with the window. The service reads a body at once;
  // waiting for an interim reply would only add a round trip.
  handle_.setHeaders({"Content-Type: application/octet-stream", "Transfer-Encoding: chunked", "Expect:"});
  // The reply is kept because checkReply compares the byte count in it with what was sent.
  handle_.keepBody();
  handle_.bulkSending(sendBufferBytes, unsentBytes);
}

// Supplies the chunked body. Returning 0 ends it, either at the cap or at the window's end, and
// bodyEnded_ records that the end was ours, which checkReply relies on.
std::size_t uploadStream::fillZeros(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto* s = static_cast<uploadStream*>(self);
  if (s->requestSent_ >= s->bytesPerRequest_ || steadyClock::now() >= s->windowEnd_) {
    s->bodyEnded_ = true;
    return 0;
  }
  // The last piece is cut to fit the cap: with a cap of 100, 90 sent and room for 64, it hands out
  // 10.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, s->bytesPerRequest_ - s->requestSent_));
  std::memset(buffer, 0, n);
  s->requestSent_ += n;
  return n;
}

// Adds up the acknowledged bytes over several connections, since the kernel's count starts again
// with each one. If the first reached 500 and the next reads 20, earlier_ becomes 500 and the
// total is 520, so the total does not fall back.
void ackedCount::read(int fd, std::uint64_t acked, steadyClock::time_point before, steadyClock::time_point after) {
  // A count that goes back is a new connection, even one that got the old descriptor's number.
  if (fd != fd_ || acked < here_) {
    earlier_ += here_;
    here_ = 0;
    fd_ = fd;
  }
  here_ = acked;
  // The count was true at some moment between before and after. If they lie too far apart that
  // moment is too vague for a sample, so the count goes in without a time.
  if (after - before > readingSpan) {
    sampler_.noteUntimed(earlier_ + here_);
    return;
  }
  sampler_.note(earlier_ + here_, after);
}

// The clock is read on both sides of the kernel call to show how long the reading took. Without a
// count nothing changes.
void uploadStream::sampleAcked() {
  const int fd = handle_.lastSocket();
  const auto before = steadyClock::now();
  const auto acked = tcpBytesAcked(fd);
  const auto after = steadyClock::now();
  if (acked) acked_.read(fd, *acked, before, after);
}

// Checks from the outside in: transfer and status, then whether the whole body went out, then the
// service's own count. Returns an empty string if all agree.
std::string uploadStream::checkReply(CURLcode code) {
  const std::string sentText = std::to_string(requestSent_);
  if (code != CURLE_OK || handle_.responseCode() != 200) {
    const std::string why = transferFailure(target_.upload, handle_, code);
    if (bodyEnded_) return why;
    return why + " (only " + sentText + " bytes of the body were sent)";
  }
  // Even a 200 is a failure here, as the service cannot have counted a body that was still being
  // sent.
  if (!bodyEnded_) {
    return target_.upload + ": the service answered before the body was complete: only " + sentText +
           " bytes of it were sent";
  }
  const auto reply = nlohmann::json::parse(handle_.body(), nullptr, false);
  const auto count = reply.is_object() ? reply.find("received_bytes") : reply.end();
  // A negative number, a fraction or a string is refused, so the conversion below gets a plain
  // unsigned count.
  if (count == reply.end() || !count->is_number_unsigned()) {
    return target_.upload + ": the reply holds no received_bytes count";
  }
  const auto received = count->get<std::uint64_t>();
  if (received != requestSent_) {
    return target_.upload + ": the service counted " + std::to_string(received) + " bytes where " + sentText +
           " were sent";
  }
  return "";
}

// Sends one request after another on the same handle while the window is open. All of them share
// the deadline giveUp, which leaves the last one replyMargin to get its reply after the window has
// closed.
std::string uploadStream::transfer(const std::atomic<bool>& abandon) {
  multiLoop loop;
  if (!loop.valid()) return "cannot set up libcurl";
  const auto giveUp = windowEnd_ + replyMargin;
  // Each request ends at the cap or at the window's end; the window bounds how many there are.
  while (steadyClock::now() < windowEnd_) {
    // fillZeros and checkReply work with these two, so they have to start afresh for each request.
    requestSent_ = 0;
    bodyEnded_ = false;
    handle_.limitTime(millisUntil(giveUp));
    const auto code = runUntil(loop, handle_, abandon, giveUp, [this] { sampleAcked(); });
    if (!code) {
      if (abandon.load()) return target_.upload + ": abandoned";
      return target_.upload + ": no reply within " + std::to_string(replyMargin.count()) + " s after the window ended";
    }
    // One more reading picks up what was acknowledged since the last tick.
    sampleAcked();
    sent_ += requestSent_;
    if (auto why = checkReply(*code); !why.empty()) return why;
    // Added only after checkReply has passed, while sent_ above also includes a request that then
    // fails.
    received_ += requestSent_;
    ++requests_;
    lastReplySec_ = secondsSince(phaseStart_, steadyClock::now());
  }
  return "";
}

}  // namespace linkgauge::measure
