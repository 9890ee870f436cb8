// Opens keep-alive connections to 127.0.0.1:PORT, sends one GET on each, reads each reply whole and then holds
// every connection open and idle, so that the server's memory per idle connection can be read.
//
//   idle_client --port P --count N[,N2,...] [--path /api/status] [--cookie C] [--hold-seconds S]
//
// Counts are totals, in rising order. For each one it opens connections up to that total, prints
// "ready total=N open=O replied=R failed=F" on standard output once all replies are in, and holds. SIGUSR1 moves
// it on to the next total; after the last one (or on SIGTERM/SIGINT, or when a hold passes --hold-seconds,
// default 120) it closes all connections and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int batchConnections = 250;  // connect this many, then wait for their replies: keeps the backlog short
constexpr int batchTimeoutMs = 10000;  // a batch whose replies are not all in by then counts the rest as failed
constexpr int defaultHoldSeconds = 120;
constexpr int maxConnections = 100000;

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t nextRequested = 0;
void onStop(int) { stopRequested = 1; }
void onNext(int) { nextRequested = 1; }

struct conn {
  int fd = -1;
  std::string in;
  bool done = false;
};

// True once `in` holds a whole response: the head and Content-Length bytes of body.
bool replyComplete(const std::string& in) {
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = in.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = head.find("\r\ncontent-length:");
  long long length = at == std::string::npos ? 0 : std::atoll(head.c_str() + at + 17);
  return static_cast<long long>(in.size() - end - 4) >= length;
}

struct counters {
  int failed = 0;
  int replied = 0;
  std::string lastError;
};

// Opens connections until `conns` holds `total` (failed ones included), reading each batch's replies.
void openUpTo(std::vector<conn>& conns, std::size_t total, const sockaddr_in& addr, const std::string& req,
              counters& c) {
  while (conns.size() < total && !stopRequested) {
    std::size_t first = conns.size();
    std::size_t batchEnd = std::min(total, first + batchConnections);
    for (std::size_t i = first; i < batchEnd; ++i) {
      conn k;
      k.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (k.fd < 0) {
        c.lastError = std::string("socket: ") + std::strerror(errno);
      } else if (::connect(k.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                 ::send(k.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        c.lastError = std::string("connect/send: ") + std::strerror(errno);
        ::close(k.fd);
        k.fd = -1;
      } else {
        ::fcntl(k.fd, F_SETFL, ::fcntl(k.fd, F_GETFL) | O_NONBLOCK);
      }
      if (k.fd < 0) {
        ++c.failed;
        k.done = true;
      }
      conns.push_back(std::move(k));
    }
    // Read this batch's replies; bounded by batchTimeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(batchTimeoutMs);
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      for (std::size_t k = first; k < conns.size(); ++k) {
        if (conns[k].done) continue;
        fds.push_back(pollfd{conns[k].fd, POLLIN, 0});
        which.push_back(k);
      }
      if (fds.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline || stopRequested) {
        c.failed += static_cast<int>(fds.size());
        c.lastError = "no reply in time";
        for (std::size_t k : which) conns[k].done = true;
        break;
      }
      if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
      for (std::size_t j = 0; j < fds.size(); ++j) {
        if (fds[j].revents == 0) continue;
        conn& k = conns[which[j]];
        char buf[4096];
        ssize_t n = ::recv(k.fd, buf, sizeof buf, 0);
        if (n > 0) {
          k.in.append(buf, static_cast<std::size_t>(n));
          if (replyComplete(k.in)) {
            k.done = true;
            k.in = std::string();  // drop the reply: only the server's memory is of interest
            ++c.replied;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.lastError = n == 0 ? "closed by server" : std::string("recv: ") + std::strerror(errno);
          ::close(k.fd);
          k.fd = -1;
          k.done = true;
          ++c.failed;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, holdSeconds = defaultHoldSeconds;
  std::vector<int> totals;
  std::string path = "/api/status", cookie;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "--count") {
      std::stringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ',')) totals.push_back(std::atoi(item.c_str()));
    } else if (a == "--path") {
      path = argv[i + 1];
    } else if (a == "--cookie") {
      cookie = argv[i + 1];
    } else if (a == "--hold-seconds") {
      holdSeconds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "idle_client: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  bool rising = !totals.empty() && std::is_sorted(totals.begin(), totals.end()) && totals.front() > 0 &&
                totals.back() <= maxConnections;
  if (port <= 0 || !rising || holdSeconds < 1) {
    std::fprintf(stderr, "usage: idle_client --port P --count N[,N2...] [--path X] [--cookie C] [--hold-seconds S]\n");
    return 2;
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);
  std::signal(SIGUSR1, onNext);
  std::signal(SIGPIPE, SIG_IGN);

  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n";

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<conn> conns;
  conns.reserve(static_cast<std::size_t>(totals.back()));
  counters c;
  for (int total : totals) {
    if (stopRequested) break;
    openUpTo(conns, static_cast<std::size_t>(total), addr, req, c);
    int open = 0;
    for (const conn& k : conns) open += k.fd >= 0 ? 1 : 0;
    nextRequested = 0;
    std::printf("ready total=%d open=%d replied=%d failed=%d", total, open, c.replied, c.failed);
    if (!c.lastError.empty()) {
      std::string e = c.lastError;
      for (char& ch : e)
        if (ch == ' ') ch = '_';
      std::printf(" error=%s", e.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);

    // Hold: wake every 100 ms to check the signal flags and the time limit.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds);
    while (!stopRequested && !nextRequested && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 100);
    if (!nextRequested) break;
  }
  for (conn& k : conns)
    if (k.fd >= 0) ::close(k.fd);
  return 0;
}
