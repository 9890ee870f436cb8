#include "measure/raw_download.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "measure/chunked_counter.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

namespace {

// The reply heads of the download, interim ones included, together.
constexpr std::size_t maxHeadBytes = maxHeadAndTrailerBytes;
// A blocked read wakes this often to see whether the phase gave up on it.
constexpr std::chrono::milliseconds readWake{200};

class socketFd {
 public:
  socketFd() = default;
  explicit socketFd(int fd) : fd_(fd) {}
  ~socketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  socketFd(socketFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  socketFd& operator=(socketFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// On loopback there is no path to fill: a window the kernel lets grow to tcp_rmem's maximum (32 MiB here) only
// pushes the bytes out of the caches between the service's copy and ours. A fixed 4 MiB, as the bench's bulk
// client asks for, took four streams from 0.76 to 1.16 of that client's rate in the same runs. Elsewhere the
// kernel's autotuning stays free to open the window to the path's bandwidth-delay product.
constexpr int loopbackReceiveBufferBytes = 4 << 20;

bool isLoopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

struct addrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Connects to the first address of the host that answers within connectTimeout.
result<socketFd> connectTo(const serviceTarget& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0) {
    return error{"cannot resolve " + t.host + ": " + gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, addrinfoDeleter> list(found);
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!t.binding.allowsFamily(a->ai_family)) continue;
    socketFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      why = errnoText("socket");
      continue;
    }
    // A binding that cannot be applied ends the stream: another address would leave by the default route.
    if (auto refused = applyBinding(fd.get(), t.binding)) return error{*refused};
    if (isLoopback(a->ai_addr)) {
      int size = loopbackReceiveBufferBytes;
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // the kernel's cap applies
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = errnoText("connect");
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(connectTimeout).count()));
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready <= 0) {
      why = "connect: timed out";
      continue;
    }
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      why = std::string("connect: ") + std::strerror(soError);
      continue;
    }
    // Blocking from here on, with reads that wake now and then.
    (void)::fcntl(fd.get(), F_SETFL, 0);
    timeval wake{0, static_cast<suseconds_t>(std::chrono::microseconds(readWake).count())};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wake, sizeof wake);
    return fd;
  }
  return error{why};
}

// Sends the whole request; each blocked send wakes after readWake, so the deadline ends a peer that never reads.
bool sendAll(int fd, std::string_view bytes, steadyClock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (steadyClock::now() >= deadline) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct responseHead {
  int status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;
};

// Where the head that starts `text` ends: just past its empty line, which ends in LF with or without a CR, as
// each of its lines may. npos while the empty line has not come.
std::size_t headEnd(std::string_view text, std::size_t searchFrom) {
  for (std::size_t lf = text.find('\n', searchFrom); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    if (lf + 1 < text.size() && text[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

// The next line of `rest` without its line end; `rest` moves past it.
std::string_view nextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<responseHead> parseHead(std::string_view head) {
  responseHead h;
  std::string_view status = nextLine(head);
  if (status.size() < 12 || !status.starts_with("HTTP/1.") || status[8] != ' ') return std::nullopt;
  auto [p, ec] = std::from_chars(status.data() + 9, status.data() + 12, h.status);
  if (ec != std::errc{} || p != status.data() + 12) return std::nullopt;
  while (!head.empty()) {
    const std::string_view line = nextLine(head);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equalsFold(name, "Transfer-Encoding")) {
      h.chunked = value.size() >= 7 && equalsFold(value.substr(value.size() - 7), "chunked");
    } else if (equalsFold(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec2 != std::errc{} || q != value.data() + value.size()) return std::nullopt;
      h.contentLength = n;
    }
  }
  return h;
}

}  // namespace

result<bool> rawDownload(const serviceTarget& target, const std::string& cookie, const std::atomic<bool>& abandon,
                         steadyClock::time_point cut, const std::function<void(std::size_t)>& onBody) {
  const std::string& url = target.download;
  auto fd = connectTo(target);
  if (!fd.ok()) return error{url + ": " + fd.why()};
  const int s = fd.value().get();
  const std::string request = "GET " + target.downloadPath + " HTTP/1.1\r\nHost: " + target.hostHeader +
                              "\r\nUser-Agent: linkgauge-measure\r\nAccept: */*\r\nCookie: " + cookie +
                              "\r\nConnection: close\r\n\r\n";
  if (!sendAll(s, request, cut)) return error{url + ": " + errnoText("send")};

  std::vector<char> buffer(rawReceiveBytes);
  std::size_t filled = 0;
  auto lastData = steadyClock::now();
  bool cutReached = false;
  // One read into the buffer at `from`; 0 at the end of the stream or at the cut (cutReached says which); an
  // error on failure, stall or abandon. Each blocked recv wakes after readWake, so every pass ends in time.
  auto readSome = [&](std::size_t from) -> result<std::size_t> {
    while (true) {
      if (abandon.load(std::memory_order_relaxed)) return error{url + ": abandoned"};
      const auto now = steadyClock::now();
      if (now >= cut) {
        cutReached = true;
        return std::size_t{0};
      }
      const ssize_t n = ::recv(s, buffer.data() + from, buffer.size() - from, 0);
      if (n >= 0) {
        lastData = steadyClock::now();
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return error{url + ": " + errnoText("recv")};
      if (now - lastData > stallTimeout) {
        return error{url + ": no data for " + std::to_string(stallTimeout.count()) + " s"};
      }
    }
  };

  // Interim replies (100 Continue, 103 Early Hints) come before the final one, as many as the server likes,
  // all within the one head budget.
  std::optional<responseHead> head;
  std::size_t headBytes = 0;
  std::size_t end = std::string_view::npos;
  while (!head) {
    std::size_t searchFrom = 0;
    end = headEnd(std::string_view(buffer.data(), filled), 0);
    while (end == std::string_view::npos) {
      if (headBytes + filled >= maxHeadBytes) {
        return error{url + ": the reply head exceeds " + std::to_string(maxHeadBytes) + " bytes"};
      }
      auto n = readSome(filled);
      if (!n.ok()) return error{n.why()};
      if (n.value() == 0) {
        if (cutReached) return error{url + ": no reply head before the window ended"};
        return error{url + ": the service closed the connection before its reply"};
      }
      searchFrom = filled >= 2 ? filled - 2 : 0;
      filled += n.value();
      end = headEnd(std::string_view(buffer.data(), filled), searchFrom);
    }
    auto parsed = parseHead(std::string_view(buffer.data(), end));
    if (!parsed) return error{url + ": the reply is not HTTP/1.1"};
    headBytes += end;
    if (parsed->status >= 100 && parsed->status < 200 && parsed->status != 101) {
      std::memmove(buffer.data(), buffer.data() + end, filled - end);
      filled -= end;
      continue;
    }
    head = parsed;
  }
  if (head->status == 401) return error{url + ": the service answered 401 unauthorized (the session is not valid)"};
  if (head->status != 200) return error{url + ": the service answered HTTP status " + std::to_string(head->status)};

  chunkedCounter framing;
  std::uint64_t left = head->contentLength.value_or(0);
  // Counts the body bytes in `piece`; true once the body is complete.
  auto take = [&](std::string_view piece) -> result<bool> {
    if (head->chunked) {
      std::uint64_t data = 0;
      std::size_t consumed = 0;
      const auto st = framing.feed(piece, data, consumed);
      onBody(static_cast<std::size_t>(data));
      if (st == chunkedCounter::status::bad) return error{url + ": " + framing.failure()};
      return st == chunkedCounter::status::done;
    }
    if (head->contentLength) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      left -= n;
      onBody(n);
      return left == 0;
    }
    onBody(piece.size());
    return false;
  };
  auto complete = take(std::string_view(buffer.data() + end, filled - end));
  if (!complete.ok()) return error{complete.why()};
  // Each pass reads or reaches the cut, an error or the end of the stream, so the cut bounds the loop.
  while (!complete.value()) {
    auto n = readSome(0);
    if (!n.ok()) return error{n.why()};
    if (n.value() == 0) {
      if (cutReached) return true;                              // our window is over; the rest is not wanted
      if (!head->chunked && !head->contentLength) return true;  // the body ends with the connection
      return error{url + ": the service closed the connection inside the body"};
    }
    complete = take(std::string_view(buffer.data(), n.value()));
    if (!complete.ok()) return error{complete.why()};
  }
  return true;
}

}  // namespace linkgauge::measure
