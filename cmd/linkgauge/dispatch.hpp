#pragma once

#include <span>
#include <string>
#include <string_view>

namespace linkgauge::cmd {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;

// What the process does for its command line: print `text` and exit with `status`, or, when isServe is set,
// hand the words after "serve" to the service (text and status then mean nothing).
struct commandAnswer {
  std::string text;
  int status = exitSuccess;
  bool isServe = false;
};

// Answers the command line `words` (the arguments after the program name; the first is the command word,
// compared byte for byte). Words after an answering command are ignored.
commandAnswer answerCommand(std::span<const std::string_view> words);

}  // namespace linkgauge::cmd
