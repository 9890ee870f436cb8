// linkgauge-measure: logs in to a linkgauge service, measures idle latency, download, upload and the latency
// under each load, prints a table or one JSON document, and logs out.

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
#include "measure/report.hpp"
#include "measure/run.hpp"
#include "measure/stop.hpp"
#include "measure/target.hpp"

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
  if (parsed.kind == measure::parseOutcome::help) {
    return linkgauge::writeAll(STDOUT_FILENO, measure::usageText()) ? exitSuccess : exitFailure;
  }
  if (parsed.kind == measure::parseOutcome::failed) return usageError(parsed.message);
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
  measure::progressLine progress(!options.JSON && ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
  // From here on a first SIGINT or SIGTERM stops the run and prints what it measured.
  measure::installStopHandlers();
  std::vector<std::string> warnings;
  auto m = measure::runMeasurement(options, target.value(), password->value(), progress, warnings);
  for (const auto& w : warnings) complain("warning: " + w);
  if (!m.ok()) {
    complain(m.why());
    return exitFailure;
  }
  const measure::measurement& figures = m.value();
  // A run that did not finish still prints the phases it did, as long as there is one.
  bool printed = true;
  if (!figures.unfinished || figures.idle) {
    const std::string out =
        options.JSON ? linkgauge::jsonout::render(measure::reportDocument(figures)) : measure::reportTable(figures);
    // A reader that went away ends the process by SIGPIPE; any other failed write is a failure.
    printed = linkgauge::writeAll(STDOUT_FILENO, out);
  }
  if (figures.unfinished) {
    complain(*figures.unfinished);
    return exitFailure;
  }
  return printed ? exitSuccess : exitFailure;
}
