#include <gtest/gtest.h>

#include "auth/compare.hpp"
#include "auth/json_login.hpp"

namespace linkgauge::auth {
namespace {

TEST(readJSONLogin, takesFieldsByTheLoginRules) {
  const struct {
    const char* name;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loginFields got = readJSONLogin(c.body);
    EXPECT_EQ(got.username, c.user);
    EXPECT_EQ(got.password, c.password);
  }
}

TEST(constantTimeEquals, equalOnlyForTheSameBytes) {
  EXPECT_TRUE(constantTimeEquals("secret", "secret"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(constantTimeEquals("Secret", "secret"));
  EXPECT_FALSE(constantTimeEquals("secret", "secret "));
  EXPECT_FALSE(constantTimeEquals("", "x"));
  EXPECT_FALSE(constantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  // The secret is walked cyclically: a presented value that repeats it, or a prefix of it, is still wrong.
  EXPECT_FALSE(constantTimeEquals("secretsecret", "secret"));
  EXPECT_FALSE(constantTimeEquals("secrets", "secret"));
  EXPECT_FALSE(constantTimeEquals("secre", "secret"));
  EXPECT_FALSE(constantTimeEquals("x", ""));
  EXPECT_FALSE(constantTimeEquals(std::string(1, '\0'), ""));
  // A length difference that is a multiple of 256 must not vanish when folded in.
  EXPECT_FALSE(constantTimeEquals(std::string(256, 'a'), ""));
  EXPECT_FALSE(constantTimeEquals(std::string(257, 'a'), "a"));
}

}  // namespace
}  // namespace linkgauge::auth
