#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace linkgauge::http::detail {

// Drops up to `most` bytes queued on TCP socket `fd` inside the kernel (MSG_TRUNC), without blocking: they never
// enter user space. Returns what recv(2) returns, errno set as it sets it. Made as a plain system call, since the
// sanitizers' recv wrappers take the null buffer for a write of that many bytes and call two threads' drops a race.
inline ssize_t dropQueued(int fd, std::size_t most) {
  return static_cast<ssize_t>(::syscall(SYS_recvfrom, fd, nullptr, most, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr));
}

}  // namespace linkgauge::http::detail
