#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace linkgauge::http {

// A block of bytes written again and again as one chunk each (a download's zero block). Its chunk size line is
// made once; each write gathers the line, the block itself and the line end into the send, never a copy.
class sharedBlock {
 public:
  // `bytes` must stay unchanged for the life of the block (static storage).
  explicit sharedBlock(std::string_view bytes);
  sharedBlock(const sharedBlock&) = delete;
  sharedBlock& operator=(const sharedBlock&) = delete;

  std::string_view bytes() const { return bytes_; }
  // "8000\r\n" for a 32 KiB block.
  std::string_view sizeLine() const { return {sizeLine_.data(), sizeLineLength_}; }

 private:
  std::string_view bytes_;
  std::array<char, 24> sizeLine_{};
  std::size_t sizeLineLength_ = 0;
};

}  // namespace linkgauge::http
