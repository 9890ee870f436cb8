#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "measure/stats.hpp"
#include "measure/target.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

// A stream's progress as the phase sees it: the stream's thread notes its running count as often as it likes;
// a sample is kept at most every sampleInterval, the first when the count first moves, the last at close. The
// count and `moving` may be read by the phase's thread while the stream runs; the timeline only after.
class progressSampler {
 public:
  static constexpr std::chrono::milliseconds sampleInterval{50};

  explicit progressSampler(steadyClock::time_point phaseStart) : phaseStart_(phaseStart) {}

  void note(std::uint64_t bytes, steadyClock::time_point now);
  // The count moves, but no sample is kept: the moment it held at is not known closely enough.
  void noteUntimed(std::uint64_t bytes) { bytes_.store(bytes, std::memory_order_relaxed); }
  // The last sample, when the stream has moved at all.
  void close(steadyClock::time_point now);

  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  bool moving() const { return moving_.load(std::memory_order_acquire); }
  const streamProgress& timeline() const { return timeline_; }

 private:
  steadyClock::time_point phaseStart_;
  steadyClock::time_point nextSample_{};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> moving_{false};
  streamProgress timeline_;
};

// What a stream's peer has acknowledged over all of the stream's connections, from readings of each connection's
// own count, noted in the stream's sampler. The kernel's count moves on while the reading thread is off its CPU,
// and a thread is most often switched out on its way back from a system call: a reading stamped after such a
// stall holds fewer bytes than its moment had (at a window's start the rate reads over the link's), so a reading
// that took longer than `readingSpan` moves the count but adds no sample.
class ackedCount {
 public:
  static constexpr std::chrono::microseconds readingSpan{1000};

  explicit ackedCount(progressSampler& sampler) : sampler_(sampler) {}

  // Connection `fd` had acknowledged `acked` bytes at a moment between `before` and `after`.
  void read(int fd, std::uint64_t acked, steadyClock::time_point before, steadyClock::time_point after);

 private:
  progressSampler& sampler_;
  int fd_ = -1;                // the connection read last
  std::uint64_t earlier_ = 0;  // acknowledged on the stream's earlier connections
  std::uint64_t here_ = 0;
};

// One bulk transfer of a phase, run to its end on a thread of its own. The kinds differ only in how they move
// bytes; all report through one sampler, and `failure` (empty when none) is read after the thread is joined.
class bulkStream {
 public:
  explicit bulkStream(steadyClock::time_point phaseStart) : sampler_(phaseStart) {}
  virtual ~bulkStream() = default;
  bulkStream(const bulkStream&) = delete;
  bulkStream& operator=(const bulkStream&) = delete;

  // On the stream's thread: moves data until the stream ends, fails, or `abandon` is set.
  void run(const std::atomic<bool>& abandon);

  const progressSampler& sampler() const { return sampler_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  const std::string& failure() const { return failure_; }

 protected:
  // The stream's own work: empty when it went well, else why it did not.
  virtual std::string transfer(const std::atomic<bool>& abandon) = 0;
  progressSampler sampler_;

 private:
  std::atomic<bool> done_{false};
  std::string failure_;
};

// A plain-HTTP download read by our own reader (raw_download.hpp says why not libcurl).
class rawDownloadStream final : public bulkStream {
 public:
  rawDownloadStream(steadyClock::time_point phaseStart, const serviceTarget& target, const std::string& cookie,
                    steadyClock::time_point cut)
      : bulkStream(phaseStart), target_(target), cookie_(cookie), cut_(cut) {}

 private:
  std::string transfer(const std::atomic<bool>& abandon) override;
  const serviceTarget& target_;
  const std::string& cookie_;
  steadyClock::time_point cut_;
  std::uint64_t bytes_ = 0;
};

// An https download through libcurl: at those speeds the handshake and the cipher cost far more than its
// bookkeeping.
class curlDownloadStream final : public bulkStream {
 public:
  curlDownloadStream(steadyClock::time_point phaseStart, const serviceTarget& target, const std::string& cookie,
                     steadyClock::time_point cut);
  bool valid() const { return handle_.valid(); }

 private:
  std::string transfer(const std::atomic<bool>& abandon) override;
  static std::size_t countBody(char*, std::size_t size, std::size_t count, void* self);
  easyHandle handle_;
  const serviceTarget& target_;
  steadyClock::time_point cut_;
  std::uint64_t bytes_ = 0;
};

// Uploads until the window ends: chunked bodies of zeros, each ended at the per-request cap or at the window's
// end, one request after the other on the same connection; each count the service answers must equal what was
// sent. The sampler follows the bytes the service's TCP acknowledged, so what still sits in our send buffer
// is not counted as moved.
class uploadStream final : public bulkStream {
 public:
  uploadStream(steadyClock::time_point phaseStart, const serviceTarget& target, const std::string& cookie,
               steadyClock::time_point windowEnd, std::uint64_t bytesPerRequest);
  bool valid() const { return handle_.valid(); }

  // Read after the thread is joined.
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t requests() const { return requests_; }
  double lastReplySec() const { return lastReplySec_; }

  // After the window, the last reply must come within this.
  static constexpr std::chrono::seconds replyMargin{10};
  // The kernel's own sizing stops at tcp_wmem's maximum (4 MiB here), and the truesize of what it holds leaves
  // less for data in flight: one stream on 500 Mbit/s at 80 ms sent 258-291 Mbit/s so (iperf3 205-229 in the same
  // runs). Asked for this, the kernel gives twice as much (within wmem_max): 358-413. The unsent part is kept
  // small, so that a slow uplink does not queue seconds of data in our buffer past the window's end.
  static constexpr int sendBufferBytes = 4 << 20;
  static constexpr int unsentBytes = 256 << 10;

 private:
  std::string transfer(const std::atomic<bool>& abandon) override;
  static std::size_t fillZeros(char* buffer, std::size_t size, std::size_t count, void* self);
  void sampleAcked();
  std::string checkReply(CURLcode code);

  easyHandle handle_;
  const serviceTarget& target_;
  steadyClock::time_point phaseStart_;
  steadyClock::time_point windowEnd_;
  std::uint64_t bytesPerRequest_;
  std::uint64_t requestSent_ = 0;  // body bytes handed to libcurl in the current request
  bool bodyEnded_ = false;         // the current request's body has had its last byte
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t requests_ = 0;
  double lastReplySec_ = 0;
  ackedCount acked_{sampler_};
};

}  // namespace linkgauge::measure
