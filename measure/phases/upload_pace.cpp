#include "measure/phases/upload_pace.hpp"

#include <algorithm>

namespace linkgauge::measure {

namespace {
using secondsD = std::chrono::duration<double>;

std::size_t shareOfPace(double bytesPerSecond, std::chrono::milliseconds span, std::size_t least, std::size_t most) {
  const double bytes = bytesPerSecond * secondsD(span).count();
  if (!(bytes < static_cast<double>(most))) return most;
  return std::max(least, static_cast<std::size_t>(bytes));
}
}  // namespace

void uploadPace::restart(clock::time_point now) {
  markBytes_ = 0;
  markAt_ = now;
}

void uploadPace::observe(std::uint64_t acknowledged, clock::time_point now) {
  if (!due(now)) return;
  const std::uint64_t moved = acknowledged > markBytes_ ? acknowledged - markBytes_ : 0;
  pace_ = static_cast<double>(moved) / secondsD(now - markAt_).count();
  markBytes_ = acknowledged;
  markAt_ = now;
}

std::size_t uploadPace::chunkBytes() const {
  if (!pace_) return firstChunkBytes;
  return shareOfPace(*pace_, chunkTime, leastChunkBytes, mostChunkBytes);
}

std::size_t uploadPace::unsentBytes(std::size_t most) const {
  if (!pace_) return most;
  return shareOfPace(*pace_, unsentTime, std::min(leastUnsentBytes, most), most);
}

std::size_t chunksBegun(std::span<const std::uint64_t> chunkEnds, std::uint64_t handed) {
  std::size_t whole = 0;
  while (whole < chunkEnds.size() && chunkEnds[whole] <= handed) ++whole;
  const std::uint64_t begunAt = whole > 0 ? chunkEnds[whole - 1] : 0;
  return whole < chunkEnds.size() && handed > begunAt ? whole + 1 : whole;
}

}  // namespace linkgauge::measure
