#pragma once

#include <cstdint>
#include <optional>

namespace linkgauge::measure {

// Bytes of a connected TCP socket's stream that the peer has acknowledged (TCP_INFO's tcpi_bytes_acked, Linux
// 4.1 and later): what an upload has really delivered, whatever still waits in our send buffer. nullopt when
// the kernel does not say.
std::optional<std::uint64_t> tcpBytesAcked(int fd);

}  // namespace linkgauge::measure
