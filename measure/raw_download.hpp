#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "measure/target.hpp"

namespace linkgauge::measure {

// Largest read of a download stream; the socket hands over what it has, up to this.
inline constexpr std::size_t rawReceiveBytes = 1u << 20;

// GET /download over a plain-HTTP connection of its own, with a blocking socket on the calling thread: one
// recv per buffer-full, the chunk framing counted off in place. `onBody` gets the body bytes of each read (the
// framing removed) and may be called with 0. Ends well with the body or at `cut` (the rest is not wanted), on an
// error, or soon after `abandon` is set (an error). The error names the URL and the cause.
//
// Our own code rather than libcurl for these streams: with libcurl (a thread per stream, 512 KiB to 2 MiB
// buffers) four loopback streams reached 0.6 to 0.8 of the bench's bulk client in the same run; its
// readiness poll before every read and its per-transfer bookkeeping cost that much on two shared cores.
result<bool> rawDownload(const serviceTarget& target, const std::string& cookie, const std::atomic<bool>& abandon,
                         std::chrono::steady_clock::time_point cut, const std::function<void(std::size_t)>& onBody);

}  // namespace linkgauge::measure
