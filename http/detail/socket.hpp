#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/detail/loop.hpp"
#include "http/task.hpp"

namespace linkgauge::http::detail {

// The error a read returns at the peer's end of stream.
const std::error_code& endOfStream();

// A connected TCP socket of one loop, non-blocking, watched by its loop for its whole life. Closed with the object.
class tcpStream {
 public:
  explicit tcpStream(int fd) { p_.fd = fd; }
  ~tcpStream();
  tcpStream(const tcpStream&) = delete;
  tcpStream& operator=(const tcpStream&) = delete;

  int fd() const { return p_.fd; }
  pollable& poll() { return p_; }

  // Reads what is there, up to out.size() bytes, waiting first when nothing is; at least one byte, or 0 with the
  // error (endOfStream() at the peer's end).
  task<std::size_t> readSome(std::span<char> out, std::error_code& ec);
  // Sends all of `bufs` (adjusted in place as they leave) with MSG_NOSIGNAL, waiting for room as needed.
  task<void> writeAll(std::span<iovec> bufs, std::error_code& ec);
  task<void> writeAll(std::string_view bytes, std::error_code& ec);
  // Sends what the socket takes now, without waiting, and drops it from the front of `bufs`; returns the pieces
  // left (none when all went, the usual case for a small reply). A short send marks the socket as full.
  std::span<iovec> sendSome(std::span<iovec> bufs, std::error_code& ec);

  void shutdownSend();
  // "address:port" of the peer, as the log names it.
  std::string peerText() const;

 private:
  pollable p_;
  std::size_t readSinceWait_ = 0;
};

}  // namespace linkgauge::http::detail
