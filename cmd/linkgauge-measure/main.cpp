// linkgauge-measure: logs in to a linkgauge service, measures idle latency, download, upload and the latency
// under each load, prints a table or one JSON document, and logs out; with --via, once per WAN.

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/write_all.hpp"
#include "jsonout/document.hpp"
#include "measure/options.hpp"
#include "measure/password.hpp"
#include "measure/stop.hpp"
#include "measure/target.hpp"
#include "measure/wan_runs.hpp"

namespace {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

constexpr std::string_view programName = "linkgauge-measure";

void complain(const std::string& message) {
  (void)linkgauge::writeAll(STDERR_FILENO, std::string(programName) + ": " + message + "\n");
}

int usageError(const std::string& message) {
  (void)linkgauge::writeAll(STDERR_FILENO,
                            std::string(programName) + ": " + message + "\n" + linkgauge::measure::usageText());
  return exitUsage;
}

// Owns libcurl's process-wide set-up for the life of main.
class curlGlobal {
 public:
  curlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~curlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  curlGlobal(const curlGlobal&) = delete;
  curlGlobal& operator=(const curlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace measure = linkgauge::measure;
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const measure::parsedOptions parsed = measure::parseOptions(args);
  if (parsed.kind == linkgauge::parseOutcome::help) {
    return linkgauge::writeAll(STDOUT_FILENO, measure::usageText()) ? exitSuccess : exitFailure;
  }
  if (parsed.kind == linkgauge::parseOutcome::failed) return usageError(parsed.message);
  const measure::measureOptions& options = parsed.options;

  curlGlobal curl;
  if (!curl.ok()) {
    complain("cannot set up libcurl");
    return exitFailure;
  }
  auto target = measure::parseTarget(options.URL);
  if (!target.ok()) return usageError(target.why());

  const std::string prompt = "Password for " + options.User + " at " + target.value().base + ": ";
  auto password = measure::obtainPassword(options.PasswordFile, std::getenv("LINKGAUGE_PASSWORD"), prompt);
  if (!password) {
    return usageError("no password: give --password-file FILE, set LINKGAUGE_PASSWORD, or run on a terminal");
  }
  if (!password->ok()) {
    complain(password->why());
    return exitFailure;
  }

  // Progress goes to standard error and only to a terminal, so a table or document on standard output stays clean.
  const bool showProgress = !options.JSON && ::isatty(STDERR_FILENO);
  measure::progressLine progress(showProgress ? STDERR_FILENO : -1);
  // From here on a first SIGINT or SIGTERM stops the run and prints what it measured.
  measure::installStopHandlers();
  // One WAN after another against the same service; a WAN that fails leaves the others' figures standing.
  const bool viaForm = !options.Via.empty();
  std::vector<measure::wanResult> wans;
  bool allMeasured = true;
  const std::vector<measure::selectorSet> sets = measure::selectorSetsOf(options);
  for (const auto& selectors : sets) {
    const std::string via = "via " + measure::describeSelectors(selectors);
    const std::string which = viaForm ? via + ": " : "";
    if (viaForm && showProgress) {
      const std::string heading = "WAN " + std::to_string(wans.size() + 1) + " of " + std::to_string(sets.size());
      (void)linkgauge::writeAll(STDERR_FILENO, heading + ", " + via + "\n");
    }
    std::vector<std::string> warnings;
    wans.push_back(measure::measureWAN(selectors, options, target.value(), password->value(), progress, warnings));
    for (const auto& w : warnings) complain("warning: " + which + w);
    const measure::wanResult& w = wans.back();
    if (!w.figures) {
      complain(which + w.failure);
      allMeasured = false;
    } else if (w.figures->unfinished) {
      complain(which + *w.figures->unfinished);
      allMeasured = false;
    }
    // A stopped run measures no further WAN.
    if (measure::stopSignal() != 0) break;
  }
  // A single run without figures prints nothing on standard output; one that stopped early prints what it has.
  if (!viaForm && !wans.back().figures) return exitFailure;
  std::string out;
  if (options.JSON) {
    for (const auto& w : wans) out += linkgauge::jsonout::render(measure::wanDocument(w, target.value().base));
  } else {
    out = measure::wanTable(wans, viaForm);
  }
  // A reader that went away ends the process by SIGPIPE; any other failed write is a failure.
  return linkgauge::writeAll(STDOUT_FILENO, out) && allMeasured ? exitSuccess : exitFailure;
}
