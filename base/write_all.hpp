#pragma once

#include <string_view>

namespace linkgauge {

// Writes all of `bytes` to `fd`, normally in one write(2); retries only after a partial write or EINTR.
// Returns false on any other failure (errno tells why). SIGPIPE keeps the disposition the process has.
bool writeAll(int fd, std::string_view bytes);

}  // namespace linkgauge
