#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.hpp"

namespace linkgauge::http::testing {

// A server on a free loopback port, run by a background thread for the life of the fixture.
class runningServer {
 public:
  explicit runningServer(const router& routes)
      : srv_(
            routes,
            [this](std::string_view line) {
              std::lock_guard lock(logMu_);  // both loops may log
              logged_ += line;
            },
            2) {
    auto bound = srv_.listen(0);
    port_ = bound.ok() ? bound.value() : 0;
    thread_ = std::thread([this] { (void)srv_.run(); });
  }
  ~runningServer() {
    srv_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::mutex logMu_;
  std::string logged_;
  server srv_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A raw client connection to 127.0.0.1.
class rawClient {
 public:
  explicit rawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~rawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the server closes, `want` bytes arrived, or nothing came for `quiet`. The wait is generous, since
  // a loaded machine may answer slowly: tests that know the reply's size pass it as `want`.
  std::string read(std::size_t want = SIZE_MAX, std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
    std::string got;
    char chunk[65536];
    while (got.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the last read ended because the server closed the connection.
  bool closedByServer() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The size on the wire of a reply written with "Date: X" in place of each real Date value.
inline std::size_t wireSize(std::string_view withoutDateText) {
  constexpr std::string_view marker = "Date: X\r\n";
  constexpr std::size_t realValueExtra = 28;  // "Sun, 06 Nov 1994 08:49:37 GMT" is 29 bytes, "X" one
  std::size_t size = withoutDateText.size();
  for (std::size_t at = withoutDateText.find(marker); at != std::string_view::npos;
       at = withoutDateText.find(marker, at + 1)) {
    size += realValueExtra;
  }
  return size;
}

// Replaces the Date value, which changes by the second, with "X".
inline std::string withoutDate(const std::string& reply) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(reply, date, "Date: X\r\n");
}

}  // namespace linkgauge::http::testing
