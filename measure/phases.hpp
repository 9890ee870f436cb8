#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "measure/figures.hpp"
#include "measure/progress.hpp"
#include "measure/target.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

inline constexpr int idleRoundTrips = 20;

// The length of one direction's test unless --seconds says otherwise: the service's download length.
inline constexpr std::chrono::seconds defaultWindow{10};

// `count` GET /api/status round trips on one warm keep-alive connection (one unmeasured request opens it).
// A stop signal ends it between two round trips (an error).
result<latencySummary> measureIdleLatency(multiLoop& loop, const serviceTarget& target, const std::string& cookie,
                                          int count, progressLine& progress);

// `streams` parallel GET /download, a connection and a thread each, counting body bytes after the chunk
// framing, with status probes alongside. The service sends 10 s; a stream still running a little after
// `window` is closed, its bytes so far counted. An error when a stream fails, the phase outlives its limit, or a
// stop signal came.
result<downloadFigures> measureDownload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                        std::chrono::seconds window, progressLine& progress);

// `streams` parallel uploads for `window`, a connection and a thread each: chunked POST /upload bodies of zero
// bytes, each ended at `bytesPerRequest` or at the window's end, the next on the same connection. Every count
// the service answers is checked against what was sent. Errors as for the download.
result<uploadFigures> measureUpload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                    std::chrono::seconds window, std::uint64_t bytesPerRequest, progressLine& progress);

}  // namespace linkgauge::measure
