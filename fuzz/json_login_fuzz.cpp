// libFuzzer target for the JSON login reader. The input is the request body. The two fields must come from string
// members of a top-level object only, as an independent reading of the same first value says: that value is cut
// out by a bracket scan of its own, checked with nlohmann::json::accept, and its top-level members are taken from
// nlohmann::json::parse's callback, then folded and applied in order here.
//   fuzz/run.sh 60 json_login

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/json_login.hpp"

namespace {

using linkgauge::auth::loginFields;

[[noreturn]] void fail(const char* why, const loginFields& got, const loginFields& want) {
  std::fprintf(stderr, "check failed: %s\n  got  username=%s password=%s\n  want username=%s password=%s\n", why,
               nlohmann::json(got.username).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str(),
               nlohmann::json(got.password).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str(),
               nlohmann::json(want.username).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str(),
               nlohmann::json(want.password).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
  std::abort();
}

bool sameFields(const loginFields& a, const loginFields& b) {
  return a.username == b.username && a.password == b.password;
}

// ASCII-only folding, written apart from the product's: bytes >= 0x80 never match a letter.
bool keyIs(std::string_view key, std::string_view lowerName) {
  if (key.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowerName[i]) return false;
  }
  return true;
}

// Offset just past the first value when it is an object whose brackets close, else nullopt. The scan knows only
// strings and brackets; whether the cut-out text really is one JSON value is accept()'s answer, not this one's.
std::optional<std::size_t> firstObjectEnd(std::string_view body) {
  std::size_t i = 0;
  if (body.starts_with("\xEF\xBB\xBF")) i = 3;  // the parser skips one leading byte order mark
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size() || body[i] != '{') return std::nullopt;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

int hexOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at text[at] (text[at] is the backslash), or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t at) {
  if (at >= text.size() || text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hexOf(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text nlohmann must agree with: valid JSON that it alone refuses is rewritten into what it means. An
// unpaired surrogate escape becomes \uFFFD, as the reader decodes it; outside strings every run of digits is cut
// to 15 (2 in an exponent), so that no number leaves the double range. Cutting keeps at least one digit and
// never turns a malformed number into a well-formed one.
std::string withinNlohmannsRange(std::string_view text) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') inString = false;
      if (c != '\\') {
        out += c;
        continue;
      }
      const long unit = escapedUnit(text, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        out.append(text.substr(i, 2));  // any other escape, copied whole so its second byte is not read again
        ++i;
        continue;
      }
      const long next = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c < '0' || c > '9') {
      out += c;
      continue;
    }
    const bool exponent = !out.empty() && (out.back() == 'e' || out.back() == 'E' ||
                                           ((out.back() == '+' || out.back() == '-') && out.size() > 1 &&
                                            (out[out.size() - 2] == 'e' || out[out.size() - 2] == 'E')));
    const std::size_t keep = exponent ? 2 : 15;
    std::size_t run = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++run) {
      if (run < keep) out += text[i];
    }
    --i;
  }
  return out;
}

// What the reader should return for `body`.
loginFields reference(std::string_view body) {
  const std::optional<std::size_t> end = firstObjectEnd(body);
  if (!end) return {};
  // A well-formed object ends where its brackets first balance, so a rejected cut means a malformed first value.
  const std::string first = withinNlohmannsRange(body.substr(0, *end));
  if (!nlohmann::json::accept(first)) return {};

  loginFields want;
  std::string key;
  const nlohmann::json::parser_callback_t collect = [&](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
    // Depth 1 is a member of the top-level object: its key, or its value when that is not a container.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) key = parsed.get<std::string>();
    if (depth == 1 && event == nlohmann::json::parse_event_t::value && parsed.is_string()) {
      if (keyIs(key, "username")) want.username = parsed.get<std::string>();
      if (keyIs(key, "password")) want.password = parsed.get<std::string>();
    }
    return true;  // a container refused here would hide its members from the callback
  };
  // accept() took the text, so parse() must as well.
  if (nlohmann::json::parse(first, collect, false).is_discarded()) std::abort();
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const loginFields got = linkgauge::auth::readJSONLogin(body);
  const loginFields want = reference(body);
  if (!sameFields(got, want)) fail("fields differ from the reference reading", got, want);

  // Only the first value counts: cut right after it, the body must read the same.
  if (const std::optional<std::size_t> end = firstObjectEnd(body); end && *end < body.size()) {
    if (!sameFields(linkgauge::auth::readJSONLogin(body.substr(0, *end)), got)) {
      fail("text after the first value changed the fields", got, want);
    }
  }
  return 0;
}
