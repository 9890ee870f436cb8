#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace linkgauge::measure {

// Largest chunk of an upload body; the whole of each send while the stream's pace is not known yet, cut into
// chunks of firstChunkBytes.
inline constexpr std::size_t mostChunkBytes = 1024 * 1024;
inline constexpr std::size_t firstChunkBytes = 64 * 1024;
inline constexpr std::size_t leastChunkBytes = 16 * 1024;
// A chunk lasts about this long at the stream's pace: a stream told to end finishes the chunk it is in, so this
// is how late its body ends.
inline constexpr std::chrono::milliseconds chunkTime{100};
// The kernel may hold about this much of the stream's pace unsent (TCP_NOTSENT_LOWAT): enough to bridge a late
// wake-up of the loop, little enough that what is queued when the window ends leaves soon after.
inline constexpr std::chrono::milliseconds unsentTime{200};
inline constexpr std::size_t leastUnsentBytes = 16 * 1024;
// The pace is taken over at least this long, so that a burst of acknowledgements does not make it.
inline constexpr std::chrono::milliseconds paceSpan{250};

// The pace of one upload stream's connection, from what the peer acknowledged over time, and what it says of
// chunk sizes and of what may wait unsent. Before a first span has passed there is no pace: the first sends go
// into empty buffers at any speed and say nothing of the link.
class uploadPace {
 public:
  using clock = std::chrono::steady_clock;

  // A new connection: counts start again from zero; the pace already found stays until a new one is taken.
  void restart(clock::time_point now);
  // Whether a span has passed since the pace was last taken: observe() would take a new one.
  bool due(clock::time_point now) const { return now - markAt_ >= paceSpan; }
  // The connection's acknowledged bytes so far (handed to the kernel less what it still holds).
  void observe(std::uint64_t acknowledged, clock::time_point now);

  std::optional<double> bytesPerSecond() const { return pace_; }
  // The next chunk's body bytes: chunkTime of the pace, within [leastChunkBytes, mostChunkBytes];
  // firstChunkBytes while there is no pace.
  std::size_t chunkBytes() const;
  // Chunks to hand the kernel in one send: as many as make up mostChunkBytes.
  std::size_t chunksPerSend() const { return mostChunkBytes / chunkBytes(); }
  // The unsent bytes to allow: unsentTime of the pace, within [leastUnsentBytes, most] (the connection's own
  // setting); `most` while there is no pace.
  std::size_t unsentBytes(std::size_t most) const;

 private:
  std::optional<double> pace_;
  std::uint64_t markBytes_ = 0;
  clock::time_point markAt_{};
};

// Of one send of chunks ending `chunkEnds` bytes from its start, those begun once `handed` bytes of it went: the
// whole ones and the one in progress, which must be finished (its size line promised all of it). A send told to
// stop there sends no more.
std::size_t chunksBegun(std::span<const std::uint64_t> chunkEnds, std::uint64_t handed);

}  // namespace linkgauge::measure
