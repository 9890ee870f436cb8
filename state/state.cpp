#include "state/state.hpp"

#include <sys/random.h>

#include <cerrno>

namespace linkgauge::state {
namespace {

// The system's cryptographic random source; false if it cannot give all the bytes.
bool systemRandom(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

resultRecord idleRecord() {
  auto rec = std::make_shared<jsonout::document>();
  rec->set("status", "idle");
  return rec;
}

}  // namespace

appState::appState(serverConfig config, startTime start)
    : cfg(std::move(config)),
      started(start),
      lastWAN(mu, idleRecord()),
      lastLAN(mu, idleRecord()),
      fillRandom(systemRandom) {}

}  // namespace linkgauge::state
