// Renders documents built from fuzz input and checks the text against rules checked independently here.
//   fuzz/run.sh 60 jsonout
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "jsonout/document.hpp"

namespace {

namespace jsonout = linkgauge::jsonout;

// The rendered text normally brings its own line feed, so the format adds none after it; output
// through c_str stops at a first NUL. The abort is what libFuzzer sees as a crash, so it keeps the
// input that led here.
[[noreturn]] void fail(const char* why, const std::string& text) {
  std::fprintf(stderr, "check failed: %s\n%s", why, text.c_str());
  std::abort();
}

// Decodes one code point at s[i]; returns its length in bytes, or 0 when the bytes there are no well-formed
// UTF-8 (checked by value: shortest form, no surrogate, at most U+10FFFF).
std::size_t decodeAt(const std::string& s, std::size_t i, std::uint32_t& codePoint) {
  // Plain char may be signed, and a byte such as 0xE2 would then be negative and pass the test for
  // ASCII below.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07u;
  } else {
    return 0;
  }
  // Callers keep i below s.size(), so the subtraction cannot wrap. A sequence cut off by the end
  // of the string counts as malformed.
  if (s.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 starts as 0x2, becomes 0x80, then 0x2028.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Indexed by length, so the first two entries are only padding. C0 80 decodes to 0, which is
  // below the 0x80 that two bytes must reach, and is refused as overlong.
  const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < shortest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  codePoint = cp;
  return length;
}

bool validUtf8(const std::string& s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = decodeAt(s, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// What a reader gets back for `s`: every byte outside a well-formed sequence replaced by U+FFFD.
std::string readBack(const std::string& s) {
  std::string out;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = decodeAt(s, i, cp);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the length the lead announced, so a trailing E2 80 yields two
      // replacement characters. The renderer has to replace byte by byte in the same way for the
      // comparison to hold.
      ++i;
    } else {
      out.append(s, i, length);
      i += length;
    }
  }
  return out;
}

// Records parse events as tagged strings, so duplicate names after replacement stay visible.
struct eventRecorder : nlohmann::json::json_sax_t {
  std::vector<std::string> events;
  // Like the other callbacks it returns what add returns, which is true, so the parser is never
  // told to stop early.
  bool null() override { return add("null"); }
  bool boolean(bool b) override { return add(b ? "true" : "false"); }
  // The parser reports negative integers here and the others through number_unsigned. Both get the
  // tag "int", so the expected side can format a single signed type.
  bool number_integer(number_integer_t n) override { return add("int " + std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return add("int " + std::to_string(n)); }
  // expectedEvents never produces this tag, so a number written with a fraction or exponent, or
  // too large for an integer, shows up as a mismatch.
  bool number_float(number_float_t, const string_t& s) override { return add("float " + s); }
  bool string(string_t& s) override { return add("str " + s); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& s) override { return add("key " + s); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return add("error");
  }
  bool add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

// Builds the event list the recorder should end up with, in the map's byte order. Keys that differ
// only in malformed bytes stay separate: "\x80" and "\x81" both read back as U+FFFD, and two key
// events are expected.
std::vector<std::string> expectedEvents(const std::map<std::string, jsonout::value>& members) {
  std::vector<std::string> events{"{"};
  for (const auto& [key, v] : members) {
    events.push_back("key " + readBack(key));
    // A variant holds one alternative at a time, so at most one of these tests adds a value after
    // the key.
    if (const auto* s = std::get_if<std::string>(&v)) events.push_back("str " + readBack(*s));
    if (const auto* n = std::get_if<std::int64_t>(&v)) events.push_back("int " + std::to_string(*n));
    if (const auto* b = std::get_if<bool>(&v)) events.push_back(*b ? "true" : "false");
    if (std::holds_alternative<std::nullptr_t>(v)) events.push_back("null");
    if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
      events.push_back("[");
      for (const auto& item : *list) events.push_back("str " + readBack(item));
      events.push_back("]");
    }
  }
  events.push_back("}");
  return events;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Byte-level rules: one final line feed, no markup characters, no blanks or controls, only the escapes in use.
void checkBytes(const std::string& text) {
  if (text.empty() || text.back() != '\n' || std::count(text.begin(), text.end(), '\n') != 1) {
    fail("not exactly one trailing line feed", text);
  }
  if (text.find_first_of("<>&") != std::string::npos) fail("raw markup character", text);
  if (text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos) {
    fail("raw line or paragraph separator", text);
  }
  // The loop leaves out the last byte, the line feed checked above, so any other control byte is
  // an error. It also keeps the read after a backslash in bounds, since at worst that read lands
  // on the line feed.
  bool inString = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) fail("raw control byte", text);
    if (!inString) {
      if (c == '"') {
        // The letters are those of true, false and null. A blank is not in the set, so spacing
        // between tokens fails too.
        inString = true;
      } else if (std::string_view("{}[],:-0123456789truefalsn").find(static_cast<char>(c)) == std::string_view::npos) {
        fail("unexpected byte outside strings", text);
      }
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const char e = text[++i];
      if (e == 'u') {
        // Here i stands on the 'u', so the last digit sits at i + 4 and must still lie inside the
        // text.
        if (i + 4 >= text.size()) fail("short \\u escape", text);
        const std::string hex = text.substr(i + 1, 4);
        if (!std::all_of(hex.begin(), hex.end(), isLowerHex)) fail("\\u escape not lowercase hex", text);
        // Cannot throw, because the text is known to be four hex digits.
        const unsigned long cp = std::stoul(hex, nullptr, 16);
        const bool control = cp < 0x20 && cp != 0x08 && cp != 0x09 && cp != 0x0A && cp != 0x0C && cp != 0x0D;
        if (!control && cp != 0x3C && cp != 0x3E && cp != 0x26 && cp != 0x2028 && cp != 0x2029 && cp != 0xFFFD) {
          fail("needless \\u escape", text);
        }
        // Stops on the last digit; the loop's own increment then steps past it.
        i += 4;
      } else if (std::string_view("\"\\nrtbf").find(e) == std::string_view::npos) {
        fail("unexpected escape", text);
      }
    }
  }
  if (inString) fail("unterminated string", text);
}

}  // namespace

// Applies each operation to the document and to a plain map that serves as the model, then
// compares rendering, lookup and entry order with that model. The checks run once, after the last
// set, so they also cover what overwriting a key leaves behind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  jsonout::document doc;
  std::map<std::string, jsonout::value> members;  // std::string orders by unsigned bytes as well
  constexpr int maxMembers = 64;
  // Ends when the input runs out or after 64 sets, whichever comes first, so one input stays cheap
  // to run.
  for (int count = 0; count < maxMembers && input.remaining_bytes() > 0; ++count) {
    const int kind = input.ConsumeIntegralInRange(0, 7);
    std::string key = input.ConsumeRandomLengthString(24);
    jsonout::value v;
    switch (kind) {
      case 0: {
        const std::string s = input.ConsumeRandomLengthString(64);
        // The view carries the full length, so NUL bytes inside the value must survive, unlike in
        // the C string case below.
        doc.set(key, std::string_view(s));
        v = s;
        break;
      }
      case 1: {
        const auto n = input.ConsumeIntegral<std::int64_t>();
        doc.set(key, n);
        v = n;
        break;
      }
      case 2: {
        const bool b = input.ConsumeBool();
        doc.set(key, b);
        v = b;
        break;
      }
      case 3:
        doc.set(key, nullptr);
        v = nullptr;
        break;
      case 4: {
        std::vector<std::string> list(input.ConsumeIntegralInRange<std::size_t>(0, 4));
        for (auto& item : list) item = input.ConsumeRandomLengthString(16);
        doc.set(key, list);
        v = list;
        break;
      }
      case 5: {
        // Through a C string: the text ends at its first NUL.
        const std::string s = input.ConsumeRandomLengthString(32);
        doc.set(key, s.c_str());
        v = std::string(s.c_str());
        break;
      }
      case 7: {
        // The brace-list overload, with up to three items.
        const std::string a = input.ConsumeRandomLengthString(16);
        const std::string b = input.ConsumeRandomLengthString(16);
        const std::string c = input.ConsumeRandomLengthString(16);
        // All three strings are consumed whatever the final length, and the list is then cut to 0
        // to 3 items as the expected value.
        std::vector<std::string> list{a, b, c};
        list.resize(input.ConsumeIntegralInRange<std::size_t>(0, 3));
        // A brace list has its length fixed in the source, so each length needs a call of its own.
        // The empty one spells out its type, because bare braces could also initialise the
        // parameter of another overload.
        switch (list.size()) {
          case 0:
            doc.set(key, std::initializer_list<std::string_view>{});
            break;
          case 1:
            doc.set(key, {std::string_view(a)});
            break;
          case 2:
            doc.set(key, {std::string_view(a), std::string_view(b)});
            break;
          default:
            doc.set(key, {std::string_view(a), std::string_view(b), std::string_view(c)});
            break;
        }
        v = list;
        break;
      }
      // Only kind 6 arrives here. The model expects unsigned values to be capped at the largest
      // signed one: 2^63 becomes 9223372036854775807, not a negative number.
      default: {
        const auto n = input.ConsumeIntegral<std::uint64_t>();
        doc.set(key, n);
        v = static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
        break;
      }
    }
    // Overwrites on a repeated key, so the model holds the last value set. The key is moved from
    // only now, after doc.set has used it.
    members.insert_or_assign(std::move(key), std::move(v));
  }

  const std::string text = jsonout::render(doc);
  std::string appended = "prefix";
  jsonout::renderInto(appended, doc);
  // Content already in the string must be kept, with the line added behind it.
  if (appended != "prefix" + text) fail("renderInto differs from render", text);
  // Into a caller's space: too small, exactly the line, or roomy; the line moves into the spill when it must.
  std::vector<char> space(text.size() - 1 + text.size() % 3);  // a line is at least "{}\n"
  // The space above is one byte short, exact or one byte roomy as the length modulo 3 is 0, 1 or
  // 2: 3 bytes of text get 2, 4 get 4, 5 get 6. The old content here must not show up in the
  // result.
  std::string spill = "stale";
  if (jsonout::renderInto(space, spill, doc) != text) fail("renderInto a space differs from render", text);
  // Has to come before the loop below, which indexes entries() once per model member and would
  // otherwise run past the end of a shorter document.
  if (doc.size() != members.size()) fail("member count", text);
  // Lookup and the entry order agree with what was set: every key once, ascending by bytes.
  std::size_t at = 0;
  for (const auto& [key, v] : members) {
    const jsonout::value* found = doc.find(key);
    if (found == nullptr || *found != v) fail("find disagrees with the last set", text);
    if (doc.entries()[at].first != key || doc.entries()[at].second != v) fail("entries out of order", text);
    ++at;
    // Probes a longer neighbour of a key that is present, to catch a lookup satisfied by a mere
    // prefix. The count excuses inputs that really set that longer key.
    if (doc.find(key + '\x01') != nullptr && members.count(key + '\x01') == 0) fail("find of an unset key", text);
  }

  checkBytes(text);
  if (!validUtf8(text)) fail("invalid UTF-8", text);
  // The parser is a second opinion on the whole text, independent of the byte rules above.
  if (!nlohmann::json::accept(text)) fail("not JSON", text);
  eventRecorder recorder;
  nlohmann::json::sax_parse(text, &recorder);
  // Comparing events rather than a parsed object matters, as an object would merge names that
  // became equal after replacement.
  if (recorder.events != expectedEvents(members)) fail("members read back differ", text);
  return 0;
}
