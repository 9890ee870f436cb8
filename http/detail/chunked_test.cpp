#include "http/detail/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linkgauge::http::detail {
namespace {

using namespace std::string_literals;
using kind = chunkedDecoder::step::kind;

struct outcome {
  std::string data;
  kind state = kind::needMore;
  std::size_t consumed = 0;  // over all reads, up to done or bad
};

// Feeds `wire` to a fresh decoder in reads cut at `cuts` (ascending offsets), the way a connection would: each
// read fed until the decoder wants more, stopping at done or bad.
outcome decodeInReads(std::string_view wire, const std::vector<std::size_t>& cuts) {
  chunkedDecoder decoder;
  outcome out;
  std::size_t from = 0;
  for (std::size_t n = 0; n <= cuts.size(); ++n) {
    const std::size_t to = n < cuts.size() ? cuts[n] : wire.size();
    std::string_view read = wire.substr(from, to - from);
    from = to;
    // Every step but the last of a read takes at least one byte, so a read never needs more steps than bytes + 1.
    const std::size_t maxSteps = read.size() + 1;
    for (std::size_t steps = 0; steps < maxSteps; ++steps) {
      const chunkedDecoder::step s = decoder.feed(read);
      EXPECT_LE(s.consumed, read.size());
      out.consumed += s.consumed;
      out.state = s.state;
      if (s.state == kind::data) {
        EXPECT_GT(s.dataLength, 0u);
        EXPECT_EQ(s.dataOffset + s.dataLength, s.consumed);
        out.data.append(read.substr(s.dataOffset, s.dataLength));
      }
      if (s.state == kind::done || s.state == kind::bad) {
        EXPECT_EQ(decoder.finished(), s.state == kind::done);
        EXPECT_EQ(decoder.failed(), s.state == kind::bad);
        return out;
      }
      read.remove_prefix(s.consumed);
      if (s.state == kind::needMore) break;
    }
  }
  return out;
}

// Whole, byte by byte, and (when `everySplit`) in two reads split at every offset, else in 7-byte reads.
void expectEveryDelivery(std::string_view wire, const outcome& want, bool everySplit = true) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> deliveries = {{"whole", {}}};
  std::vector<std::size_t> bytes, sevens;
  for (std::size_t k = 1; k < wire.size(); ++k) bytes.push_back(k);
  for (std::size_t k = 7; k < wire.size(); k += 7) sevens.push_back(k);
  deliveries.push_back({"byte by byte", bytes});
  if (everySplit) {
    for (std::size_t k = 0; k <= wire.size(); ++k) deliveries.push_back({"split at " + std::to_string(k), {k}});
  } else {
    deliveries.push_back({"7-byte reads", sevens});
  }
  for (const auto& [how, cuts] : deliveries) {
    const outcome got = decodeInReads(wire, cuts);
    ASSERT_EQ(got.state, want.state) << how;
    ASSERT_EQ(got.data, want.data) << how;
    if (want.state != kind::bad) {
      ASSERT_EQ(got.consumed, want.consumed) << how;
    }
  }
}

struct chunkCase {
  std::string wire;
  std::string data;
  kind state;
  std::size_t consumed = std::string::npos;  // npos: all of `wire`
};

const std::string next = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

const std::vector<chunkCase> chunkCases = {
    {"5\r\nhello\r\n0\r\n\r\n", "hello", kind::done},
    {"0\r\n\r\n", "", kind::done},
    {"5\nhello\r\n6\r\n world\r\n0\n\n", "hello world", kind::done},
    {"A\r\n0123456789\r\nf\r\nabcdefghijklmno\r\n0\r\n\r\n", "0123456789abcdefghijklmno", kind::done},
    {"0005\r\nhello\r\n000\r\n\r\n", "hello", kind::done},
    {"0000000000000003\r\nabc\r\n0\r\n\r\n", "abc", kind::done},
    {"5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\n\r\n", "hello", kind::done},
    {"5 \t;ext\r\nhello\r\n0  \r\n\r\n", "hello", kind::done},
    {"5;\xc3\xa9\r\nhello\r\n0\r\n\r\n", "hello", kind::done},
    {"3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: \t2\n\r\n", "abc", kind::done},
    {"bb8\r\n" + std::string(3000, 'z') + "\r\n0\r\n\r\n", std::string(3000, 'z'), kind::done},
    // Pipelined bytes after the closing line stay where they are.
    {"3\r\nabc\r\n0\r\n\r\n" + next, "abc", kind::done, 13},
    {"3\r\nabc\r\n0\r\nT: 1\r\n\n" + next, "abc", kind::done, 18},
    // Still going.
    {"5\r\nhel", "hel", kind::needMore},
    {"7fffffffffffffff\r\nabc", "abc", kind::needMore},
    {"7FFFFFFFFFFFFFFF;x\r\n", "", kind::needMore},
    {"0\r\n", "", kind::needMore},
    {"0\r\nX: 1\r\n", "", kind::needMore},
    {"5\r\nhello\r", "hello", kind::needMore},
    // Refused.
    {"\r\n", "", kind::bad},
    {"x\r\n", "", kind::bad},
    {"-1\r\n", "", kind::bad},
    {" 5\r\nhello\r\n0\r\n\r\n", "", kind::bad},
    {"5 5\r\nhello\r\n0\r\n\r\n", "", kind::bad},
    {"5x\r\nhello\r\n0\r\n\r\n", "", kind::bad},
    {"8000000000000000\r\n", "", kind::bad},
    {"10000000000000000\r\n", "", kind::bad},
    {"00000000000000001\r\nx\r\n0\r\n\r\n", "", kind::bad},
    {"ffffffffffffffffff\r\n", "", kind::bad},
    {"5\rhello\r\n0\r\n\r\n", "", kind::bad},
    {"5;a\rb\r\nhello\r\n0\r\n\r\n", "", kind::bad},
    {"5;\r\r\nhello\r\n0\r\n\r\n", "", kind::bad},
    {"5;a\0b\r\nhello\r\n0\r\n\r\n"s, "", kind::bad},
    {"5;\x7f\r\nhello\r\n0\r\n\r\n", "", kind::bad},
    {"3\r\nabcX\r\n0\r\n\r\n", "abc", kind::bad},
    {"3\r\nabc\n0\r\n\r\n", "abc", kind::bad},
    {"3\r\nabc\r0\r\n\r\n", "abc", kind::bad},
    {"3\r\nabcd\r\n0\r\n\r\n", "abc", kind::bad},
    {"3\r\nabc\r\n\r\n0\r\n\r\n", "abc", kind::bad},
    {"0\r\nX: y\rZ\r\n\r\n", "", kind::bad},
    {"0\r\n\rX\r\n", "", kind::bad},
    {"0\r\nX: \0\r\n\r\n"s, "", kind::bad},
    {"0\r\n\r\r\n", "", kind::bad},
};

TEST(chunkedDecoder, tableThroughEveryDelivery) {
  for (const chunkCase& c : chunkCases) {
    SCOPED_TRACE(c.wire);
    const std::size_t consumed = c.consumed == std::string::npos ? c.wire.size() : c.consumed;
    expectEveryDelivery(c.wire, {c.data, c.state, consumed});
  }
}

TEST(chunkedDecoder, sizeLineLimit) {
  const std::string fits = "1;" + std::string(maxChunkSizeLineBytes - 2, 'e');
  expectEveryDelivery(fits + "\r\nx\r\n0\r\n\r\n", {"x", kind::done, fits.size() + 10});
  expectEveryDelivery(fits + "e\r\nx\r\n0\r\n\r\n", {"", kind::bad, 0});
  const std::string blanks = "1" + std::string(maxChunkSizeLineBytes, ' ');
  expectEveryDelivery(blanks + "\r\nx\r\n0\r\n\r\n", {"", kind::bad, 0});
}

TEST(chunkedDecoder, trailerLimits) {
  const std::string line = "X: " + std::string(maxTrailerLineBytes - 3, 't');
  expectEveryDelivery("0\r\n" + line + "\r\n\r\n", {"", kind::done, line.size() + 7}, false);
  expectEveryDelivery("0\r\n" + line + "t\r\n\r\n", {"", kind::bad, 0}, false);

  // Whole trailer section, line ends and the closing empty line counted: exactly maxTrailerBytes, then one more.
  std::string trailer;
  while (trailer.size() + 1024 + 2 <= maxTrailerBytes) trailer += "X: " + std::string(1019, 'v') + "\r\n";
  trailer += "Y: " + std::string(maxTrailerBytes - trailer.size() - 2 - 2 - 3, 'w') + "\r\n\r\n";
  ASSERT_EQ(trailer.size(), maxTrailerBytes);
  expectEveryDelivery("0\r\n" + trailer + next, {"", kind::done, trailer.size() + 3}, false);
  expectEveryDelivery("0\r\nZ\r\n" + trailer, {"", kind::bad, 0}, false);
}

TEST(chunkedDecoder, stopsForGoodOnceDoneOrBadAndResets) {
  chunkedDecoder decoder;
  EXPECT_EQ(decoder.feed("0\r\n\r\n").state, kind::done);
  const chunkedDecoder::step after = decoder.feed("5\r\nhello");
  EXPECT_EQ(after.state, kind::done);
  EXPECT_EQ(after.consumed, 0u);

  decoder.reset();
  EXPECT_FALSE(decoder.finished());
  EXPECT_EQ(decoder.feed("z").state, kind::bad);
  const chunkedDecoder::step again = decoder.feed("0\r\n\r\n");
  EXPECT_EQ(again.state, kind::bad);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_TRUE(decoder.failed());
}

}  // namespace
}  // namespace linkgauge::http::detail
