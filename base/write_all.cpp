#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace linkgauge {

bool writeAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero count for a non-empty write would never make progress.
    if (written == 0) return false;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace linkgauge
