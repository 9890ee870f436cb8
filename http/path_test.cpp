#include "http/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace linkgauge::http {
namespace {

struct cleanCase {
  std::string_view raw;
  std::optional<std::string_view> cleaned;  // nullopt: already canonical
};

const cleanCase cleanCases[] = {
    // canonical
    {"/", std::nullopt},
    {"/a", std::nullopt},
    {"/a/", std::nullopt},
    {"/api/login", std::nullopt},
    {"/a/b/c/", std::nullopt},
    {"/.../a", std::nullopt},          // three dots are a name
    {"/.a/b./..c/c..", std::nullopt},  // so are dots with other bytes
    {"/%2e%2e%2e", std::nullopt},
    {"/%2ex/x%2E", std::nullopt},
    {"/%2f/%41%zz%", std::nullopt},  // other escapes, even bad ones, are not this check's business
    // empty segments
    {"//x", "/x"},
    {"/a//b", "/a/b"},
    {"/a//", "/a/"},
    {"//", "/"},
    {"///a///b///", "/a/b/"},
    // dot segments
    {"/a/../b", "/b"},
    {"/./", "/"},
    {"/.", "/"},
    {"/..", "/"},
    {"/../", "/"},
    {"/a/b/..", "/a/"},
    {"/a/b/.", "/a/b/"},
    {"/a/./b", "/a/b"},
    {"/a/b/../../c", "/c"},
    {"/../../../../etc/passwd", "/etc/passwd"},
    {"/a/../../../b/c/../d", "/b/d"},
    {"/a/b/c/../../..", "/"},
    {"/a/.././../b/./c/.", "/b/c/"},
    {"/a/..//b", "/b"},
    // escaped dots
    {"/%2e", "/"},
    {"/a/%2E%2e/b", "/b"},
    {"/a/.%2e/b", "/b"},
    {"/a/%2E./b", "/b"},
    {"/a/%2e/b", "/a/b"},
    {"/x/%2e%2E", "/"},
    // kept segments are copied as they were
    {"/%41//%6Cogin", "/%41/%6Cogin"},
    {"/a%2Fb/../c%20d", "/c%20d"},
    {"/%zz//x", "/%zz/x"},
    {"/a%2F..//b", "/a%2F../b"},  // an escaped slash does not make ".." a segment
    // not rooted: read as if it were
    {"", "/"},
    {"a/b", "/a/b"},
};

// Paths are judged a word at a time: a dot, an escape or two slashes are found wherever they sit, across a word
// boundary too, in paths longer and shorter than a word.
TEST(pathClean, everyPlaceOfALongPath) {
  for (const std::size_t size : {7u, 8u, 9u, 15u, 16u, 23u, 30u}) {
    const std::string plain = "/" + std::string(size - 1, 'a');
    EXPECT_EQ(cleanedIfNotCanonical(plain), std::nullopt) << plain;
    for (const std::string_view mark : {"//", "/./", "/%2e/"}) {
      for (std::size_t at = 0; at + mark.size() <= size; ++at) {
        std::string path = plain;
        path.replace(at, mark.size(), mark);
        EXPECT_TRUE(cleanedIfNotCanonical(path).has_value()) << path;
      }
    }
  }
}

TEST(pathClean, table) {
  for (const cleanCase& c : cleanCases) {
    SCOPED_TRACE(c.raw);
    const std::optional<std::string> got = cleanedIfNotCanonical(c.raw);
    ASSERT_EQ(got.has_value(), c.cleaned.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.cleaned);
    EXPECT_EQ(cleanedIfNotCanonical(*got), std::nullopt) << "cleaned path is not canonical: " << *got;
  }
}

TEST(pathMatch, table) {
  struct matchCase {
    std::string_view raw;
    std::string_view route;
    bool matches;
  };
  const matchCase cases[] = {
      {"/api/login", "/api/login", true},
      {"/api/%6Cogin", "/api/login", true},
      {"/%61%70%69/%6c%6F%67%69%6E", "/api/login", true},
      {"/", "/", true},
      {"/a%20b", "/a b", true},
      {"/a+b", "/a+b", true},
      {"/a+b", "/a b", false},
      {"/api/Login", "/api/login", false},  // letter case counts
      {"/api/%4Cogin", "/api/login", false},
      {"/api/login/", "/api/login", false},  // a trailing slash is another path
      {"/api/login", "/api/login/", false},
      {"/api/logi", "/api/login", false},
      {"/api/loginx", "/api/login", false},
      {"/api%2Flogin", "/api/login", false},  // an escaped slash is no separator
      {"/api%2flogin", "/api/login", false},
      {"/api/%2F", "/api//", false},
      {"/api/log%", "/api/login", false},
      {"/api/lo%6", "/api/login", false},
      {"", "", true},
      {"/", "", false},
  };
  for (const matchCase& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " vs " + std::string(c.route));
    EXPECT_EQ(pathMatches(c.raw, c.route), c.matches);
  }
}

}  // namespace
}  // namespace linkgauge::http
