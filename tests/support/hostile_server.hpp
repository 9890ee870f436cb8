#pragma once

// A small stand-in for the service that speaks just enough HTTP/1.1 for the measuring client (login, status,
// download, upload, logout) and misbehaves in one chosen way: endless heads or trailers, trickled replies,
// interim replies, bare-LF heads, a bad cookie, wrong or early upload counts. A thread per connection; every
// loop ends when the client goes, when the fixture stops, or at its own cap of bytes or time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace linkgauge::tests {

enum class misbehaviour {
  none,
  loginEndlessTrailer,      // the login reply's chunked body ends in trailer lines that never stop
  loginEndlessTrailerLine,  // ... in one trailer line that never ends
  loginTrickle,             // the login reply's body comes at 2 bytes a second
  loginBadCookie,           // the session cookie's value holds a CR and a header
  statusEndlessHead,        // status replies have header lines that never stop
  statusTrickle,            // status replies come at 2 bytes a second
  downloadInterimReplies,   // 100 Continue and 103 Early Hints before the download's reply (well formed)
  downloadBareLF,           // the download's head ends its lines in a bare LF (well formed)
  downloadEndlessInterim,   // interim replies that never stop
  downloadEndlessHead,      // a download head that never ends
  downloadEndlessTrailer,   // the download's body ends in trailers that never stop
  uploadEarlyReply,         // the upload is answered at once and the connection closed
  uploadWrongCount,         // the upload's count is one more than what came
  uploadReplyTrickle,       // the upload's reply comes at 2 bytes a second
  uploadFirstReplyTrickle,  // ... the first upload request's alone; the others are answered at once
  uploadEndlessTrailer,     // the upload's reply ends in trailers that never stop
  logoutTrickle,            // the logout reply comes at 2 bytes a second
};

class hostileServer {
 public:
  // Caps on the misbehaviours, far beyond every budget of the client, so that a fault shows and nothing runs on.
  static constexpr std::uint64_t endlessBytes = 2ull << 30;
  static constexpr std::chrono::seconds endlessTime{120};
  static constexpr std::chrono::milliseconds trickleGap{500};
  static constexpr std::size_t downloadBlockBytes = 32 * 1024;
  static constexpr int shortBodyBlocks = 16;

  explicit hostileServer(misbehaviour m) : mode_(m) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~hostileServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  hostileServer(const hostileServer&) = delete;
  hostileServer& operator=(const hostileServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // Buffered reads of one connection; false from every call once the peer or the fixture is gone.
  class reader {
   public:
    reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    bool fill() {
      if (at_ < have_) return true;
      at_ = have_ = 0;
      for (int i = 0; i < 600 && !stopping_; ++i) {  // a tenth of a second each: a minute at most
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) continue;
        const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n <= 0) return false;
        have_ = static_cast<std::size_t>(n);
        return true;
      }
      return false;
    }
    std::optional<std::string> line() {
      std::string out;
      while (out.size() < 64 * 1024) {
        if (!fill()) return std::nullopt;
        const char c = buf_[at_++];
        if (c == '\n') return out;
        if (c != '\r') out += c;
      }
      return std::nullopt;
    }
    bool skip(std::uint64_t n) {
      while (n > 0) {
        if (!fill()) return false;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, have_ - at_));
        at_ += take;
        n -= take;
      }
      return true;
    }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
    char buf_[64 * 1024];
    std::size_t at_ = 0;
    std::size_t have_ = 0;
  };

  struct request {
    std::string method;
    std::string path;
    std::uint64_t contentLength = 0;
    bool chunked = false;
  };

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard l(mu_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stopping_) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
  }

  // Sends `unit` again and again until the client goes or a cap is reached.
  void sendForever(int fd, std::string_view unit) {
    std::string block;
    while (block.size() < 64 * 1024) block += unit;
    const auto end = std::chrono::steady_clock::now() + endlessTime;
    for (std::uint64_t sent = 0; sent < endlessBytes && std::chrono::steady_clock::now() < end; sent += block.size()) {
      if (!sendAll(fd, block)) return;
    }
  }

  void trickle(int fd, std::string_view bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      if (!sendAll(fd, bytes.substr(i, 2))) return;
      for (int w = 0; w < 5 && !stopping_; ++w) std::this_thread::sleep_for(trickleGap / 5);
    }
  }

  static std::string reply(std::string_view status, std::string_view extraHeaders, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\n" + std::string(extraHeaders) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  static std::string chunkedHead(std::string_view extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(extraHeaders) +
           "Transfer-Encoding: chunked\r\n\r\n";
  }

  static std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  }

  std::optional<request> readHead(reader& r) {
    request q;
    auto first = r.line();
    if (!first) return std::nullopt;
    const auto sp1 = first->find(' ');
    const auto sp2 = first->find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    q.method = first->substr(0, sp1);
    q.path = first->substr(sp1 + 1, sp2 - sp1 - 1);
    for (int i = 0; i < 200; ++i) {
      auto l = r.line();
      if (!l) return std::nullopt;
      if (l->empty()) return q;
      std::string lower = *l;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) q.contentLength = std::stoull(lower.substr(15));
      if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) q.chunked = true;
    }
    return std::nullopt;
  }

  // The body's length after the chunked coding, or nullopt when the client went first.
  std::optional<std::uint64_t> readBody(reader& r, const request& q) {
    if (!q.chunked) return r.skip(q.contentLength) ? std::optional(q.contentLength) : std::nullopt;
    std::uint64_t total = 0;
    while (true) {
      auto sizeLine = r.line();
      if (!sizeLine) return std::nullopt;
      const std::uint64_t n = std::stoull(*sizeLine, nullptr, 16);
      if (n == 0) break;
      if (!r.skip(n) || !r.line()) return std::nullopt;
      total += n;
    }
    for (int i = 0; i < 200; ++i) {  // trailers, then the empty line
      auto l = r.line();
      if (!l) return std::nullopt;
      if (l->empty()) return total;
    }
    return std::nullopt;
  }

  void serve(int fd) {
    reader r(fd, stopping_);
    while (!stopping_) {
      auto q = readHead(r);
      if (!q) return;
      const misbehaviour m = mode_;
      if (q->path == "/upload" && m == misbehaviour::uploadEarlyReply) {
        (void)sendAll(fd, reply("200 OK", "Connection: close\r\n", R"({"received_bytes":0})"));
        return;
      }
      auto bodyBytes = readBody(r, *q);
      if (!bodyBytes) return;
      if (q->path == "/api/login") {
        const std::string body = R"({"ok":true})";
        const std::string cookie =
            m == misbehaviour::loginBadCookie ? "lkg_session=abc\rX-Injected: 1" : "lkg_session=0123456789abcdef";
        const std::string head = "Set-Cookie: " + cookie + "; Path=/; HttpOnly\r\n";
        if (m == misbehaviour::loginEndlessTrailer || m == misbehaviour::loginEndlessTrailerLine) {
          if (!sendAll(fd, chunkedHead(head) + chunk(body) + "0\r\n")) return;
          sendForever(fd, m == misbehaviour::loginEndlessTrailer ? "a:\r\n" : "aaaaaaaa");
          return;
        }
        if (m == misbehaviour::loginTrickle) {
          trickle(fd, reply("200 OK", head, body + std::string(200, ' ')));
          return;
        }
        if (!sendAll(fd, reply("200 OK", head, body))) return;
      } else if (q->path == "/api/status") {
        const std::string body = R"({"running":true,"version":"x"})";
        if (m == misbehaviour::statusEndlessHead) {
          if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
          sendForever(fd, "X-Filler: 0123456789\r\n");
          return;
        }
        if (m == misbehaviour::statusTrickle) {
          trickle(fd, reply("200 OK", "", body + std::string(200, ' ')));
          return;
        }
        if (!sendAll(fd, reply("200 OK", "", body))) return;
      } else if (q->path == "/download") {
        serveDownload(fd, m);
        return;
      } else if (q->path == "/upload") {
        const std::uint64_t counted = *bodyBytes + (m == misbehaviour::uploadWrongCount ? 1 : 0);
        const std::string body = R"({"received_bytes":)" + std::to_string(counted) + "}";
        const bool first = uploads_.fetch_add(1) == 0;
        if (m == misbehaviour::uploadReplyTrickle || (m == misbehaviour::uploadFirstReplyTrickle && first)) {
          trickle(fd, reply("200 OK", "", body + std::string(200, ' ')));
          return;
        }
        if (m == misbehaviour::uploadEndlessTrailer) {
          if (!sendAll(fd, chunkedHead() + chunk(body) + "0\r\n")) return;
          sendForever(fd, "a:\r\n");
          return;
        }
        if (!sendAll(fd, reply("200 OK", "", body))) return;
      } else if (q->path == "/api/logout") {
        if (m == misbehaviour::logoutTrickle) {
          trickle(fd, reply("200 OK", "", R"({"ok":true})" + std::string(200, ' ')));
          return;
        }
        if (!sendAll(fd, reply("200 OK", "", R"({"ok":true})"))) return;
      } else {
        if (!sendAll(fd, reply("404 Not Found", "", "{}"))) return;
      }
    }
  }

  void serveDownload(int fd, misbehaviour m) {
    std::string head;
    if (m == misbehaviour::downloadInterimReplies) {
      head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>; rel=preload\r\n\r\n";
    }
    if (m == misbehaviour::downloadEndlessInterim) {
      sendForever(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      return;
    }
    if (m == misbehaviour::downloadEndlessHead) {
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
      sendForever(fd, "X-Filler: 0123456789\r\n");
      return;
    }
    if (m == misbehaviour::downloadBareLF) {
      head += "HTTP/1.1 200 OK\nContent-Type: application/octet-stream\nTransfer-Encoding: chunked\n\n";
    } else {
      head += "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    }
    if (!sendAll(fd, head)) return;
    const std::string block = chunk(std::string(downloadBlockBytes, '\0'));
    // As long as the service's download, so the client's window ends it; a trailer comes after a few blocks.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int blocks = 0; std::chrono::steady_clock::now() < end; ++blocks) {
      if (m == misbehaviour::downloadEndlessTrailer && blocks == shortBodyBlocks) break;
      if (!sendAll(fd, block)) return;
    }
    if (m == misbehaviour::downloadEndlessTrailer) {
      if (!sendAll(fd, "0\r\n")) return;
      sendForever(fd, "a:\r\n");
      return;
    }
    (void)sendAll(fd, "0\r\n\r\n");
  }

  misbehaviour mode_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> uploads_{0};  // upload requests whose bodies came
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace linkgauge::tests
