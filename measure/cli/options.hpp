#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/parse_outcome.hpp"
#include "contract/service_contract.hpp"
#include "measure/figures/figures.hpp"
#include "measure/selectors.hpp"

namespace linkgauge::measure {

inline constexpr std::int64_t defaultStreams = 4;
inline constexpr std::int64_t maxStreams = 64;
// Each upload request's body ends here at the latest (the service counts no more); the next request follows on
// the same connection.
inline constexpr std::uint64_t defaultUploadBytes = contract::uploadLimitBytes;
// Each direction's test lasts --seconds: the service's 10 s download unless told otherwise.
inline constexpr std::int64_t defaultSeconds = 10;
inline constexpr std::int64_t maxSeconds = 60;

// The client's command line. Option fields are upper camel, as for the service's options.
struct measureOptions {
  std::string URL;
  std::string User = "admin";
  std::optional<std::string> PasswordFile;
  streamSetting Streams = fixedStreams{defaultStreams};  // --streams N, or auto: the ramp
  std::uint64_t UploadBytes = defaultUploadBytes;
  std::int64_t Seconds = defaultSeconds;
  bool JSON = false;
  std::optional<std::string> Prometheus;  // --prometheus FILE: the figures also in the exposition format there

  // Which WAN the sockets leave by: one set from --interface, --bind-ip and --mark, or one set per --via, each
  // measured in turn. Only the form is checked here; the machine is asked when a set's run starts.
  selectorSet Selectors;
  std::vector<selectorSet> Via;
};

// message is the error line (no line feed) when kind is failed; options are complete only when parsed.
struct parsedOptions {
  parseOutcome kind = parseOutcome::failed;
  std::string message;
  measureOptions options;
};

// Reads the arguments after the program name: options with one or two dashes, their value after '=' or as
// the next argument, anywhere around the one URL; "--" ends the options.
parsedOptions parseOptions(std::span<const std::string_view> args);

// Byte counts as options take them: decimal digits with an optional K, M or G (KiB, MiB, GiB) suffix.
std::optional<std::uint64_t> parseByteCount(std::string_view text);

// The usage text, each line ending in '\n'.
std::string usageText();

}  // namespace linkgauge::measure
