// A fixed-delay line for shaped-link tests on kernels without netem: it attaches to an existing TUN device
// (IFF_TUN | IFF_NO_PI), holds every packet it reads for DELAY_MS, then writes it back to the same device in
// arrival order. The router's policy routing sends traffic into the device; what comes back out follows the main
// table on. Usage: lkg_delay_line TUN DELAY_MS [CAPACITY_PACKETS]
// Memory is one ring of CAPACITY_PACKETS fixed slots (default 4096 of 2048 bytes, 8 MiB); a packet that finds the
// ring full is read and dropped, and counted. The loop sleeps in ppoll until a packet arrives, the oldest held
// packet falls due, or SIGTERM/SIGINT come (through a signalfd); it then prints its counters to stderr and exits 0.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace {

// Without IFF_VNET_HDR the kernel hands a TUN reader no offloaded packets, so none exceeds the device's MTU;
// a read that fills the whole slot may have been cut short and is dropped.
constexpr std::size_t slotBytes = 2048;
constexpr std::size_t defaultCapacityPackets = 4096;
constexpr std::size_t maxCapacityPackets = 1 << 20;
constexpr long maxDelayMs = 10000;
constexpr std::int64_t nsPerMs = 1000000;
constexpr std::int64_t nsPerS = 1000000000;
// Reads per wake-up before due packets are written again, so a burst cannot hold back the packets falling due.
constexpr int maxReadsPerWake = 64;
// The kernel's default slack of 50 us would show in every round trip; 1 us keeps the wake-ups on time.
constexpr unsigned long timerSlackNs = 1000;

struct slot {
  std::int64_t dueNs;
  std::size_t length;
  unsigned char bytes[slotBytes];
};

struct counters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t droppedFull = 0;
  std::uint64_t droppedTooLong = 0;
  std::uint64_t writeErrors = 0;
};

std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * nsPerS + t.tv_nsec;
}

bool parseNumber(std::string_view text, long least, long most, long& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && out >= least && out <= most;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "lkg_delay_line: %s\nUsage: lkg_delay_line TUN DELAY_MS [CAPACITY_PACKETS]\n"
               "  DELAY_MS 0 to %ld; CAPACITY_PACKETS 1 to %zu (default %zu)\n",
               why, maxDelayMs, maxCapacityPackets, defaultCapacityPackets);
  return 2;
}

// Attaches to the device only if it exists: TUNSETIFF would otherwise create one, which would vanish with this
// process and take its routes with it.
int openTun(const char* name) {
  if (if_nametoindex(name) == 0) return -1;
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &req) < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A first-in first-out ring of packets; every packet is held for the same delay, so the oldest is always due first.
class ring {
 public:
  explicit ring(std::size_t capacity) : slots_(new slot[capacity]), capacity_(capacity) {}
  bool full() const { return count_ == capacity_; }
  bool empty() const { return count_ == 0; }
  slot& tail() { return slots_[(head_ + count_) % capacity_]; }
  void pushTail() { ++count_; }
  slot& head() { return slots_[head_]; }
  void popHead() {
    head_ = (head_ + 1) % capacity_;
    --count_;
  }

 private:
  std::unique_ptr<slot[]> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

void releaseDue(int tun, ring& held, counters& c) {
  const std::int64_t now = nowNs();
  while (!held.empty() && held.head().dueNs <= now) {
    const slot& s = held.head();
    // A TUN write hands the packet to the stack at once; a failure (a bad header) loses only that packet.
    if (write(tun, s.bytes, s.length) == static_cast<ssize_t>(s.length)) {
      ++c.forwarded;
    } else {
      ++c.writeErrors;
    }
    held.popHead();
  }
}

// Reads every packet waiting on the device; returns false on a read error other than "no more for now".
bool readArrived(int tun, ring& held, std::int64_t delayNs, counters& c) {
  static unsigned char discard[slotBytes];
  for (int reads = 0; reads < maxReadsPerWake; ++reads) {
    const bool room = !held.full();
    unsigned char* into = room ? held.tail().bytes : discard;
    const ssize_t n = read(tun, into, slotBytes);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    ++c.received;
    if (!room) {
      ++c.droppedFull;
    } else if (static_cast<std::size_t>(n) >= slotBytes) {
      ++c.droppedTooLong;
    } else {
      held.tail().length = static_cast<std::size_t>(n);
      held.tail().dueNs = nowNs() + delayNs;
      held.pushTail();
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage("wrong number of arguments");
  const std::string_view name = argv[1];
  if (name.empty() || name.size() >= IFNAMSIZ) return usage("TUN must be an interface name of 1 to 15 bytes");
  long delayMs = 0;
  if (!parseNumber(argv[2], 0, maxDelayMs, delayMs)) return usage("DELAY_MS is not a whole number in range");
  long capacity = static_cast<long>(defaultCapacityPackets);
  if (argc == 4 && !parseNumber(argv[3], 1, static_cast<long>(maxCapacityPackets), capacity)) {
    return usage("CAPACITY_PACKETS is not a whole number in range");
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  const int tun = openTun(argv[1]);
  if (sfd < 0 || tun < 0) {
    std::fprintf(stderr, "lkg_delay_line: %s: %s\n", sfd < 0 ? "signalfd" : argv[1], std::strerror(errno));
    return 1;
  }
  (void)prctl(PR_SET_TIMERSLACK, timerSlackNs);  // only the precision of the wake-ups depends on it

  ring held(static_cast<std::size_t>(capacity));
  counters c;
  const std::int64_t delayNs = delayMs * nsPerMs;
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{tun, POLLIN, 0}, {sfd, POLLIN, 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    if (!held.empty()) {
      const std::int64_t left = held.head().dueNs - nowNs();
      if (left > 0) {
        wait.tv_sec = static_cast<time_t>(left / nsPerS);
        wait.tv_nsec = static_cast<long>(left % nsPerS);
      }
      timeout = &wait;
    }
    if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
      std::perror("lkg_delay_line: ppoll");
      status = 1;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    releaseDue(tun, held, c);
    if ((fds[0].revents & (POLLERR | POLLHUP)) || ((fds[0].revents & POLLIN) && !readArrived(tun, held, delayNs, c))) {
      std::fprintf(stderr, "lkg_delay_line: %s: %s\n", argv[1], std::strerror(errno));
      status = 1;
      break;
    }
  }
  std::fprintf(stderr,
               "lkg_delay_line: received %llu forwarded %llu dropped-full %llu dropped-too-long %llu write-errors "
               "%llu\n",
               static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.forwarded),
               static_cast<unsigned long long>(c.droppedFull), static_cast<unsigned long long>(c.droppedTooLong),
               static_cast<unsigned long long>(c.writeErrors));
  close(tun);
  close(sfd);
  return status;
}
