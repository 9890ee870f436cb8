#include "measure/cli/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace linkgauge::measure {
namespace {

parsedOptions parse(std::vector<std::string_view> args) { return parseOptions(args); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The fixed stream count, or -1 for the ramp.
std::int64_t streamCount(const streamSetting& s) {
  const auto* fixed = std::get_if<fixedStreams>(&s);
  return fixed != nullptr ? fixed->count : -1;
}

TEST(parseOptions, readsEveryOptionInEitherSpelling) {
  const struct {
    const char* name;
    std::vector<std::string_view> args;
  } cases[] = {
      {"next argument",
       {"--user", "bob", "--password-file", "/p", "--streams", "8", "--upload-bytes", "1024", "--seconds", "4",
        "--json", "http://h:1"}},
      {"after =, one dash, URL first",
       {"http://h:1", "-user=bob", "-password-file=/p", "-streams=8", "-upload-bytes=1K", "-seconds=4", "-json"}},
      {"URL after --",
       {"--user", "bob", "--password-file", "/p", "--streams", "8", "--upload-bytes=1KiB", "--seconds=4", "--json",
        "--", "http://h:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parsedOptions p = parse(c.args);
    ASSERT_EQ(p.kind, parseOutcome::parsed) << p.message;
    EXPECT_EQ(p.options.URL, "http://h:1");
    EXPECT_EQ(p.options.User, "bob");
    EXPECT_EQ(p.options.PasswordFile, "/p");
    EXPECT_EQ(streamCount(p.options.Streams), 8);
    EXPECT_EQ(p.options.UploadBytes, 1024u);
    EXPECT_EQ(p.options.Seconds, 4);
    EXPECT_TRUE(p.options.JSON);
  }
}

TEST(parseOptions, defaults) {
  const parsedOptions p = parse({"http://h:1"});
  ASSERT_EQ(p.kind, parseOutcome::parsed);
  EXPECT_EQ(p.options.User, "admin");
  EXPECT_FALSE(p.options.PasswordFile);
  EXPECT_EQ(streamCount(p.options.Streams), 4);
  EXPECT_EQ(p.options.UploadBytes, 512u << 20);
  EXPECT_EQ(p.options.Seconds, 10);
  EXPECT_FALSE(p.options.JSON);
}

TEST(parseOptions, helpWinsOverLaterErrors) {
  EXPECT_EQ(parse({"-h", "--bogus"}).kind, parseOutcome::help);
  EXPECT_EQ(parse({"--help"}).kind, parseOutcome::help);
}

TEST(parseOptions, usageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string_view> args;
    const char* wantInMessage;
  } cases[] = {
      {{}, "missing the service URL"},
      {{"--json"}, "missing the service URL"},
      {{"http://a", "http://b"}, "only one URL"},
      {{"--bogus", "http://a"}, "unknown option: --bogus"},
      {{"--password", "x", "http://a"}, "never taken on the command line"},
      {{"--password=x", "http://a"}, "never taken on the command line"},
      {{"http://a", "--user"}, "--user needs a value"},
      {{"--json=yes", "http://a"}, "--json takes no value"},
      {{"--streams", "0", "http://a"}, "--streams must be"},
      {{"--streams", "65", "http://a"}, "--streams must be"},
      {{"--streams", "4x", "http://a"}, "--streams must be"},
      {{"--streams", "-1", "http://a"}, "--streams must be"},
      {{"--streams", "AUTO", "http://a"}, "from 1 to 64 or auto, got \"AUTO\""},
      {{"--streams", "auto", "--seconds", "5", "http://a"}, "with --streams auto each direction ends"},
      {{"--seconds=5", "http://a", "--streams=auto"}, "with --streams auto each direction ends"},
      {{"--upload-bytes", "0", "http://a"}, "--upload-bytes must be"},
      {{"--upload-bytes", "536870913", "http://a"}, "--upload-bytes must be"},
      {{"--upload-bytes", "513M", "http://a"}, "--upload-bytes must be"},
      {{"--password-file=", "http://a"}, "--password-file needs a file name"},
      {{"--seconds", "0", "http://a"}, "--seconds must be"},
      {{"--seconds", "61", "http://a"}, "--seconds must be"},
  };
  for (const auto& c : cases) {
    const parsedOptions p = parse(c.args);
    SCOPED_TRACE(c.wantInMessage);
    EXPECT_EQ(p.kind, parseOutcome::failed);
    EXPECT_NE(p.message.find(c.wantInMessage), std::string::npos) << p.message;
  }
}

TEST(parseOptions, theLimitItselfIsAllowed) {
  EXPECT_EQ(parse({"--upload-bytes", "512MiB", "http://a"}).options.UploadBytes, contract::uploadLimitBytes);
  EXPECT_EQ(streamCount(parse({"--streams", "64", "http://a"}).options.Streams), 64);
  EXPECT_EQ(streamCount(parse({"--streams=auto", "http://a"}).options.Streams), -1);
  EXPECT_EQ(parse({"--seconds", "60", "http://a"}).options.Seconds, 60);
}

TEST(parseByteCount, suffixesAndRejects) {
  const struct {
    std::string_view in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"2K", 2048},
      {"3MiB", 3u << 20},
      {"1G", 1u << 30},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"1k", std::nullopt},
      {"1KB", std::nullopt},
      {"1.5M", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parseByteCount(c.in), c.want);
  }
}

TEST(parseOptions, selectorOptionsAndTheirSets) {
  auto one = parse({"--interface", "wan2", "--bind-ip=10.0.2.2", "-mark", "0x2", "http://h"});
  ASSERT_EQ(one.kind, parseOutcome::parsed) << one.message;
  EXPECT_EQ(one.options.Selectors.Interface, "wan2");
  EXPECT_EQ(one.options.Selectors.BindIP, "10.0.2.2");
  EXPECT_EQ(one.options.Selectors.Mark, "0x2");
  EXPECT_TRUE(one.options.Via.empty());

  auto via = parse({"--via", "wan1", "http://h", "--via=eth2,mark=0x2,bind-ip=10.0.2.1"});
  ASSERT_EQ(via.kind, parseOutcome::parsed) << via.message;
  ASSERT_EQ(via.options.Via.size(), 2u);
  EXPECT_EQ(via.options.Via[0].Interface, "wan1");
  EXPECT_EQ(via.options.Via[1].Mark, "0x2");
  EXPECT_EQ(via.options.Via[1].BindIP, "10.0.2.1");

  const struct {
    std::vector<std::string_view> args;
    const char* says;
  } bad[] = {
      {{"--mark", "0x2", "--via", "wan1", "http://h"},
       "--via cannot be combined with --interface, --bind-ip or --mark"},
      {{"--mark", "08", "http://h"}, "--mark must be a number, decimal or 0x hex, from 0 to 4294967295, got \"08\""},
      {{"--bind-ip", "localhost", "http://h"}, "--bind-ip \"localhost\" is not an IPv4 or IPv6 address"},
      {{"--via", "wan1,mark=x", "http://h"}, "--via \"wan1,mark=x\": --mark must be a number"},
      {{"--via", "wan1,speed=1", "http://h"}, "unknown key \"speed\""},
      {{"http://h", "--interface"}, "option --interface needs a value"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.says);
    auto p = parse(c.args);
    ASSERT_EQ(p.kind, parseOutcome::failed);
    EXPECT_TRUE(contains(p.message, c.says)) << p.message;
  }

  std::vector<std::string_view> many;
  for (std::size_t i = 0; i <= maxWANs; ++i) many.insert(many.end(), {"--via", "auto"});
  many.push_back("http://h");
  auto tooMany = parseOptions(many);
  ASSERT_EQ(tooMany.kind, parseOutcome::failed);
  EXPECT_TRUE(contains(tooMany.message, "at most 16 --via sets")) << tooMany.message;
}

}  // namespace
}  // namespace linkgauge::measure
