#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace linkgauge::service {

// The log line for `message` at the broken-down local time `local`: "YYYY/MM/DD HH:MM:SS message",
// ending in one line feed unless the message already ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Writes the line for `message`, stamped with the current local time, to standard error in one write, so
// lines from concurrent threads never mix. Write failures are dropped: there is nowhere left to report them.
void logLine(std::string_view message);

}  // namespace linkgauge::service
