#pragma once

#include <cstddef>
#include <string_view>

namespace linkgauge::http {

// A block of bytes written again and again as one chunk each (a download's zero block). Its chunk frames are
// prepared once in an in-memory file, so the kernel sends them from its own pages: the bytes never cross from
// user space per write. Without such a file (the system refused one) the writer gathers the bytes instead.
class sharedBlock {
 public:
  // Frames prepared in the file: about 1 MiB of them for a 32 KiB block.
  static constexpr std::size_t bytesPerFile = 1024 * 1024;

  // `bytes` must stay unchanged for the life of the block (static storage).
  explicit sharedBlock(std::string_view bytes);
  ~sharedBlock();
  sharedBlock(const sharedBlock&) = delete;
  sharedBlock& operator=(const sharedBlock&) = delete;

  std::string_view bytes() const { return bytes_; }
  int frameFile() const { return fd_; }              // -1 when there is none
  std::size_t frameBytes() const { return frameBytes_; }  // size line, data and CRLF of one chunk
  std::size_t framesInFile() const { return frames_; }

 private:
  std::string_view bytes_;
  int fd_ = -1;
  std::size_t frameBytes_ = 0;
  std::size_t frames_ = 0;
};

}  // namespace linkgauge::http
