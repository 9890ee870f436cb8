#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/task.hpp"

namespace linkgauge::measure {

// One bulk stream of a phase, as the phase sees every kind of it: the seam between the phase and the stream
// kinds (download_stream, upload_stream), each of which is one subclass in one file. The stream runs on a loop of
// its own choosing (maybe another thread's); the phase's sampling clock reads the kernel's count of the stream's
// connection at the phase's own instants, and may end the stream early.
class loadStream {
 public:
  // Which count of the connection is the stream's progress: bytes received (a download) or acknowledged by the
  // peer (an upload: what still waits in our send buffer is not moved yet).
  enum class counting { received, acknowledged };

  explicit loadStream(counting c) : counting_(c) {}
  virtual ~loadStream() = default;
  loadStream(const loadStream&) = delete;
  loadStream& operator=(const loadStream&) = delete;

  // Moves data until the stream's end on the calling thread's loop, then records how it ended (ended() turns
  // true). A kind's own figures are read after ended().
  runtime::task<void> runToEnd();

  // The phase's side, from any thread.
  // The count now, over all of the stream's connections: the kernel's, read under the stream's lock so that its
  // connection cannot close meanwhile. An upload's count is known within the send that may be in progress: it
  // lies between `bytes` and `bytesAtMost`.
  struct reading {
    std::uint64_t bytes = 0;
    std::uint64_t bytesAtMost = 0;
    std::uint32_t rttUs = 0;  // of the current connection (the receiver's on a download); 0 when there is none
    // A download's packets that came ahead of a hole so far: while a hole is open, the bytes behind it have
    // arrived but are not in the count yet.
    std::uint64_t outOfOrderPackets = 0;
  };
  reading read();
  // Makes the stream give up: its connection is shut down, so that every wait on it ends at once.
  void abandon();
  bool moving() const { return moving_.load(std::memory_order_acquire); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Why the stream failed, empty when it did not; read after ended().
  const std::string& failure() const { return failure_; }

 protected:
  // The kind's own work: empty when it went well, else why not (naming the URL).
  virtual runtime::task<std::string> transfer() = 0;

  // The stream's side, on its own loop. While one lives, the sampling clock reads the connection `fd`; it is to
  // end before the connection closes, and the connection's count is then kept.
  class connectionInUse {
   public:
    connectionInUse(loadStream& s, int fd) : s_(s) { s_.attach(fd); }
    ~connectionInUse() { s_.detach(); }
    connectionInUse(const connectionInUse&) = delete;
    connectionInUse& operator=(const connectionInUse&) = delete;

   private:
    loadStream& s_;
  };
  void markMoving() { moving_.store(true, std::memory_order_release); }
  // An upload's sends on the current connection: what it is about to hand the kernel, then what the kernel took.
  // The count is read from them and the kernel's unsent bytes (SIOCOUTQ), which a send in progress does not
  // hold up, where TCP_INFO waits for the socket's lock, held through a long send.
  void aboutToSend(std::uint64_t bytes) {
    attempting_.store(accepted_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  }
  void kernelTook(std::uint64_t bytes);
  // What the kernel took of the current connection's sends so far.
  std::uint64_t tookOnConnection() const { return accepted_.load(std::memory_order_relaxed); }
  // A download's bytes read on the current connection so far: its count where the kernel gives none (no
  // TCP_INFO byte counts, as under an emulator).
  void readSoFar(std::uint64_t bytes) { readSoFar_.store(bytes, std::memory_order_relaxed); }
  // The current connection's round-trip estimate, from the stream's own thread (an upload's: see aboutToSend()).
  void noteRoundTrip(int fd);
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

 private:
  void attach(int fd);
  void detach();
  // The current connection's count, least and most; under mu_.
  std::pair<std::uint64_t, std::uint64_t> countOf(int fd, std::uint32_t* rttUs);

  counting counting_;
  std::mutex mu_;  // guards fd_, earlier_, lastSeen_: the phase reads them from its own thread
  int fd_ = -1;
  std::uint64_t earlier_ = 0;   // counted on the stream's closed connections
  std::uint64_t lastSeen_ = 0;  // the current connection's count when last read
  std::uint64_t earlierOutOfOrder_ = 0;
  std::uint32_t lastOutOfOrder_ = 0;
  std::atomic<std::uint64_t> accepted_{0};    // an upload's bytes on its current connection
  std::atomic<std::uint64_t> attempting_{0};  // and those of the send in progress too
  std::atomic<std::uint32_t> rttUs_{0};
  std::atomic<std::uint64_t> readSoFar_{0};
  std::atomic<bool> moving_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> abandoned_{false};
  std::string failure_;
};

}  // namespace linkgauge::measure
