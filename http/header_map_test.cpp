/*
 * Checks headerMap through its public calls: how names become keys, how the setters replace or
 * accumulate values, and how entries stay sorted. The last test pushes keys, values and entries
 * out of the map's inner storage and then reuses the map after clear().
 */
#include "http/header_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace linkgauge::http {
namespace {

std::vector<std::string> keysOf(const headerMap& m) {
  std::vector<std::string> keys;
  for (const headerMap::entry& e : m.entries()) keys.emplace_back(e.key);
  return keys;
}

TEST(headerMap, tokenKeysAreCanonicalOthersKeptAsGiven) {
  const struct {
    std::string_view name, key;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-a--b", "X-A--B"},
      {"-lead", "-Lead"},
      {"e2e-id", "E2e-Id"},
      {"not token", "not token"},
      {"bad:Name", "bad:Name"},
      {"x", "X"},
  };
  for (const auto& c : cases) {
    headerMap m;
    m.add(c.name, "v");
    // Stops the test before entry 0 is read from an empty map.
    ASSERT_EQ(m.entries().size(), 1u);
    EXPECT_EQ(m.entries()[0].key, c.key) << c.name;
    // A name that is no token is found only by its exact bytes, here the ones it was added with.
    EXPECT_EQ(m.get(c.name), "v") << c.name;
  }
}

TEST(headerMap, setReplacesAddKeepsOrderWithinAKey) {
  headerMap m;
  m.add("set-cookie", "a=1");
  m.set("Content-Type", "text/plain");
  m.add("SET-COOKIE", "b=2");
  m.set("content-type", "application/json");
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"Content-Type", "Set-Cookie", "Set-Cookie"}));
  EXPECT_EQ(m.get("Content-Type"), "application/json");
  // Equal keys keep their order of adding because insertSorted moves an entry back only past
  // strictly greater keys.
  EXPECT_EQ(m.entries()[1].value, "a=1");
  EXPECT_EQ(m.entries()[2].value, "b=2");
  ASSERT_NE(m.findCanonical("Set-Cookie"), nullptr);
  // findCanonical does not fold case, so the lower-case spelling misses a key that get() would
  // find.
  EXPECT_EQ(m.findCanonical("set-cookie"), nullptr);
  m.del("SET-cookie");
  EXPECT_FALSE(m.has("Set-Cookie"));
}

// A literal set is a set(): it replaces the key's values whatever case they were given in, and set() replaces it.
TEST(headerMap, aLiteralSetIsASetOfTheSameKey) {
  headerMap m;
  m.add("x-b", "1");
  m.add("content-TYPE", "text/plain");
  m.add("Content-type", "text/html");
  // Both earlier spellings were stored as "Content-Type", so a byte compare is enough to remove
  // the two of them.
  m.setLiteral("Content-Type", "application/json");
  m.setLiteral("A-B", "first");
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"A-B", "Content-Type", "X-B"}));
  EXPECT_EQ(m.get("content-type"), "application/json");
  ASSERT_NE(m.findCanonical("A-B"), nullptr);
  m.set("a-b", "second");
  EXPECT_EQ(m.get("A-B"), "second");
  EXPECT_EQ(keysOf(m).size(), 3u);
}

// Past the few headers and bytes the map holds inside itself, every key and value is kept as it was set.
TEST(headerMap, manyAndLongHeadersAreKeptWholeAndSorted) {
  headerMap m;
  std::vector<std::string> want;
  // Descending names make each insert shift every entry before it. Forty entries grow the capacity
  // from 8 through 16 and 32 to 64, and the first value, 1950 bytes, cannot fit the 640 of space_.
  // The last one is empty.
  for (int i = 39; i >= 0; --i) {
    const std::string name = "x-" + std::to_string(100 + i);
    m.add(name, std::string(static_cast<std::size_t>(50 * i), static_cast<char>('a' + i % 26)));
    want.insert(want.begin(), "X-" + std::to_string(100 + i));
  }
  m.del("x-105");
  // The list is ascending from "X-100", so index 5 is "X-105".
  want.erase(want.begin() + 5);
  EXPECT_EQ(keysOf(m), want);
  for (int i = 0; i < 40; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(m.get("X-" + std::to_string(100 + i)),
              std::string(static_cast<std::size_t>(50 * i), static_cast<char>('a' + i % 26)));
  }
  // clear() resets only the count: the map goes on using its grown entry storage, and no old key
  // may reappear.
  m.clear();
  m.add("a", "1");
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace linkgauge::http
