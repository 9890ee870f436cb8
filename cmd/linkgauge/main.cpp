#include <unistd.h>

#include <span>
#include <string_view>
#include <vector>

#include "cmd/linkgauge/dispatch.hpp"
#include "base/write_all.hpp"
#include "service/serve.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const linkgauge::cmd::commandAnswer answer = linkgauge::cmd::answerCommand(words);
  if (answer.isServe) return linkgauge::service::serve(std::span<const std::string_view>(words).subspan(1));
  // A failed print leaves the exit status as it is; a reader that went away ends the process by SIGPIPE.
  static_cast<void>(linkgauge::writeAll(STDOUT_FILENO, answer.text));
  return answer.status;
}
