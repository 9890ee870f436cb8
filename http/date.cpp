#include "http/date.hpp"

#include <array>
#include <cstdio>

namespace linkgauge::http {
namespace {

constexpr std::size_t dateLength = 29;

struct dateCache {
  std::time_t second = -1;
  std::array<char, dateLength + 1> text{};
};

void format(std::time_t t, std::array<char, dateLength + 1>& out) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::snprintf(out.data(), out.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view httpDate(std::time_t t) {
  thread_local dateCache cache;
  if (t != cache.second) {
    format(t, cache.text);
    cache.second = t;
  }
  return {cache.text.data(), dateLength};
}

std::string_view httpDateNow() { return httpDate(std::time(nullptr)); }

}  // namespace linkgauge::http
