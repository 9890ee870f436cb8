#pragma once

// What the fault and load checks add to the black-box support: the service's own figures read from /proc, sockets
// opened and closed the hostile ways (tiny receive buffers, resets), a sender that pushes a body from its own
// thread while the reply is read, and a decoder that follows a chunked download as it streams. Every wait is
// bounded by a deadline.

#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/blackbox.hpp"

namespace linkgauge::tests::fault {

// Open descriptors of `pid` (entries of /proc/PID/fd); nullopt when they cannot be listed.
inline std::optional<std::size_t> openFds(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 1'000'000 && it != std::filesystem::directory_iterator(); ++i) {
    ++n;
    it.increment(ec);
    if (ec) return std::nullopt;
  }
  return n;
}

// Threads of `pid` (entries of /proc/PID/task); nullopt when they cannot be listed.
inline std::optional<std::size_t> threadCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 100'000 && it != std::filesystem::directory_iterator(); ++i) {
    ++n;
    it.increment(ec);
    if (ec) return std::nullopt;
  }
  return n;
}

// Runs `start` with the calling thread pinned to `cpus` (a process it forks inherits the mask), then restores the
// thread's own mask. False when the mask could not be set.
template <class F>
bool withAffinity(const cpu_set_t& cpus, F&& start) {
  cpu_set_t own;
  if (::sched_getaffinity(0, sizeof own, &own) != 0 || ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) return false;
  start();
  return ::sched_setaffinity(0, sizeof own, &own) == 0;
}

// The first `n` CPUs of the calling thread's affinity mask (fewer when it has fewer).
inline cpu_set_t firstOwnCPUs(int n) {
  cpu_set_t own, picked;
  CPU_ZERO(&picked);
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return picked;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (!CPU_ISSET(cpu, &own)) continue;
    CPU_SET(cpu, &picked);
    ++taken;
  }
  return picked;
}

// Pages of memory the kernel's TCP sockets hold now (the "mem" of the TCP line of /proc/net/sockstat), for the
// whole system; nullopt when it cannot be read.
inline std::optional<std::size_t> tcpMemoryPages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  for (int i = 0; i < 50 && std::getline(in, line); ++i) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::size_t at = line.find(" mem ");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::strtoull(line.c_str() + at + 5, nullptr, 10));
  }
  return std::nullopt;
}

// The kernel's hard limit on TCP memory in pages (the third figure of /proc/sys/net/ipv4/tcp_mem); 0 if unreadable.
inline std::size_t tcpMemoryHardLimitPages() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  std::size_t low = 0, pressure = 0, high = 0;
  in >> low >> pressure >> high;
  return high;
}

// Resident set size of `pid` in KiB (VmRSS of /proc/PID/status); 0 when it cannot be read.
inline std::size_t rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(status, line); ++i) {
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
  }
  return 0;
}

// CPU time `pid` has used so far, user and system together (utime and stime of /proc/PID/stat); 0 when unreadable.
inline milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name may hold blanks and parentheses: the fields are counted from the last ')'.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return milliseconds(0);
  std::istringstream fields(text.substr(at + 1));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 1; i <= 13 && (fields >> field); ++i) {
    if (i == 12) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 13) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return milliseconds(0);
  return milliseconds(static_cast<long long>((user + system) * 1000 / static_cast<unsigned long long>(ticksPerSecond)));
}

// Polls the descriptor count of `pid` until it is `want` or `limit` passes; returns the last count seen (0 when it
// could not be read). Closes the service delays (lingering ones take half a second) are waited for this way.
inline std::size_t settleFds(pid_t pid, std::size_t want, milliseconds limit) {
  const auto deadline = steadyClock::now() + limit;
  std::size_t seen = 0;
  for (int i = 0; i < 100'000; ++i) {
    seen = openFds(pid).value_or(0);
    if (seen == want || steadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return seen;
}

// One line of measured figures on standard output, "[fault-figures] <test>: <text>", for the closing note.
inline void figure(std::string_view test, const std::string& text) {
  std::printf("[fault-figures] %.*s: %s\n", static_cast<int>(test.size()), test.data(), text.c_str());
  std::fflush(stdout);
}

// Raises this process's soft descriptor limit to its hard limit; returns the soft limit in force afterwards.
inline rlim_t raiseOwnFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// A blocking TCP connection to 127.0.0.1:port with SO_RCVBUF set to `receiveBufferBytes` before the connect (so
// the window it offers stays small), or the system default for 0. -1 on failure; the caller closes it.
inline int rawConnect(std::uint16_t port, int receiveBufferBytes = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes the next close of `fd` send a reset instead of the orderly end (SO_LINGER with a zero timeout).
inline void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Sends all of `bytes` on `fd` without blocking in the kernel, waiting for room until `deadline` or `stop`;
// returns how many went out (fewer when the peer refused them or time ran out). Safe beside a reading thread.
inline std::size_t sendBounded(int fd, std::string_view bytes, steadyClock::time_point deadline,
                               const std::atomic<bool>* stop = nullptr) {
  std::size_t sent = 0;
  for (int i = 0; i < 100'000'000 && sent < bytes.size(); ++i) {
    if (stop && stop->load()) break;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (steadyClock::now() >= deadline) break;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, std::min(100, millisLeft(deadline)));
      continue;
    }
    break;  // refused: reset, closed or shut down
  }
  return sent;
}

// Sends `head`, then `blocks` copies of `block`, from its own thread, until the peer refuses them, `deadline`
// passes or stop() is called. pushedBlocks() counts whole blocks sent. The destructor stops and joins.
class bodyPusher {
 public:
  bodyPusher(int fd, std::string head, std::string block, std::uint64_t blocks, steadyClock::time_point deadline)
      : block_(std::move(block)) {
    worker_ = std::thread([this, fd, head = std::move(head), blocks, deadline] {
      if (sendBounded(fd, head, deadline, &stop_) < head.size()) return;
      for (std::uint64_t i = 0; i < blocks; ++i) {
        if (sendBounded(fd, block_, deadline, &stop_) < block_.size()) return;
        ++pushed_;
      }
      completed_ = true;
    });
  }
  ~bodyPusher() { stop(); }
  bodyPusher(const bodyPusher&) = delete;
  bodyPusher& operator=(const bodyPusher&) = delete;

  void stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  std::uint64_t pushedBlocks() const { return pushed_.load(); }
  // Whether every block went out.
  bool completed() const { return completed_.load(); }

 private:
  std::string block_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<bool> completed_{false};
  std::thread worker_;
};

// Keeps connection `fd` full of pipelined requests, `batch` again and again from one thread, while another reads
// the replies as fast as they come and drops them, until stop(), the deadline or the peer's close. The destructor
// stops and joins.
class pipelineFlood {
 public:
  pipelineFlood(int fd, std::string batch, steadyClock::time_point deadline) : batch_(std::move(batch)) {
    sender_ = std::thread([this, fd, deadline] {
      for (int i = 0; i < 100'000'000 && !stop_.load() && steadyClock::now() < deadline; ++i) {
        if (sendBounded(fd, batch_, deadline, &stop_) < batch_.size()) break;
      }
    });
    reader_ = std::thread([this, fd, deadline] {
      std::vector<char> in(256 * 1024);
      for (int i = 0; i < 100'000'000 && !stop_.load() && steadyClock::now() < deadline; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        if (n > 0) {
          received_ += static_cast<std::uint64_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          break;
        }
      }
    });
  }
  ~pipelineFlood() { stop(); }
  pipelineFlood(const pipelineFlood&) = delete;
  pipelineFlood& operator=(const pipelineFlood&) = delete;

  void stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
  }
  std::uint64_t receivedBytes() const { return received_.load(); }

 private:
  std::string batch_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread sender_;
  std::thread reader_;
};

// Follows a chunked download of zero blocks as it streams: every chunk must be `blockBytes` zeros framed as
// "<hex size>\r\n...\r\n" until the last chunk "0\r\n\r\n". Keeps counts, never the bytes.
class zeroChunkFollower {
 public:
  explicit zeroChunkFollower(std::size_t blockBytes) : blockBytes_(blockBytes) {}

  // Takes the next body bytes; after a fault or the end, further bytes are a fault of their own.
  void feed(std::string_view in) {
    for (int i = 0; i < 10'000'000 && !in.empty() && fault_.empty(); ++i) {
      switch (phase_) {
        case phase::sizeLine: {
          std::size_t lf = in.find('\n');
          line_.append(in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1));
          if (line_.size() > 32) fault_ = "size line too long: " + line_.substr(0, 32);
          if (lf == std::string_view::npos) return;
          in.remove_prefix(lf + 1);
          std::uint64_t size = 0;
          auto [p, ec] = std::from_chars(line_.data(), line_.data() + line_.size(), size, 16);
          if (ec != std::errc{} ||
              std::string_view(p, static_cast<std::size_t>(line_.data() + line_.size() - p)) != "\r\n") {
            fault_ = "bad size line: " + line_;
            return;
          }
          line_.clear();
          if (size == 0) {
            phase_ = phase::lastCRLF;
          } else if (size != blockBytes_) {
            fault_ = "chunk of " + std::to_string(size) + " bytes";
            return;
          } else {
            left_ = size;
            phase_ = phase::data;
          }
          break;
        }
        case phase::data: {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
          if (in.substr(0, n).find_first_not_of('\0') != std::string_view::npos) fault_ = "a non-zero byte";
          in.remove_prefix(n);
          left_ -= n;
          dataBytes_ += n;
          if (left_ == 0) {
            ++chunks_;
            phase_ = phase::dataCRLF;
            line_.clear();
          }
          break;
        }
        case phase::dataCRLF:
        case phase::lastCRLF: {
          std::size_t n = std::min<std::size_t>(2 - line_.size(), in.size());
          line_.append(in.substr(0, n));
          in.remove_prefix(n);
          if (line_.size() < 2) return;
          if (line_ != "\r\n") {
            fault_ = "no CRLF after a chunk";
            return;
          }
          line_.clear();
          phase_ = phase_ == phase::lastCRLF ? phase::done : phase::sizeLine;
          break;
        }
        case phase::done:
          fault_ = "bytes after the last chunk";
          return;
      }
    }
  }

  bool ended() const { return phase_ == phase::done; }
  const std::string& fault() const { return fault_; }
  std::uint64_t dataBytes() const { return dataBytes_; }
  std::uint64_t chunks() const { return chunks_; }

 private:
  enum class phase { sizeLine, data, dataCRLF, lastCRLF, done };
  std::size_t blockBytes_;
  phase phase_ = phase::sizeLine;
  std::string line_;
  std::uint64_t left_ = 0;
  std::uint64_t dataBytes_ = 0;
  std::uint64_t chunks_ = 0;
  std::string fault_;
};

// What a download read on `fd` showed: its head (Date masked), and the body as the follower saw it.
struct downloadRead {
  std::string head;
  zeroChunkFollower body;
  bool closed = false;    // the server ended the connection
  bool timedOut = false;  // the deadline passed first
};

// Sends GET /download with `headers` on `fd` and follows the reply until the last chunk, `bodyBytes` body bytes
// (framing included) when that is not 0, a close, or `deadline`.
inline downloadRead readDownload(int fd, std::string_view headers, std::uint64_t bodyBytes,
                                 steadyClock::time_point deadline, std::size_t blockBytes) {
  downloadRead seen{"", zeroChunkFollower(blockBytes)};
  const std::string req = request("GET", "/download", headers);
  if (sendBounded(fd, req, deadline) < req.size()) {
    seen.closed = true;
    return seen;
  }
  std::string head;
  std::vector<char> chunk(1 << 20);
  std::uint64_t got = 0;
  for (std::uint64_t round = 0; round < 100'000'000 && !seen.body.ended() && seen.body.fault().empty(); ++round) {
    if (bodyBytes != 0 && got >= bodyBytes) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millisLeft(deadline)) <= 0) {
      seen.timedOut = true;
      break;
    }
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      seen.closed = true;
      break;
    }
    std::string_view in(chunk.data(), static_cast<std::size_t>(n));
    if (seen.head.empty()) {
      head.append(in);
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      seen.head = withoutDate(head.substr(0, end + 4));
      in = std::string_view(head).substr(end + 4);
    }
    got += in.size();
    seen.body.feed(in);
  }
  return seen;
}

}  // namespace linkgauge::tests::fault
