#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace linkgauge::testrun {

// Streams and window of each direction of a dashboard test.
inline constexpr std::int64_t testStreams = 4;
inline constexpr std::chrono::seconds testWindow{10};

// The selectors of one test as texts, in the service's own form: "auto" or empty ask for nothing.
struct testSelectors {
  std::string Interface = "auto";
  std::string BindIP;
  std::string Mark;
};

// What one test is asked to do: measure the service at `url` (plain http), logged in as `username`, every socket
// bound by `selectors`.
struct testRequest {
  std::string url;
  std::string username;
  std::string password;  // never written to any output
  testSelectors selectors;
  std::int64_t streams = testStreams;
  std::chrono::seconds window = testWindow;
};

// The figures a test's records show; a figure not measured (yet) is nullopt.
struct testFigures {
  std::optional<double> downloadMbps;
  std::optional<double> uploadMbps;
  std::optional<double> idleLatencyMs;            // median round trip on an idle link
  std::optional<double> downloadLatencyMs;        // median round trip while the download loaded the link
  std::optional<double> uploadLatencyMs;          // the same under the upload
  std::optional<std::int64_t> responsivenessRPM;  // responsiveness under working conditions (the IETF draft's)
  // With an RPM, as the client reports them: "low", "medium" or "high" (the lower of the directions'), and
  // "poor", "fair", "good" or "excellent" by the RPM; nullopt without one.
  std::optional<std::string> responsivenessConfidence;
  std::optional<std::string> responsivenessRating;
};

// What a running test reports: the phase it is in, that phase's rate so far, and the phases it finished.
struct testProgress {
  std::string phase;  // "login", "idle", "download", "upload", "logout"
  std::optional<double> phaseMbps;
  testFigures finished;
};

// How a test ended: its figures (those of the phases that finished, for a test stopped or failed on the way),
// and either nothing wrong or the failure's text, which names the cause and never holds the password.
struct testOutcome {
  testFigures figures;
  std::optional<std::string> failure;
  std::vector<std::string> warnings;  // what the engine found doubtful in the figures of this run
};

// Called on the test's own loop, a few times a second at most; must not block.
using progressCallback = std::function<void(const testProgress&)>;

// The measuring engine as the daemon's test control sees it. run() starts on the calling loop, stays on it and
// calls the progress callback only there. `stop` may be requested from any thread (a stop route on another loop):
// the engine polls it, and ends within a second with what finished. check() refuses selectors that cannot be
// applied as given (a malformed mark or address, an overlong interface name) before anything starts; its text
// names the selector and the cause.
struct testEngine {
  std::function<runtime::task<testOutcome>(testRequest, progressCallback, std::stop_token)> run;
  std::function<std::optional<std::string>(const testSelectors&)> check;
};

}  // namespace linkgauge::testrun
