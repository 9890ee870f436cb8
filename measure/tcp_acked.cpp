#include "measure/tcp_acked.hpp"

// linux/tcp.h rather than netinet/tcp.h: glibc's struct tcp_info stops before tcpi_bytes_acked. The two
// headers cannot be included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace linkgauge::measure {

std::optional<std::uint64_t> tcpBytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return static_cast<std::uint64_t>(info.tcpi_bytes_acked);
}

}  // namespace linkgauge::measure
