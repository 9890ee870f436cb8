#include "http/shared_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace linkgauge::http {
namespace {

bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

sharedBlock::sharedBlock(std::string_view bytes) : bytes_(bytes) {
  if (bytes.empty()) return;
  char sizeLine[24];
  auto [end, ec] = std::to_chars(sizeLine, sizeLine + sizeof sizeLine - 2, bytes.size(), 16);
  (void)ec;  // a size_t has at most 16 hex digits
  end[0] = '\r';
  end[1] = '\n';
  std::string frame(sizeLine, static_cast<std::size_t>(end + 2 - sizeLine));
  frame.append(bytes);
  frame.append("\r\n");
  std::size_t frames = std::max<std::size_t>(1, bytesPerFile / frame.size());

  int fd = ::memfd_create("linkgauge-chunks", MFD_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t i = 0; i < frames; ++i) {
    if (!writeWhole(fd, frame)) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
  frameBytes_ = frame.size();
  frames_ = frames;
}

sharedBlock::~sharedBlock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace linkgauge::http
