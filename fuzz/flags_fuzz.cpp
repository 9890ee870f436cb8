// libFuzzer target for the option parser. The input is split at NUL bytes into arguments and read by a
// set shaped like the service's; each outcome is checked against what the arguments allow.
//   fuzz/run.sh 60 flags

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "flags/flags.hpp"

namespace {

using linkgauge::parseOutcome;
using namespace linkgauge::flags;

struct fuzzFlags {
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string iface;
  std::string bindIp;
  std::string mark;
  flagSet set{"serve"};

  fuzzFlags() {
    set.intVar(port, "port", 8765, "service port");
    set.stringVar(user, "user", "admin", "web username");
    set.stringVar(password, "password", "", "web password");
    set.stringVar(iface, "interface", "auto", "egress interface");
    set.stringVar(bindIp, "bind-ip", "", "resolved bind IP");
    set.stringVar(mark, "mark", "", "resolved route mark\nsecond line");
  }
};

void require(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// quote() output must be one printable line: no C0 control, no DEL, and well-formed UTF-8.
void checkQuoted(std::string_view q) {
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (std::size_t i = 0; i < q.size();) {
    const auto b = static_cast<unsigned char>(q[i]);
    require(b >= 0x20 && b != 0x7F);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    require(b >= 0xC2 && b <= 0xF4 && i + len <= q.size());
    for (std::size_t k = 1; k < len; ++k) require((static_cast<unsigned char>(q[i + k]) & 0xC0) == 0x80);
    i += len;
  }
}

// Plain decimal text must read as std::from_chars reads it.
void checkAgainstFromChars(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const std::size_t first = (!digits.empty() && digits[0] == '-') ? 1 : 0;
  if (digits.size() <= first || digits[first] < '1' || digits[first] > '9') return;
  for (std::size_t i = first; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return;
  }
  if (text.size() > 1 && text[0] == '+' && text[1] == '-') return;
  std::int64_t expected = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  const integerValue got = parseInteger(text);
  if (ec == std::errc::result_out_of_range) {
    require(got.status == integerStatus::outOfRange);
  } else {
    require(ec == std::errc() && end == digits.data() + digits.size());
    require(got.status == integerStatus::ok && got.value == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  fuzzFlags f;
  const std::string before = f.set.summary();
  const parseResult r = f.set.parse(args);
  require(f.set.summary() == before);

  switch (r.kind) {
    case parseOutcome::parsed:
    case parseOutcome::help:
      require(r.message.empty());
      break;
    case parseOutcome::failed:
      require(!r.message.empty());
      if (startsWith(r.message, "invalid value \"")) {
        require(endsWith(r.message, ": parse error") || endsWith(r.message, ": value out of range"));
        // The value comes quoted, so this kind of message never holds a line feed.
        require(r.message.find('\n') == std::string::npos);
      } else {
        require(startsWith(r.message, "bad flag syntax: -") ||
                startsWith(r.message, "flag provided but not defined: -") ||
                startsWith(r.message, "flag needs an argument: -"));
      }
      break;
  }

  // Help needs an argument that names h or help; a run without any dash-led argument reads nothing.
  bool anyHelpWord = false;
  bool anyDash = false;
  for (const std::string_view a : args) {
    anyHelpWord = anyHelpWord || startsWith(a, "-h") || startsWith(a, "--h");
    anyDash = anyDash || (a.size() >= 2 && a[0] == '-');
  }
  if (r.kind == parseOutcome::help) require(anyHelpWord);
  if (!anyDash) require(r.kind == parseOutcome::parsed && f.port == 8765 && f.user == "admin");

  // A second run over the same arguments must agree with the first.
  fuzzFlags g;
  const parseResult again = g.set.parse(args);
  require(again.kind == r.kind && again.message == r.message && g.port == f.port && g.user == f.user &&
          g.mark == f.mark);

  for (const std::string_view a : args) {
    checkQuoted(quote(a));
    checkAgainstFromChars(a);
  }
  return 0;
}
