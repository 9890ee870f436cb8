#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace linkgauge::measure {

// A chunked body's trailer section may hold this many bytes; the service sends none.
inline constexpr std::uint64_t maxTrailerBytes = 16 * 1024;
// A chunk-size line (size and extensions) may hold this many bytes.
inline constexpr std::uint64_t maxChunkLineBytes = 4 * 1024;

// Counts the data bytes of a chunked body (RFC 9112 section 7.1) as it arrives, in pieces of any size, without
// copying them: only the size lines, the line ends and the trailer section are looked at byte by byte. A line
// may end in a bare LF, as libcurl accepts; the trailer section and each size line have a byte budget.
// Not the server layer's decoder: the client never links the server, and that decoder reads a request's body by
// the service's fixed rules (a CRLF after each chunk's data, its own limits, a bare 400 for each fault), where
// the client takes what libcurl takes and needs budgets of its own.
class chunkedCounter {
 public:
  enum class status { needMore, done, bad };

  // Reads `in` and adds the data bytes it holds to `data`. Once done, the rest of `in` is not part of the body
  // and `consumed` tells where it ended; bad is final.
  status feed(std::string_view in, std::uint64_t& data, std::size_t& consumed);

  // Why the body is bad, in words.
  std::string failure() const;

 private:
  enum class where { size, extension, sizeLF, data, dataCR, dataLF, trailerLineStart, trailer, trailerLF, endLF };
  enum class fault { none, framing, sizeLine, trailer };

  where at_ = where::size;
  std::uint64_t left_ = 0;
  std::uint64_t lineBytes_ = 0;
  std::uint64_t trailerBytes_ = 0;
  bool haveDigit_ = false;
  fault fault_ = fault::none;
  bool done_ = false;
};

}  // namespace linkgauge::measure
