/*
 * Writes the chunk size line into the object's own array and keeps only a view of the bytes.
 */
#include "http/shared_block.hpp"

#include "http/detail/chunked.hpp"

namespace linkgauge::http {

sharedBlock::sharedBlock(std::string_view bytes) : bytes_(bytes) {
  static_assert(sizeof sizeLine_ >= detail::chunkSizeLineRoom);
  sizeLineLength_ = detail::putChunkSizeLine(sizeLine_, bytes.size()).size();
}

}  // namespace linkgauge::http
