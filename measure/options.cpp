#include "measure/options.hpp"

#include <charconv>
#include <limits>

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
    if (name != "user" && name != "password-file" && name != "streams" && name != "upload-bytes" && name != "seconds") {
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
    } else if (name == "streams") {
      auto n = parseDecimal(value);
      if (!n || *n < 1 || *n > static_cast<std::uint64_t>(maxStreams)) {
        return fail("--streams must be a whole number from 1 to " + std::to_string(maxStreams) + ", got \"" +
                    std::string(value) + "\"");
      }
      o.Streams = static_cast<std::int64_t>(*n);
    } else if (name == "seconds") {
      auto n = parseDecimal(value);
      if (!n || *n < 1 || *n > static_cast<std::uint64_t>(maxSeconds)) {
        return fail("--seconds must be a whole number from 1 to " + std::to_string(maxSeconds) + ", got \"" +
                    std::string(value) + "\"");
      }
      o.Seconds = static_cast<std::int64_t>(*n);
    } else {
      auto n = parseByteCount(value);
      if (!n || *n < 1 || *n > maxUploadBytes) {
        return fail("--upload-bytes must be from 1 to " + std::to_string(maxUploadBytes) +
                    " (512MiB, the service's limit), got \"" + std::string(value) + "\"");
      }
      o.UploadBytes = *n;
    }
  }
  if (!haveURL) return fail("missing the service URL, e.g. http://127.0.0.1:8765");
  out.kind = parseOutcome::parsed;
  return out;
}

std::string usageText() {
  return "Usage: linkgauge-measure [--user NAME] [--password-file FILE] [--streams N] [--seconds N]\n"
         "                         [--upload-bytes N] [--json] URL\n"
         "  --user NAME           user name to log in with (default \"admin\")\n"
         "  --password-file FILE  read the password from the first line of FILE; otherwise from the\n"
         "                        LINKGAUGE_PASSWORD environment variable, otherwise asked on the terminal\n"
         "  --streams N           parallel download and upload streams, 1 to 64 (default 4)\n"
         "  --seconds N           length of the download and of the upload, 1 to 60 (default 10; the\n"
         "                        service ends a download after 10 s)\n"
         "  --upload-bytes N      most bytes in one upload request, a K, M or G suffix allowed, at most\n"
         "                        512MiB, the service's limit (default 512MiB); the next request follows\n"
         "  --json                print one JSON document with every figure instead of the table\n"
         "  URL                   the service, e.g. http://127.0.0.1:8765\n";
}

}  // namespace linkgauge::measure
