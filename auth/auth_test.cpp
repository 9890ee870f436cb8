/*
 * Checks the JSON login reader and the constant-time comparison. The reader is driven by a table
 * of bodies with the fields each must give, and every body is fed in several ways, because the
 * result must not depend on where the pieces are cut. The comparison is tested mainly with values
 * that a cyclic walk over the secret, or a narrowed length difference, could wrongly accept.
 */
#include <gtest/gtest.h>

#include "auth/compare.hpp"
#include "auth/json_login.hpp"

namespace linkgauge::auth {
namespace {

// A refused body and a valid body without login keys both expect two empty fields, so the rows for
// syntax errors carry a valid username where they can: only then does an empty result show that
// the field was dropped.
TEST(readJSONLogin, takesFieldsByTheLoginRules) {
  const struct {
    const char* name;
    // Built from a C string, so it ends at the first zero byte; a row cannot hold one.
    std::string_view body;
    const char* user;
    const char* password;
  } cases[] = {
      {"plain", R"({"username":"admin","password":"pw"})", "admin", "pw"},
      {"any letter case", R"({"Username":"admin","PASSWORD":"pw"})", "admin", "pw"},
      {"last duplicate wins", R"({"username":"a","username":"b","password":"p"})", "b", "p"},
      {"folded key after exact one", R"({"username":"a","USERNAME":"b"})", "b", ""},
      {"non-string keeps earlier", R"({"username":"a","username":7,"password":null})", "a", ""},
      {"nested values skipped", R"({"x":{"username":"no"},"password":["no"],"username":"yes"})", "yes", ""},
      {"only the first value", R"({"username":"a"} {"username":"b"} junk)", "a", ""},
      {"escapes decoded", R"({"username":"a\u0026b","password":"\"q\""})", "a&b", "\"q\""},
      {"syntax error takes nothing", R"({"username":"a","password":)", "", ""},
      {"cut off", R"({"username":"a")", "", ""},
      {"empty body", "", "", ""},
      {"not an object", R"(["username","a"])", "", ""},
      {"string at top", R"("admin")", "", ""},
      {"other keys ignored", R"({"user":"a","pass":"b"})", "", ""},
      {"escaped key", R"({"us\u0065rname":"a"})", "a", ""},
      {"key one byte too long", R"({"usernamex":"a","passwor":"b"})", "", ""},
      {"byte order mark", "\xEF\xBB\xBF {\"username\":\"a\"}", "a", ""},
      {"broken byte order mark", "\xEF\xBB{\"username\":\"a\"}", "", ""},
      {"blanks everywhere", " \t\r\n{ \"username\" :\t\"a\" ,\n\"password\"\r: \"b\" } ", "a", "b"},
      {"raw UTF-8 kept", "{\"username\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\x7F\"}", "caf\xC3\xA9 \xF0\x9F\x98\x80\x7F", ""},
      {"all the escapes", R"({"username":"\"\\\/\b\f\n\r\t\u00e9"})", "\"\\/\b\f\n\r\t\xC3\xA9", ""},
      // Valid JSON that a reader may not refuse: numbers past any float range, unpaired surrogates.
      {"numbers past double range", R"({"n":1e999,"m":-1e-999,"k":123456789012345678901234567890e400,"username":"a"})",
       "a", ""},
      {"unpaired surrogates in ignored members", R"({"x":"\ud800","y":"\udc00z","username":"a","password":"b"})", "a",
       "b"},
      {"unpaired surrogates decode as U+FFFD", R"({"username":"\ud800|\udc00|\ud800\u0041|\ud83d\ude00|a\ud800"})",
       "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
       "A|\xF0\x9F\x98\x80|a\xEF\xBF\xBD",
       ""},
      {"high surrogate before another escape", R"({"username":"\ud800\n\ud800\ud800\udc00"})",
       "\xEF\xBF\xBD\n\xEF\xBF\xBD\xF0\x90\x80\x80", ""},
      // Real syntax errors still take nothing.
      {"point without digits", R"({"username":"a","n":1.})", "", ""},
      {"leading zero", R"({"username":"a","n":01})", "", ""},
      {"exponent without digits", R"({"username":"a","n":1e+})", "", ""},
      {"lone minus", R"({"username":"a","n":-})", "", ""},
      {"unknown escape", R"({"username":"a\x"})", "", ""},
      {"short unicode escape", R"({"username":"\u12"})", "", ""},
      {"raw tab in a string", "{\"username\":\"a\tb\"}", "", ""},
      {"overlong UTF-8", "{\"username\":\"\xC0\x80\"}", "", ""},
      {"encoded surrogate in UTF-8", "{\"x\":\"\xED\xA0\x80\",\"username\":\"a\"}", "", ""},
      {"UTF-8 past U+10FFFF", "{\"x\":\"\xF4\x90\x80\x80\",\"username\":\"a\"}", "", ""},
      {"trailing comma", R"({"username":"a",})", "", ""},
      {"bad literal", R"({"username":"a","t":tru})", "", ""},
      {"literal run on", R"({"username":"a","t":truex})", "", ""},
      {"missing colon", R"({"username" "a"})", "", ""},
      {"mismatched brackets", R"({"username":"a","x":[}})", "", ""},
  };
  // Fed whole, byte by byte and split at every offset: the same fields.
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    loginFields got = readJSONLogin(c.body);
    EXPECT_EQ(got.username, c.user);
    EXPECT_EQ(got.password, c.password);
    // One byte per call makes the reader carry its whole state between calls, also inside an
    // escape, a UTF-8 sequence or a number.
    jsonLoginReader bytes;
    for (char b : c.body) bytes.feed(std::string_view(&b, 1));
    got = bytes.finish();
    EXPECT_EQ(got.username, c.user);
    EXPECT_EQ(got.password, c.password);
    // Both pieces hold at least one byte, and a body shorter than two bytes has no split to try. A
    // fresh reader is needed for each cut, as a finished one keeps its state.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      jsonLoginReader split;
      split.feed(c.body.substr(0, cut));
      split.feed(c.body.substr(cut));
      got = split.finish();
      // The offset is printed on failure, which tells the token that was cut.
      EXPECT_EQ(got.username, c.user) << cut;
      EXPECT_EQ(got.password, c.password) << cut;
    }
  }
}

TEST(constantTimeEquals, equalOnlyForTheSameBytes) {
  EXPECT_TRUE(constantTimeEquals("secret", "secret"));
  // With both sides empty the walk does nothing and the lengths agree, so the answer is true.
  EXPECT_TRUE(constantTimeEquals("", ""));
  // The difference sits in the last byte here and in the first byte on the next line, so neither
  // end of the walk may be skipped.
  EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(constantTimeEquals("Secret", "secret"));
  EXPECT_FALSE(constantTimeEquals("secret", "secret "));
  // No presented byte is walked, so only the length difference, 0 against 1, can refuse this.
  EXPECT_FALSE(constantTimeEquals("", "x"));
  // The explicit length 3 keeps the bytes after the zero; without it both views would be "a" and
  // compare equal.
  EXPECT_FALSE(constantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  // The secret is walked cyclically: a presented value that repeats it, or a prefix of it, is still wrong.
  EXPECT_FALSE(constantTimeEquals("secretsecret", "secret"));
  // The seventh byte meets the secret's first, and both are 's', so the walk finds no difference;
  // the lengths 7 and 6 decide.
  EXPECT_FALSE(constantTimeEquals("secrets", "secret"));
  EXPECT_FALSE(constantTimeEquals("secre", "secret"));
  EXPECT_FALSE(constantTimeEquals("x", ""));
  // An empty secret is walked as zero bytes, which match this zero byte; only the length 1 against
  // 0 refuses it.
  EXPECT_FALSE(constantTimeEquals(std::string(1, '\0'), ""));
  // A length difference that is a multiple of 256 must not vanish when folded in.
  EXPECT_FALSE(constantTimeEquals(std::string(256, 'a'), ""));
  // The lengths 257 and 1 differ by the bits of 256, whose low byte is zero, and every byte
  // matches the cyclic secret.
  EXPECT_FALSE(constantTimeEquals(std::string(257, 'a'), "a"));
}

}  // namespace
}  // namespace linkgauge::auth
