#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/stats.hpp"

namespace linkgauge::measure {

// Status round trips on a separate connection while a phase loaded the link.
struct probeFigures {
  std::optional<latencySummary> latency;  // none when no probe finished during the phase
  std::size_t failures = 0;
};

struct downloadFigures {
  std::vector<std::uint64_t> streamBytes;  // body bytes, chunk framing removed
  std::vector<double> streamMbps;          // over the common window
  double totalMbps = 0;
  double windowSec = 0;
  probeFigures underLoad;
};

struct uploadFigures {
  std::vector<std::uint64_t> streamBytes;    // body bytes sent
  std::vector<std::uint64_t> receivedBytes;  // what the service counted, equal to streamBytes
  std::vector<double> streamMbps;            // each stream's bytes over its own time to the reply
  double totalMbps = 0;                      // all bytes over the time to the last reply
  double elapsedSec = 0;
  probeFigures underLoad;
};

// Every figure of one run of the client.
struct measurement {
  std::string url;
  std::int64_t streams = 0;
  latencySummary idle;
  downloadFigures download;
  uploadFigures upload;
};

}  // namespace linkgauge::measure
