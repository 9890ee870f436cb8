#pragma once

#include <cstdint>
#include <string_view>

namespace linkgauge::measure {

// Counts the data bytes of a chunked body (RFC 9112 section 7.1) as it arrives, in pieces of any size, without
// copying them: only the size lines, the CRLFs and the trailer section are looked at byte by byte.
class chunkedCounter {
 public:
  enum class status { needMore, done, bad };

  // Reads `in` and adds the data bytes it holds to `data`. Once done, the rest of `in` is not part of the body
  // and `consumed` tells where it ended; bad is final.
  status feed(std::string_view in, std::uint64_t& data, std::size_t& consumed);

 private:
  enum class where { size, extension, sizeLF, data, dataCR, dataLF, trailerLineStart, trailer, trailerLF, endLF };

  where at_ = where::size;
  std::uint64_t left_ = 0;
  bool haveDigit_ = false;
  bool bad_ = false;
  bool done_ = false;
};

}  // namespace linkgauge::measure
