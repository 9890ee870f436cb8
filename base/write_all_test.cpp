#include "base/write_all.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace linkgauge {
namespace {

TEST(writeAllTest, deliversMoreThanThePipeHolds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    // Ends at end of file, which the writer side's close brings.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], payload));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, payload);
}

TEST(writeAllTest, reportsFailure) {
  EXPECT_FALSE(writeAll(-1, "x"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With SIGPIPE ignored the closed reader shows up as EPIPE instead of ending the test process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(writeAll(fds[1], "x"));
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

TEST(writeAllTest, emptyTextSucceedsWithoutWriting) { EXPECT_TRUE(writeAll(-1, "")); }

}  // namespace
}  // namespace linkgauge
