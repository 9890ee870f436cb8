#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "measure/figures/responsiveness.hpp"
#include "measure/figures/stats.hpp"

namespace linkgauge::measure {

// Status round trips on separate connections while a phase loaded the link, started on a steady cadence from
// the moment every stream moved data.
struct probeFigures {
  std::optional<latencySummary> latency;        // on a warm connection: none when no such probe finished
  std::optional<latencySummary> newConnection;  // each on a connection of its own, set-up included
  std::size_t failures = 0;
  std::size_t skipped = 0;  // cadence slots left out while the most probes allowed were still in flight
  // The samples behind the summaries, in microseconds, in the order they finished: the HTTP round trips on warm
  // and on new connections, and the TCP handshakes of the new ones.
  std::vector<double> warmRoundTripsUs;
  std::vector<double> newConnectionRoundTripsUs;
  std::vector<double> handshakesUs;
  // When each of those finished, in seconds from the phase's start: warm ones, and new ones (with their handshake).
  std::vector<double> warmFinishedAtSec;
  std::vector<double> newConnectionFinishedAtSec;
};

// What the phase's sampling clock saw of the load: every stream's bytes together at each tick, and the kernel's
// round-trip estimate of each load connection at each tick, in microseconds: TCP_INFO's tcpi_rtt on upload,
// tcpi_rcv_rtt on download (where the client only receives, tcpi_rtt stays at the request's round trip).
struct loadSamples {
  struct total {
    double atSec = 0;  // from the phase's start
    std::uint64_t bytes = 0;
  };
  struct roundTrip {
    double atSec = 0;
    std::uint32_t us = 0;
  };
  std::vector<total> totals;
  std::vector<roundTrip> connectionRtts;
};

// The draft's responsiveness of one phase: the figures over the probes of its last MAD intervals, and how far
// they can be trusted from how the per-interval figure settled.
struct phaseResponsiveness {
  figures::responsivenessFigures figures;
  figures::confidence confidence = figures::confidence::low;
  std::size_t intervals = 0;  // intervals that had a figure
};

// Rates of a phase's streams over two spans of the same timelines. The steady window is the part of the common
// window (every stream moving data) after startUpGrace: slow start and the first bursts are left out.
struct rateFigures {
  std::vector<double> streamMbps;  // over the steady window
  double totalMbps = 0;            // their sum
  double windowSec = 0;            // the steady window's length
  double windowStartSec = 0;       // from the phase's start
  std::uint64_t windowBytes = 0;   // the bytes the total counts
  double wholeWindowMbps = 0;      // over the whole common window
  double wholeWindowSec = 0;
};

struct downloadFigures {
  std::vector<std::uint64_t> streamBytes;             // every body byte of each stream, chunk framing removed
  rateFigures rates;                                  // bytes the kernel received on each connection, as they arrived
  std::optional<figures::confidence> rateConfidence;  // how the ramp's goodput settled; none for fixed streams
  probeFigures underLoad;
  loadSamples load;
  phaseResponsiveness responsiveness;
};

struct uploadFigures {
  std::vector<std::uint64_t> streamBytes;    // body bytes sent over all of the stream's requests
  std::vector<std::uint64_t> receivedBytes;  // the service's received_bytes summed, equal to streamBytes
  std::vector<std::uint64_t> requests;       // requests each stream made in the window
  rateFigures rates;                         // bytes the service's TCP acknowledged, as they were
  std::optional<figures::confidence> rateConfidence;
  double elapsedSec = 0;  // from the phase's start to the last reply
  probeFigures underLoad;
  loadSamples load;
  phaseResponsiveness responsiveness;
};

// A direction's load connections: a fixed count from the start to the window's end, or the working-conditions
// ramp, which adds one an interval and ends the direction itself (--streams auto).
struct fixedStreams {
  std::int64_t count = 4;
};
struct rampedStreams {};
using streamSetting = std::variant<fixedStreams, rampedStreams>;

// Every figure of one run of the client. A run that did not finish has the phases it finished; `unfinished`
// then names the phase that did not and why.
struct measurement {
  std::string url;
  streamSetting streams;
  std::int64_t seconds = 0;  // each direction's window, or the most a ramp runs
  std::optional<latencySummary> idle;
  std::optional<downloadFigures> download;
  std::optional<uploadFigures> upload;
  std::optional<std::string> unfinished;
};

}  // namespace linkgauge::measure
