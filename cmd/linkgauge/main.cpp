#include <unistd.h>

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/write_all.hpp"
#include "cmd/linkgauge/dispatch.hpp"
#include "service/serve.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const linkgauge::cmd::commandAnswer answer = linkgauge::cmd::answerCommand(words);
  if (answer.isServe) {
    // Every local user may read the arguments (/proc/PID/cmdline, ps): the password's bytes are overwritten in
    // them, which are this process's own memory, as soon as the options have been read.
    auto hide = [](std::string_view inArgv) { std::memset(const_cast<char*>(inArgv.data()), 0, inArgv.size()); };
    return linkgauge::service::serve(std::span<const std::string_view>(words).subspan(1), hide);
  }
  // A failed print leaves the exit status as it is; a reader that went away ends the process by SIGPIPE.
  static_cast<void>(linkgauge::writeAll(STDOUT_FILENO, answer.text));
  return answer.status;
}
