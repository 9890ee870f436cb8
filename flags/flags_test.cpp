/*
 * Checks option parsing, integer reading, usage text and quoting against tables of input and
 * expected output. Where a table needs a flagSet, its loop builds a fresh one for each row, so no
 * value leaks from one row to the next. serviceFlags supplies a set of six options whose targets
 * sit beside it in the same object. The integer tables run each text twice, once through
 * parseInteger directly and once through an intVar option, which ties the two layers together.
 * Error texts in the tables and the summaries are compared as whole strings.
 */
#include "flags/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace linkgauge::flags {
namespace {

using argList = std::vector<std::string_view>;

// Used for registration and for the rows that leave the port alone. serviceSummary spells the
// number out again, so a change here needs one there.
constexpr std::int64_t servicePortDefault = 8765;

// The service's own set, with targets primed to values no default has, to see registration store them.
struct serviceFlags {
  std::int64_t port = -1;
  std::string user = "unset";
  std::string password = "unset";
  std::string iface = "unset";
  std::string bindIp = "unset";
  std::string mark = "unset";
  // Holds raw pointers to the members above, so a copy of this struct would have a set that still
  // writes into the original's fields.
  flagSet set{"serve"};

  // Registered in a different order from the one serviceSummary expects, so the summary test also
  // proves the sorting.
  serviceFlags() {
    set.intVar(port, "port", servicePortDefault, "service port");
    set.stringVar(user, "user", "admin", "web username");
    set.stringVar(password, "password", "", "web password");
    set.stringVar(iface, "interface", "auto", "egress interface");
    set.stringVar(bindIp, "bind-ip", "", "resolved bind IP");
    set.stringVar(mark, "mark", "", "resolved route mark");
  }

  // The set keeps views of the argument bytes after this returns. The next parse drops them
  // without reading them, so the bytes need to outlive the call only if valuesGiven is used.
  parseResult run(const argList& args) { return set.parse(args); }
};

// The options stand in byte order of their names. Only interface, port and user carry a default
// note, since the other three default to an empty string.
constexpr std::string_view serviceSummary =
    "Usage of serve:\n"
    "  -bind-ip string\n"
    "    \tresolved bind IP\n"
    "  -interface string\n"
    "    \tegress interface (default \"auto\")\n"
    "  -mark string\n"
    "    \tresolved route mark\n"
    "  -password string\n"
    "    \tweb password\n"
    "  -port int\n"
    "    \tservice port (default 8765)\n"
    "  -user string\n"
    "    \tweb username (default \"admin\")\n";

// An empty argument list must count as a successful parse, not as an error or a request for help,
// and must leave what registration stored.
TEST(FlagSet, RegistrationStoresDefaultsAndEmptyArgsKeepThem) {
  serviceFlags f;
  EXPECT_EQ(f.port, servicePortDefault);
  EXPECT_EQ(f.user, "admin");
  EXPECT_EQ(f.password, "");
  EXPECT_EQ(f.iface, "auto");
  EXPECT_EQ(f.bindIp, "");
  EXPECT_EQ(f.mark, "");
  const parseResult r = f.run({});
  EXPECT_EQ(r.kind, parseOutcome::parsed);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(f.port, servicePortDefault);
  EXPECT_EQ(f.user, "admin");
}

TEST(FlagSet, SyntaxForms) {
  // Each row states the full result for three targets, so a value that lands in the wrong option
  // fails the test as well.
  struct row {
    argList args;
    std::int64_t port;
    std::string user;
    std::string mark;
  };
  // The rows cover one or two dashes, the value after '=' or in the next word, and the points
  // where parsing stops. Only the first '=' splits, so "-user=a=b" gives "a=b" and "-mark==x"
  // gives "=x". A repeated option keeps its last value. In "-mark --" the "--" is a value, because
  // the option before it still needs one; standing where an option could begin, it ends the parse,
  // and "-port 9" after it is ignored.
  const std::vector<row> rows = {
      {{"-port", "81"}, 81, "admin", ""},
      {{"--port", "81"}, 81, "admin", ""},
      {{"-port=81"}, 81, "admin", ""},
      {{"--port=81"}, 81, "admin", ""},
      {{"-user="}, servicePortDefault, "", ""},
      {{"--user", ""}, servicePortDefault, "", ""},
      {{"-user=a=b"}, servicePortDefault, "a=b", ""},
      {{"-user", "-port"}, servicePortDefault, "-port", ""},
      {{"-mark", "--"}, servicePortDefault, "admin", "--"},
      {{"-mark", "-h"}, servicePortDefault, "admin", "-h"},
      {{"-mark==x"}, servicePortDefault, "admin", "=x"},
      {{"-port=1", "--port", "2", "-port=3"}, 3, "admin", ""},
      {{"-user=a", "-user="}, servicePortDefault, "", ""},
      {{"-user", "x", "--", "-port", "9"}, servicePortDefault, "x", ""},
      {{"-user", "x", "-", "-port", "9"}, servicePortDefault, "x", ""},
      {{"-user", "x", "stray", "-port", "9"}, servicePortDefault, "x", ""},
      {{"", "-port", "9"}, servicePortDefault, "admin", ""},
      {{"--", "---bad"}, servicePortDefault, "admin", ""},
      {{"stray", "-nope"}, servicePortDefault, "admin", ""},
      {{"-mark", "a b\tc"}, servicePortDefault, "admin", "a b\tc"},
  };
  for (const row& r : rows) {
    serviceFlags f;
    const parseResult got = f.run(r.args);
    // Adds the row's arguments to any failure reported below it in this loop body.
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(got.kind, parseOutcome::parsed);
    EXPECT_EQ(got.message, "");
    EXPECT_EQ(f.port, r.port);
    EXPECT_EQ(f.user, r.user);
    EXPECT_EQ(f.mark, r.mark);
  }
}

TEST(FlagSet, ErrorMessages) {
  struct row {
    argList args;
    std::string message;
  };
  // Unknown and incomplete options are reported with a single dash and without their value, so
  // "--nope=1" yields "-nope". Names are case-sensitive: "-Port" is not port and "-H" is no help
  // request. A name goes into the message as raw bytes, while a value goes through quote, so the
  // line feed in "8\n" appears as a backslash and an n. The last literal is split because a hex
  // escape takes every hex digit after it and would swallow the 1.
  const std::vector<row> rows = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"---"}, "bad flag syntax: ---"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      {{"-\xff\n"}, "flag provided but not defined: -\xff\n"},
      {{"-x\x01=1"}, "flag provided but not defined: -x\x01"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--user", "x", "--mark"}, "flag needs an argument: -mark"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "8\n"}, "invalid value \"8\\n\" for flag -port: parse error"},
      {{"-port", "\xff\x01\"\\"}, "invalid value \"\\xff\\x01\\\"\\\\\" for flag -port: parse error"},
      {{"-port=\xe2\x80\x8b"
        "1"},
       "invalid value \"\\u200b1\" for flag -port: parse error"},
  };
  for (const row& r : rows) {
    serviceFlags f;
    const parseResult got = f.run(r.args);
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(got.kind, parseOutcome::failed);
    EXPECT_EQ(got.message, r.message);
  }
}

TEST(FlagSet, ErrorStopsParsingAndKeepsEarlierValues) {
  serviceFlags f;
  // The first -port stores 1, the second fails on "x", and -mark is never reached, so it keeps its
  // default.
  const parseResult got = f.run({"-user", "bob", "-port", "1", "-port", "x", "-mark", "m"});
  EXPECT_EQ(got.kind, parseOutcome::failed);
  EXPECT_EQ(f.user, "bob");
  EXPECT_EQ(f.port, 1);  // the bad value does not touch the target
  EXPECT_EQ(f.mark, "");

  // With the bad option in front, nothing after it may be stored.
  serviceFlags g;
  EXPECT_EQ(g.run({"-nope", "-user", "bob"}).kind, parseOutcome::failed);
  EXPECT_EQ(g.user, "admin");
}

TEST(FlagSet, HelpVariants) {
  // A value attached to the help word is split off before the lookup, so "-h=x" still asks for
  // help. What follows the request is not looked at: neither "-nope" nor "---bad" turns the
  // outcome into an error.
  const std::vector<argList> helps = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=x"}, {"-help="}, {"-h", "-nope"}, {"-port", "1", "--help", "---bad"},
  };
  for (const argList& args : helps) {
    serviceFlags f;
    const parseResult got = f.run(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(got.kind, parseOutcome::help);
    EXPECT_EQ(got.message, "");
  }
  // An earlier error wins; a help word in value position or after the stop is no request.
  serviceFlags f;
  // One set serves all four calls. That works because only the outcome is checked: user holds "-h"
  // from the second call on.
  EXPECT_EQ(f.run({"-nope", "-h"}).kind, parseOutcome::failed);
  EXPECT_EQ(f.run({"-user", "-h"}).kind, parseOutcome::parsed);
  EXPECT_EQ(f.run({"x", "-help"}).kind, parseOutcome::parsed);
  EXPECT_EQ(f.run({"--", "-h"}).kind, parseOutcome::parsed);
}

// The built-in help words give way to options of the same name, so "-h" takes a value here and
// "--help=3" is read as an integer.
TEST(FlagSet, DefinedHelpNamesAreOrdinaryOptions) {
  std::string h;
  std::int64_t help = 0;
  flagSet set("tool");
  set.stringVar(h, "h", "", "host");
  set.intVar(help, "help", 0, "level");
  const argList args = {"-h", "x", "--help=3"};
  EXPECT_EQ(set.parse(args).kind, parseOutcome::parsed);
  EXPECT_EQ(h, "x");
  EXPECT_EQ(help, 3);
}

TEST(FlagSet, ServiceSummaryExact) {
  serviceFlags f;
  // The same text is expected before and after a parse, because the default notes are fixed when
  // an option is registered.
  EXPECT_EQ(f.set.summary(), serviceSummary);
  ASSERT_EQ(f.run({"-port", "1", "-user", "x"}).kind, parseOutcome::parsed);
  EXPECT_EQ(f.set.summary(), serviceSummary);  // shows defaults, not current values
}

// Names sort by unsigned byte value: 'B' (0x42) comes before 'a' (0x61), "a" before the longer
// "a-b", '-' (0x2d) before '_' (0x5f), and the byte 0xc3 after all ASCII.
TEST(FlagSet, SummaryOrderNotesAndMultilineUsage) {
  std::string s1, s2, s3, s4;
  std::int64_t n1 = 0, n2 = 0;
  flagSet set("t");
  // The line feed in the default is escaped by quote and stays on its line, while the one in the
  // usage text starts a new indented line.
  set.stringVar(s1, "z", "a\"b\n\xff", "line one\nline two");
  // An empty usage text still produces its indented line.
  set.stringVar(s2, "B", "", "");
  set.intVar(n1, "a-b", std::numeric_limits<std::int64_t>::min(), "low");
  set.intVar(n2, "a", 0, "zero");
  set.stringVar(s3, "\xc3\xa9", "x", "after ascii");
  set.stringVar(s4, "a_b", "first", "replaced");
  // The second definition replaces the first entirely: usage, note and the value in the target,
  // which goes from "first" to empty.
  set.stringVar(s4, "a_b", "", "again");
  EXPECT_EQ(s4, "");
  EXPECT_EQ(set.summary(),
            "Usage of t:\n"
            "  -B string\n"
            "    \t\n"
            "  -a int\n"
            "    \tzero\n"
            "  -a-b int\n"
            "    \tlow (default -9223372036854775808)\n"
            "  -a_b string\n"
            "    \tagain\n"
            "  -z string\n"
            "    \tline one\n"
            "    \tline two (default \"a\\\"b\\n\\xff\")\n"
            "  -\xc3\xa9 string\n"
            "    \tafter ascii (default \"x\")\n");
  // With no options the header line stands alone.
  EXPECT_EQ(flagSet("empty").summary(), "Usage of empty:\n");
}

TEST(ParseInteger, Values) {
  constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
  struct row {
    std::string_view text;
    std::int64_t value;
  };
  // A leading 0 selects octal, so "010" is 8, and an underscore may directly follow a prefix, as
  // in "0x_1f". The long run of zeros shows that length alone is no overflow. The last rows reach
  // both ends of the 64-bit range in several bases; the negative end lies one further out than the
  // positive.
  const std::vector<row> rows = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"00", 0},
      {"7", 7},
      {"+42", 42},
      {"-42", -42},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0xAbC", 0xabc},
      {"0x_1f", 31},
      {"0o17", 15},
      {"0O1_7", 15},
      {"0b101", 5},
      {"0B_1_01", 5},
      {"010", 8},
      {"-010", -8},
      {"0_7", 7},
      {"0o_7", 7},
      {"-0x10", -16},
      {"+0b1", 1},
      {"1_000_000", 1000000},
      {"0000000000000000000000000000000001", 1},
      {"9223372036854775807", int64Max},
      {"-9223372036854775808", int64Min},
      {"0x7fffffffffffffff", int64Max},
      {"-0x8000000000000000", int64Min},
      {"0o777777777777777777777", int64Max},
      {"0b111111111111111111111111111111111111111111111111111111111111111", int64Max},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", int64Min},
      {"0777777777777777777777", int64Max},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const integerValue got = parseInteger(r.text);
    EXPECT_EQ(got.status, integerStatus::ok);
    EXPECT_EQ(got.value, r.value);

    // Starts at a value that is not the default, and intVar replaces it with 0 before the parse.
    std::int64_t n = -1;
    flagSet set("t");
    set.intVar(n, "n", 0, "");
    const argList args = {"-n", r.text};
    EXPECT_EQ(set.parse(args).kind, parseOutcome::parsed);
    EXPECT_EQ(n, r.value);
  }
}

TEST(ParseInteger, Errors) {
  struct row {
    std::string_view text;
    integerStatus status;
  };
  constexpr auto bad = integerStatus::parseError;
  constexpr auto range = integerStatus::outOfRange;
  // "0x" is too short to count as a prefix and fails as octal, as "08" does on its 8. The explicit
  // length in the row with "1\0" keeps the NUL byte inside the view. "_99999999999999999999"
  // reports its range because a misplaced underscore is judged only after the digits, whereas
  // "1_x" fails at the x. "-9223372036854775808_" fits the range, so its trailing underscore
  // decides.
  const std::vector<row> rows = {
      {"", bad},
      {"+", bad},
      {"-", bad},
      {"0x", bad},
      {"0X", bad},
      {"0o", bad},
      {"0b", bad},
      {"-0x", bad},
      {"08", bad},
      {"09", bad},
      {"0b2", bad},
      {"0o8", bad},
      {"0xg", bad},
      {"1.5", bad},
      {"1e3", bad},
      {" 1", bad},
      {"1 ", bad},
      {"++1", bad},
      {"+-1", bad},
      {"--1", bad},
      {"abc", bad},
      {"_1", bad},
      {"-_1", bad},
      {"1_", bad},
      {"1__2", bad},
      {"0x_", bad},
      {"0x1_", bad},
      {"0_", bad},
      {"_", bad},
      {"0x__1", bad},
      {std::string_view("1\0", 2), bad},
      {"\xef\xbc\x91", bad},  // fullwidth digit one
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"0x8000000000000000", range},
      {"-0x8000000000000001", range},
      {"01000000000000000000000", range},
      {"0b1000000000000000000000000000000000000000000000000000000000000000", range},
      {"18446744073709551616", range},
      {"99999999999999999999999999999999", range},
      // The scan goes left to right: what it meets first decides.
      {"99999999999999999999x", range},
      {"9223372036854775808x", range},
      {"x99999999999999999999", bad},
      {"99999999999999999999_", range},
      {"_99999999999999999999", range},
      {"1_x", bad},
      {"-9223372036854775808_", bad},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(r.text)));
    const integerValue got = parseInteger(r.text);
    EXPECT_EQ(got.status, r.status);
    // A refused text has to come back with 0, not with the digits read so far.
    EXPECT_EQ(got.value, 0);

    std::int64_t n = -1;
    flagSet set("t");
    set.intVar(n, "n", 0, "");
    const argList args = {"-n", r.text};
    const parseResult res = set.parse(args);
    EXPECT_EQ(res.kind, parseOutcome::failed);
    // Built with quote because some rows hold a NUL or non-ASCII bytes, which the message shows
    // escaped.
    EXPECT_EQ(res.message, "invalid value " + quote(r.text) +
                               " for flag -n: " + (r.status == range ? "value out of range" : "parse error"));
    // The 0 is the default stored by intVar; the failed parse must not write to the target.
    EXPECT_EQ(n, 0);
  }
}

TEST(Quote, ByteClasses) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  // Expected strings are C++ literals of escaped output, so "\\x80" stands for the four characters
  // quote writes for one byte. A broken sequence is escaped byte by byte and reading resumes right
  // after it: the row with "\xe2\x82" before "A" escapes two bytes, then keeps the A and the valid
  // character behind it. That literal is split because A is a hex digit and would join the escape.
  const std::vector<row> rows = {
      {"", "\"\""},
      {"plain text ~!", "\"plain text ~!\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\0\x01\x1b\x1f\x7f", 5), "\"\\x00\\x01\\x1b\\x1f\\x7f\""},
      {"'", "\"'\""},
      // valid and printable: as is
      {"\xc2\xa1\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc2\xa1\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // U+E0100, a variation selector
      // not valid UTF-8: each byte
      {"\x80", "\"\\x80\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},                    // overlong NUL
      {"\xc1\xbf", "\"\\xc1\\xbf\""},                    // overlong
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},           // overlong three bytes
      {"\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\""},  // overlong four bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},  // cut off at the end
      {"\xe2\x82"
       "A\xe2\x82\xac",
       "\"\\xe2\\x82A\xe2\x82\xac\""},
      {"\xf0\x9f\x98", "\"\\xf0\\x9f\\x98\""},
      // valid but not printable: \u or \U
      {"\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},  // C1 controls
      {"\xc2\xa0", "\"\\u00a0\""},                 // spaces
      {"\xe1\x9a\x80", "\"\\u1680\""},
      {"\xe2\x80\x80\xe2\x80\x8a", "\"\\u2000\\u200a\""},
      {"\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "\"\\u202f\\u205f\\u3000\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},             // line, paragraph separators
      {"\xc2\xad\xd8\x9c\xe1\xa0\x8e", "\"\\u00ad\\u061c\\u180e\""},  // format characters
      {"\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae", "\"\\u200b\\u200f\\u202a\\u202e\""},
      {"\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xa6\xe2\x81\xaf", "\"\\u2060\\u2064\\u2066\\u206f\""},
      {"\xef\xbb\xbf\xef\xbf\xb9\xef\xbf\xbb", "\"\\ufeff\\ufff9\\ufffb\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},             // language tag
      {"\xee\x80\x80\xef\xa3\xbf", "\"\\ue000\\uf8ff\""},  // private use
      {"\xf3\xb0\x80\x80\xf4\x8f\xbf\xbd", "\"\\U000f0000\\U0010fffd\""},
      {"\xef\xb7\x90\xef\xb7\xaf", "\"\\ufdd0\\ufdef\""},  // noncharacters
      {"\xef\xbf\xbe\xef\xbf\xbf", "\"\\ufffe\\uffff\""},
      {"\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbf", "\"\\U0001fffe\\U0010ffff\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(r.in)));
    EXPECT_EQ(quote(r.in), r.out);
  }
}

TEST(Quote, PrintableBoundaries) {
  struct row {
    char32_t cp;
    bool printable;
  };
  // Values sit on both sides of the edges of hidden ranges, where an off-by-one in the range
  // search would show: 0x2027 prints, 0x2028 and 0x202F do not, 0x2030 does again. 0xFFFE, 0x1FFFF
  // and 0xEFFFE test the rule that the last two code points of a plane are noncharacters. 0xE0000
  // counts as printable because it lies just before the tag range.
  const std::vector<row> rows = {
      {0x1F, false},     {0x20, true},     {0x7E, true},    {0x7F, false},   {0x80, false},    {0x9F, false},
      {0xA0, false},     {0xA1, true},     {0xAC, true},    {0xAD, false},   {0xAE, true},     {0x05FF, true},
      {0x0600, false},   {0x0605, false},  {0x0606, true},  {0x1FFF, true},  {0x2000, false},  {0x200F, false},
      {0x2010, true},    {0x2027, true},   {0x2028, false}, {0x202F, false}, {0x2030, true},   {0x205E, true},
      {0x2064, false},   {0x2066, false},  {0x206F, false}, {0x2070, true},  {0x2FFF, true},   {0x3000, false},
      {0x3001, true},    {0xE000, false},  {0xF8FF, false}, {0xF900, true},  {0xFDCF, true},   {0xFDD0, false},
      {0xFDEF, false},   {0xFDF0, true},   {0xFEFE, true},  {0xFEFF, false}, {0xFFF8, true},   {0xFFFB, false},
      {0xFFFC, true},    {0xFFFD, true},   {0xFFFE, false}, {0x10000, true}, {0x1FFFD, true},  {0x1FFFF, false},
      {0xE0000, true},   {0xE007F, false}, {0xE0080, true}, {0xEFFFD, true}, {0xEFFFE, false}, {0xF0000, false},
      {0x10FFFF, false},
  };
  for (const row& r : rows) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(r.cp));
    EXPECT_EQ(isPrintable(r.cp), r.printable);
  }
}

TEST(FlagSet, HugeAndHostileArguments) {
  constexpr std::size_t megabyte = 1 << 20;
  const std::string word(megabyte, 'a');
  const std::string junk(megabyte, '\xff');
  const std::string digits(megabyte, '9');

  serviceFlags f;
  const std::string unknown = "-" + word;
  // The name is echoed in full, without quoting or shortening, even at a megabyte.
  EXPECT_EQ(f.run({unknown}).message, "flag provided but not defined: " + unknown);
  EXPECT_EQ(f.run({"-user", junk}).kind, parseOutcome::parsed);
  EXPECT_EQ(f.user, junk);
  const parseResult bad = f.run({"-port", junk});
  // Each 0xff byte becomes the four characters of its \xff escape, so the message is the fixed
  // text plus four times the input. Comparing the size is enough to show that nothing was cut.
  EXPECT_EQ(bad.message.size(),
            std::string_view("invalid value \"\" for flag -port: parse error").size() + 4 * megabyte);
  // Digits pass through quote unchanged. The range is exceeded at the nineteenth 9, so the rest of
  // the megabyte is never converted.
  EXPECT_EQ(f.run({"-port", digits}).message, "invalid value \"" + digits + "\" for flag -port: value out of range");

  // Every byte value after a dash, and as a value of each kind: a well-formed outcome each time.
  for (int b = 0; b < 256; ++b) {
    // Built with an explicit count, so byte 0 gives a string of length one and not an empty one.
    const std::string one(1, static_cast<char>(b));
    const std::string dashed = "-" + one;
    // The dashed form meets every kind of outcome: "-h" is help, "--" ends the parse, and the
    // remaining bytes are bad syntax or unknown names. As a user value any byte is accepted, and
    // as a port only the ten digits are.
    for (const argList& args : {argList{dashed}, argList{"-user", one}, argList{"-port", one}}) {
      // The set is shared by all 768 calls, which also shows that a failed parse leaves it usable
      // for the next one.
      const parseResult r = f.run(args);
      // A message must be present exactly when the outcome is failed; parsed and help both leave
      // it empty.
      EXPECT_EQ(r.kind == parseOutcome::failed, !r.message.empty());
    }
  }
}

}  // namespace
}  // namespace linkgauge::flags
