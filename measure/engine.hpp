#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "contract/service_contract.hpp"
#include "measure/figures/figures.hpp"
#include "measure/progress_sink.hpp"
#include "measure/target.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"

// The measuring engine: one run of login, idle latency, download, upload and logout against a linkgauge service,
// as coroutines on the host's loops. It keeps no state of its own between runs, writes nothing to a terminal,
// and gives everything back by value; a host (the command line client, the daemon) hands it one runContext.
namespace linkgauge::measure {

struct runSettings {
  streamSetting streams = fixedStreams{};
  std::chrono::seconds window{10};  // with fixed streams; a ramp ends each direction itself
  std::uint64_t uploadBytesPerRequest = contract::uploadLimitBytes;
};

struct credentials {
  std::string username;
  std::string password;
};

struct runContext {
  serviceTarget target;  // with its socketBinding, which every socket of the run takes
  credentials login;
  runSettings settings;
  progressSink* progress = nullptr;
  std::stop_token stop;
  // The loops to run the streams on, in turn; empty: the current loop. They outlive the run.
  std::span<runtime::eventLoop* const> loops;
  // What a stop request is named in messages ("SIGINT"); empty: "a stop request".
  std::function<std::string()> stopCause;
};

struct runOutcome {
  std::optional<measurement> figures;
  std::string failure;  // set when figures is not
  std::vector<std::string> warnings;
};

// Runs the whole measurement (login, idle, download, upload, logout) as coroutines on the current loop (and the
// given loops for streams); ends within its windows plus a bounded margin whatever the server does; a stop request
// ends it within 1 s with the phases finished so far. No figures when nothing was measured (the login failed;
// `failure` names the URL and the cause); a phase that fails or is stopped leaves the phases before it in the
// figures and its reason in their `unfinished`. A logout that fails and figures that may not be a loaded link's
// are warnings. The context must outlive the run.
runtime::task<runOutcome> measureLink(const runContext& ctx);

// Warnings for figures that may not be a loaded link's: a stream far below the others, latency under load
// (median and 90th percentile) no higher than idle.
std::vector<std::string> loadWarnings(const measurement& m);

}  // namespace linkgauge::measure
