#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace linkgauge::http::detail {

// Longest chunk-size line (size, blanks, extensions) in bytes, its line end not counted.
constexpr std::size_t maxChunkSizeLineBytes = 4096;
// Most hex digits a chunk size may have, leading zeros included.
constexpr std::size_t maxChunkSizeHexDigits = 16;
// Largest chunk a size may announce, in bytes (what fits a signed 64-bit count).
constexpr std::uint64_t maxChunkBytes = 0x7fff'ffff'ffff'ffffULL;
// Longest single trailer line in bytes, its line end not counted.
constexpr std::size_t maxTrailerLineBytes = 8192;
// Most bytes the whole trailer section may take, line ends and the closing empty line included.
constexpr std::size_t maxTrailerBytes = 64 * 1024;

// Room for the size line that opens a chunk of a reply: the hex digits of any size, then CR LF.
constexpr std::size_t chunkSizeLineRoom = maxChunkSizeHexDigits + 2;

// Writes the size line that opens a chunk of `size` bytes ("8000\r\n" for 32 KiB) at the start of `room`, which
// holds at least chunkSizeLineRoom bytes, and returns it.
inline std::string_view putChunkSizeLine(std::span<char> room, std::size_t size) {
  auto [end, ec] = std::to_chars(room.data(), room.data() + room.size() - 2, size, 16);
  (void)ec;  // a size_t has at most 16 hex digits
  end[0] = '\r';
  end[1] = '\n';
  return {room.data(), static_cast<std::size_t>(end + 2 - room.data())};
}

// Takes a chunked request body apart as its bytes arrive (RFC 9112 section 7.1). Chunk extensions and trailer
// lines are read and dropped. Line ends are CRLF or a bare LF, except right after chunk data, where only CRLF is
// taken. One decoder per body; reset() makes it ready for the next.
class chunkedDecoder {
 public:
  struct step {
    enum kind { needMore, data, done, bad };
    std::size_t consumed;    // bytes of `in` used up; feed the rest, in.substr(consumed), next
    std::size_t dataOffset;  // for `data`: body bytes are in[dataOffset, dataOffset + dataLength)
    std::size_t dataLength;
    kind state;
  };

  // Reads framing from `in` and stops after at most one run of body bytes (`data`), at the end of `in`
  // (`needMore`, all consumed), right after the closing empty line (`done`, later bytes untouched) or at the first
  // byte that cannot be part of a chunked body (`bad`: the connection cannot be read further and should close).
  // Once done or bad, every later call consumes nothing and says so again.
  step feed(std::string_view in);

  bool finished() const { return phase_ == phase::done; }
  bool failed() const { return phase_ == phase::bad; }
  void reset() { *this = chunkedDecoder{}; }

 private:
  enum class phase : std::uint8_t {
    sizeDigits,
    afterSize,
    extension,
    sizeLineCR,
    data,
    dataCR,
    dataLF,
    trailerLineStart,
    trailerBlankCR,
    trailerLine,
    trailerLineCR,
    done,
    bad,
  };

  phase phase_ = phase::sizeDigits;
  std::uint64_t size_ = 0;  // the chunk size being read, then the data bytes still to come
  std::size_t hexDigits_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace linkgauge::http::detail
