#include "measure/cli/options.hpp"

#include <charconv>
#include <limits>
#include <variant>

#include "base/result.hpp"

namespace linkgauge::measure {

namespace {

parsedOptions fail(std::string message) {
  parsedOptions p;
  p.kind = parseOutcome::failed;
  p.message = std::move(message);
  return p;
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// A count option's value, 1 to `most`; the error text names the option and what it got.
result<std::int64_t> parseCount(std::string_view option, std::string_view value, std::int64_t most) {
  auto n = parseDecimal(value);
  if (!n || *n < 1 || *n > static_cast<std::uint64_t>(most)) {
    return error{"--" + std::string(option) + " must be a whole number from 1 to " + std::to_string(most) + ", got \"" +
                 std::string(value) + "\""};
  }
  return static_cast<std::int64_t>(*n);
}

bool isSelectorOption(std::string_view name) {
  return name == "interface" || name == "bind-ip" || name == "mark" || name == "via";
}

// Stores one selector option; the error text when its value has the wrong form.
std::optional<std::string> takeSelector(measureOptions& o, std::string_view name, std::string_view value) {
  if (name == "via") {
    if (o.Via.size() == maxWANs) return "at most " + std::to_string(maxWANs) + " --via sets may be given";
    auto set = parseVia(value);
    if (!set.ok()) return set.why();
    if (auto b = bindingFor(set.value()); !b.ok()) return "--via \"" + std::string(value) + "\": " + b.why();
    o.Via.push_back(std::move(set.value()));
    return std::nullopt;
  }
  selectorSet one;
  std::optional<std::string>& slot = name == "interface" ? one.Interface : name == "bind-ip" ? one.BindIP : one.Mark;
  slot = std::string(value);
  if (auto b = bindingFor(one); !b.ok()) return b.why();
  (name == "interface" ? o.Selectors.Interface : name == "bind-ip" ? o.Selectors.BindIP : o.Selectors.Mark) = slot;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parseByteCount(std::string_view text) {
  std::size_t digitsEnd = 0;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
  std::string_view suffix = text.substr(digitsEnd);
  unsigned shift = 0;
  if (!suffix.empty()) {
    switch (suffix[0]) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
    suffix.remove_prefix(1);
    if (!suffix.empty() && suffix != "iB") return std::nullopt;
  }
  auto n = parseDecimal(text.substr(0, digitsEnd));
  if (!n) return std::nullopt;
  if (*n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return *n << shift;
}

parsedOptions parseOptions(std::span<const std::string_view> args) {
  parsedOptions out;
  measureOptions& o = out.options;
  bool haveURL = false;
  bool optionsEnded = false;
  bool secondsGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (haveURL) return fail("only one URL may be given, got \"" + o.URL + "\" and \"" + std::string(arg) + "\"");
      o.URL = std::string(arg);
      haveURL = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> inlineValue;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.kind = parseOutcome::help;
      return out;
    }
    if (name == "json") {
      if (inlineValue) return fail("option --json takes no value");
      o.JSON = true;
      continue;
    }
    if (name == "password") {
      return fail("the password is never taken on the command line: use --password-file FILE or LINKGAUGE_PASSWORD");
    }
    if (name != "user" && name != "password-file" && name != "prometheus" && name != "streams" &&
        name != "upload-bytes" && name != "seconds" && !isSelectorOption(name)) {
      return fail("unknown option: " + std::string(arg));
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail("option --" + std::string(name) + " needs a value");
    }
    if (name == "user") {
      o.User = std::string(value);
    } else if (name == "password-file") {
      if (value.empty()) return fail("option --password-file needs a file name");
      o.PasswordFile = std::string(value);
    } else if (name == "prometheus") {
      if (value.empty()) return fail("option --prometheus needs a file name");
      o.Prometheus = std::string(value);
    } else if (name == "streams" && value == "auto") {
      o.Streams = rampedStreams{};
    } else if (name == "streams") {
      auto n = parseCount(name, value, maxStreams);
      if (!n.ok()) {
        return fail("--streams must be a whole number from 1 to " + std::to_string(maxStreams) + " or auto, got \"" +
                    std::string(value) + "\"");
      }
      o.Streams = fixedStreams{n.value()};
    } else if (name == "seconds") {
      auto n = parseCount(name, value, maxSeconds);
      if (!n.ok()) return fail(n.why());
      o.Seconds = n.value();
      secondsGiven = true;
    } else if (isSelectorOption(name)) {
      if (auto why = takeSelector(o, name, value)) return fail(*why);
    } else {
      auto n = parseByteCount(value);
      if (!n || *n < 1 || *n > contract::uploadLimitBytes) {
        return fail("--upload-bytes must be from 1 to " + std::to_string(contract::uploadLimitBytes) +
                    " (512MiB, the service's limit), got \"" + std::string(value) + "\"");
      }
      o.UploadBytes = *n;
    }
  }
  if (!haveURL) return fail("missing the service URL, e.g. http://127.0.0.1:8765");
  if (secondsGiven && std::holds_alternative<rampedStreams>(o.Streams)) {
    return fail(
        "--seconds sets the window of a fixed stream count: with --streams auto each direction ends when "
        "its figures are stable, after at most " +
        std::to_string(figures::maxPhaseIntervals) + " s");
  }
  if (!o.Via.empty() && (o.Selectors.Interface || o.Selectors.BindIP || o.Selectors.Mark)) {
    return fail("--via cannot be combined with --interface, --bind-ip or --mark: put them in the --via sets");
  }
  out.kind = parseOutcome::parsed;
  return out;
}

std::string usageText() {
  return "Usage: linkgauge-measure [--user NAME] [--password-file FILE] [--streams N|auto] [--seconds N]\n"
         "                         [--upload-bytes N] [--json] [--interface NAME] [--bind-ip ADDR] [--mark N]\n"
         "                         [--via SET]... [--prometheus FILE] URL\n"
         "  --user NAME           user name to log in with (default \"admin\")\n"
         "  --password-file FILE  read the password from the first line of FILE; otherwise from the\n"
         "                        LINKGAUGE_PASSWORD environment variable, otherwise asked on the terminal\n"
         "  --streams N|auto      parallel download and upload streams, 1 to 64 (default 4); auto adds one\n"
         "                        a second until the rate and the responsiveness are stable, at most 12 s\n"
         "                        and 12 streams each way\n"
         "  --seconds N           length of the download and of the upload, 1 to 60 (default 10; the\n"
         "                        service ends a download after 10 s)\n"
         "  --upload-bytes N      most bytes in one upload request, a K, M or G suffix allowed, at most\n"
         "                        512MiB, the service's limit (default 512MiB); the next request follows\n"
         "  --json                print one JSON document with every figure instead of the table\n"
         "  --interface NAME      bind every socket to device NAME (SO_BINDTODEVICE; \"auto\": any device)\n"
         "  --bind-ip ADDR        send from source address ADDR (IPv4 or IPv6, one of this machine's)\n"
         "  --mark N              set route mark N on every socket (SO_MARK; decimal or 0x hex)\n"
         "  --via SET             measure one WAN per --via, one after another: SET is NAME or\n"
         "                        KEY=VALUE items joined by ',' (keys interface, bind-ip, mark), e.g.\n"
         "                        --via wan1 --via eth2,mark=0x2,bind-ip=10.0.2.1; --via auto is the default\n"
         "                        route; JSON then has one document a line, one per WAN\n"
         "  --prometheus FILE     also write every WAN's figures to FILE in the Prometheus text format,\n"
         "                        atomically (for a textfile collector: name it *.prom)\n"
         "  URL                   the service, e.g. http://127.0.0.1:8765\n";
}

}  // namespace linkgauge::measure
