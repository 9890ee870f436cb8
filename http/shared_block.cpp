#include "http/shared_block.hpp"

#include <charconv>

namespace linkgauge::http {

sharedBlock::sharedBlock(std::string_view bytes) : bytes_(bytes) {
  auto [end, ec] = std::to_chars(sizeLine_.data(), sizeLine_.data() + sizeLine_.size() - 2, bytes.size(), 16);
  (void)ec;  // a size_t has at most 16 hex digits
  end[0] = '\r';
  end[1] = '\n';
  sizeLineLength_ = static_cast<std::size_t>(end + 2 - sizeLine_.data());
}

}  // namespace linkgauge::http
