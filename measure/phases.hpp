#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "measure/figures.hpp"
#include "measure/progress.hpp"
#include "measure/target.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

inline constexpr int idleRoundTrips = 20;

// `count` GET /api/status round trips on one warm keep-alive connection (one unmeasured request opens it).
result<latencySummary> measureIdleLatency(multiLoop& loop, const serviceTarget& target, const std::string& cookie,
                                          int count, progressLine& progress);

// `streams` parallel GET /download, a connection and a thread each, counting body bytes after the chunk
// framing, with status probes alongside.
result<downloadFigures> measureDownload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                        progressLine& progress);

// `streams` parallel POST /upload of `bytesPerStream` zero bytes each, a connection and a thread each, every
// count the service answers checked against what was sent, with status probes alongside.
result<uploadFigures> measureUpload(const serviceTarget& target, const std::string& cookie, std::int64_t streams,
                                    std::uint64_t bytesPerStream, progressLine& progress);

}  // namespace linkgauge::measure
