/*
 * Checks the command answers twice from one table: by calling answerCommand directly, then by
 * running the built program and comparing its output, standard error and exit status. The process
 * tests share runBinary, which forks, sends both streams into pipes, reads them under one deadline
 * and then reaps the child. A further test leaves standard output without a reader and expects the
 * program to die by SIGPIPE.
 */
#include "cmd/linkgauge/dispatch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace linkgauge::cmd {
namespace {

struct commandCase {
  std::vector<std::string> words;
  std::string_view out;
  int status;
};

const std::vector<commandCase> commandCases = {
    {{}, "{\"error\":\"missing command\",\"version\":\"0.1.0-service-prototype\"}\n", exitFailure},
    {{"version"}, "{\"version\":\"0.1.0-service-prototype\"}\n", exitSuccess},
    {{"version", "--all", "status"}, "{\"version\":\"0.1.0-service-prototype\"}\n", exitSuccess},
    {{"status"}, "{\"running\":false,\"version\":\"0.1.0-service-prototype\"}\n", exitSuccess},
    {{"stop", "now"}, "{\"stopped\":true,\"version\":\"0.1.0-service-prototype\"}\n", exitSuccess},
    {{""},
     "{\"command\":\"\",\"error\":\"unsupported command\",\"version\":\"0.1.0-service-prototype\"}\n",
     exitFailure},
    {{"Version"},
     "{\"command\":\"Version\",\"error\":\"unsupported command\",\"version\":\"0.1.0-service-prototype\"}\n",
     exitFailure},
    {{"stat"},
     "{\"command\":\"stat\",\"error\":\"unsupported command\",\"version\":\"0.1.0-service-prototype\"}\n",
     exitFailure},
    {{"version "},
     "{\"command\":\"version \",\"error\":\"unsupported command\",\"version\":\"0.1.0-service-prototype\"}\n",
     exitFailure},
    {{"a<b&\"c\"\n\xff", "version"},
     "{\"command\":\"a\\u003cb\\u0026\\\"c\\\"\\n\\ufffd\",\"error\":\"unsupported command\","
     "\"version\":\"0.1.0-service-prototype\"}\n",
     exitFailure},
};

std::string caseName(const commandCase& c) {
  std::string name;
  for (const auto& w : c.words) name += "[" + w + "]";
  return name.empty() ? "(none)" : name;
}

TEST(answerCommandTest, answersEachCommandWord) {
  for (const auto& c : commandCases) {
    const std::vector<std::string_view> words(c.words.begin(), c.words.end());
    const commandAnswer answer = answerCommand(words);
    EXPECT_EQ(answer.text, c.out) << caseName(c);
    EXPECT_EQ(answer.status, c.status) << caseName(c);
    EXPECT_FALSE(answer.isServe) << caseName(c);
  }
}

TEST(answerCommandTest, serveIsHandedOn) {
  for (const std::vector<std::string_view>& words :
       {std::vector<std::string_view>{"serve"}, std::vector<std::string_view>{"serve", "--port", "8080"}}) {
    const commandAnswer answer = answerCommand(words);
    EXPECT_TRUE(answer.isServe);
    EXPECT_EQ(answer.text, "");
  }
  EXPECT_FALSE(answerCommand(std::vector<std::string_view>{"Serve"}).isServe);
}

// The built program, run with the words after its name.
struct runResult {
  std::string out;
  std::string err;
  int waitStatus = -1;
};

constexpr auto runLimit = std::chrono::seconds(10);

// Reads `fd` to end of file, giving up at `deadline`.
bool readAll(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a failed poll goes back to the deadline check, so the limit is overrun by about
    // 100 ms at most.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file is success; a read error is not.
    if (n <= 0) return n == 0;
    into.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

// Runs the binary; with `closedStdout` its standard output is a pipe nobody reads from.
runResult runBinary(const std::vector<std::string>& words, bool closedStdout = false) {
  std::vector<std::string> args{LINKGAUGE_BINARY};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not change before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  // Closed before the fork, so neither process holds a read end and the child's first write raises
  // SIGPIPE.
  if (closedStdout) ::close(out[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!closedStdout) ::close(out[0]);
    ::close(err[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The program must get the default SIGPIPE, whatever the test runner was started with.
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked signal stays blocked across execv, so restoring the default action alone would not
    // be enough.
    sigset_t pipeOnly;
    ::sigemptyset(&pipeOnly);
    ::sigaddset(&pipeOnly, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed by now; while one stayed open, the reads
  // below would never see end of file.
  runResult result;
  const auto deadline = std::chrono::steady_clock::now() + runLimit;
  bool finished = true;
  if (!closedStdout) {
    finished = readAll(out[0], result.out, deadline);
    ::close(out[0]);
  }
  // Skipped once standard output has run out of time, as the deadline is shared.
  finished = finished && readAll(err[0], result.err, deadline);
  ::close(err[0]);
  // Without the kill, waitpid could block for good on a hung child. The status then shows a
  // signal, so the caller's WIFEXITED check fails.
  if (!finished) ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.waitStatus, 0);
  return result;
}

TEST(linkgaugeBinaryTest, printsOneLineAndExits) {
  for (const auto& c : commandCases) {
    const runResult run = runBinary(c.words);
    EXPECT_EQ(run.out, c.out) << caseName(c);
    EXPECT_EQ(run.err, "") << caseName(c);
    // Stops the test here because WEXITSTATUS has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(run.waitStatus)) << caseName(c);
    EXPECT_EQ(WEXITSTATUS(run.waitStatus), c.status) << caseName(c);
  }
}

TEST(linkgaugeBinaryTest, closedStdoutEndsBySigpipe) {
  // The empty list covers the "missing command" answer, so a failing command is seen to end by the
  // signal too, not with its exit status.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"version"}, std::vector<std::string>{}}) {
    const runResult run = runBinary(words, true);
    ASSERT_TRUE(WIFSIGNALED(run.waitStatus)) << run.waitStatus;
    EXPECT_EQ(WTERMSIG(run.waitStatus), SIGPIPE);
  }
}

}  // namespace
}  // namespace linkgauge::cmd
