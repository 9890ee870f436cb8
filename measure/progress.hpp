#pragma once

#include <string>
#include <string_view>

namespace linkgauge::measure {

// The live line a phase keeps rewriting on a terminal: "download   3.2 s   9412.3 Mbit/s". Off when made
// with fd -1, so the phases report unconditionally and JSON runs print nothing.
class progressLine {
 public:
  explicit progressLine(int fd = -1) : fd_(fd) {}

  void show(std::string_view phase, double elapsedSec, std::string_view detail);
  // Ends the line, so the phase's last figure stays on screen above the next one.
  void end();

 private:
  int fd_;
  bool open_ = false;
};

// The line's text without terminal control bytes.
std::string progressText(std::string_view phase, double elapsedSec, std::string_view detail);

}  // namespace linkgauge::measure
