#include "service/logger.hpp"

#include <unistd.h>

#include <array>
#include <charconv>

#include "base/write_all.hpp"

namespace linkgauge::service {

namespace {

constexpr int tmYearOrigin = 1900;
constexpr std::size_t stampBytes = 20;  // "YYYY/MM/DD HH:MM:SS "

// Appends n in decimal, padded on the left with zeros to `width` digits.
void appendPadded(std::string& out, int n, std::size_t width) {
  std::array<char, 16> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  const auto length = static_cast<std::size_t>(end - digits.data());
  if (n >= 0 && length < width) out.append(width - length, '0');
  out.append(digits.data(), end);
}

}  // namespace

std::string formatLogLine(const std::tm& local, std::string_view message) {
  std::string line;
  line.reserve(stampBytes + message.size() + 1);
  appendPadded(line, local.tm_year + tmYearOrigin, 4);
  line.push_back('/');
  appendPadded(line, local.tm_mon + 1, 2);
  line.push_back('/');
  appendPadded(line, local.tm_mday, 2);
  line.push_back(' ');
  appendPadded(line, local.tm_hour, 2);
  line.push_back(':');
  appendPadded(line, local.tm_min, 2);
  line.push_back(':');
  appendPadded(line, local.tm_sec, 2);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The process zone comes from TZ or the system's zone file; with neither loadable the C library uses UTC.
  ::localtime_r(&now, &local);
  static_cast<void>(writeAll(STDERR_FILENO, formatLogLine(local, message)));
}

}  // namespace linkgauge::service
