#include "http/detail/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace linkgauge::http::detail {
namespace {

class streamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "stream"; }
  std::string message(int) const override { return "end of file"; }
};

// Read in a row without waiting before the stream lets the loop's other connections run.
constexpr std::size_t readBytesBeforeYield = 4u << 20;
// A writev takes at most this many pieces at once.
constexpr std::size_t maxPiecesPerSend = IOV_MAX;

}  // namespace

const std::error_code& endOfStream() {
  static const streamCategory category;
  static const std::error_code eof(1, category);
  return eof;
}

tcpStream::~tcpStream() {
  if (p_.fd >= 0) ::close(p_.fd);
}

task<std::size_t> tcpStream::readSome(std::span<char> out, std::error_code& ec) {
  ec = {};
  if (readSinceWait_ >= readBytesBeforeYield) {
    readSinceWait_ = 0;
    co_await yieldToLoop();
  }
  for (;;) {
    if (!p_.readable) {
      readSinceWait_ = 0;
      co_await readable(p_);
    }
    ssize_t n = ::recv(p_.fd, out.data(), out.size(), 0);
    if (n > 0) {
      readSinceWait_ += static_cast<std::size_t>(n);
      // A short read took all there was: the next read waits for the kernel's word instead of asking again.
      if (static_cast<std::size_t>(n) < out.size() && !p_.hungUp) p_.readable = false;
      co_return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = endOfStream();
      co_return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      p_.readable = false;
      continue;
    }
    ec = std::error_code(errno, std::system_category());
    co_return 0;
  }
}

std::size_t tcpStream::trySend(std::span<const iovec> bufs, std::error_code& ec) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(bufs.data());
  m.msg_iovlen = std::min(bufs.size(), maxPiecesPerSend);
  for (;;) {
    ssize_t n = ::sendmsg(p_.fd, &m, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      p_.writable = false;
      return 0;
    }
    ec = std::error_code(errno, std::system_category());
    return 0;
  }
}

task<void> tcpStream::writeAll(std::span<iovec> bufs, std::error_code& ec) {
  ec = {};
  std::size_t at = 0;
  while (at < bufs.size() && bufs[at].iov_len == 0) ++at;
  while (at < bufs.size()) {
    if (!p_.writable) co_await writable(p_);
    std::size_t want = 0;
    std::size_t end = std::min(bufs.size(), at + maxPiecesPerSend);
    for (std::size_t i = at; i < end; ++i) want += bufs[i].iov_len;
    std::size_t sent = trySend(bufs.subspan(at), ec);
    if (ec) co_return;
    // Less than asked for: the socket's buffer is full, so wait for room rather than try again at once.
    if (sent < want) p_.writable = false;
    while (at < bufs.size() && sent >= bufs[at].iov_len) {
      sent -= bufs[at].iov_len;
      ++at;
    }
    if (at < bufs.size()) {
      bufs[at].iov_base = static_cast<char*>(bufs[at].iov_base) + sent;
      bufs[at].iov_len -= sent;
      while (at < bufs.size() && bufs[at].iov_len == 0) ++at;
    }
  }
}

task<void> tcpStream::writeAll(std::string_view bytes, std::error_code& ec) {
  iovec one{const_cast<char*>(bytes.data()), bytes.size()};
  co_await writeAll(std::span<iovec>(&one, 1), ec);
}

void tcpStream::shutdownSend() { (void)::shutdown(p_.fd, SHUT_WR); }

std::string tcpStream::peerText() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(p_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else {
    return "unknown peer";
  }
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace linkgauge::http::detail
