#include "http/path.hpp"

#include <cstddef>
#include <vector>

#include "http/detail/text.hpp"

namespace linkgauge::http {

namespace {

using detail::percentEscapeBytes;
constexpr auto escapedByte = detail::percentEscapedByte;

// 1 for a "." segment, 2 for "..", 0 otherwise; a dot may be written "%2e" or "%2E".
int dotSegment(std::string_view segment) {
  int dots = 0;
  std::size_t i = 0;
  while (i < segment.size()) {
    if (segment[i] == '.') {
      i += 1;
    } else if (segment[i] == '%' && escapedByte(segment, i) == '.') {
      i += percentEscapeBytes;
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

// A rooted path with no dot, no escape and no empty segment inside has nothing to clean: most paths, decided
// without taking them apart.
bool plainlyCanonical(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return false;
  char before = 0;
  for (const char c : rawPath) {
    if (c == '.' || c == '%' || (c == '/' && before == '/')) return false;
    before = c;
  }
  return true;
}

}  // namespace

std::optional<std::string> cleanedIfNotCanonical(std::string_view rawPath) {
  if (plainlyCanonical(rawPath)) return std::nullopt;
  const bool rooted = !rawPath.empty() && rawPath.front() == '/';
  const std::string_view rest = rooted ? rawPath.substr(1) : rawPath;

  std::vector<std::string_view> kept;
  bool canonical = rooted;
  bool trailingSlash = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rest.find('/', start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = rest.substr(start, last ? std::string_view::npos : end - start);
    const int dots = segment.empty() ? 0 : dotSegment(segment);
    if (segment.empty() || dots > 0) {
      if (!segment.empty() || !last) canonical = false;
      if (dots == 2 && !kept.empty()) kept.pop_back();
      trailingSlash = last;
    } else {
      kept.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    start = end + 1;
  }
  if (canonical) return std::nullopt;

  std::string cleaned = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  if (trailingSlash && !kept.empty()) cleaned += '/';
  return cleaned;
}

bool pathMatches(std::string_view rawPath, std::string_view route) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (j == route.size()) return false;
    char c = rawPath[i];
    if (c == '%') {
      const int byte = escapedByte(rawPath, i);
      // Every '/' of a route separates segments, so a decoded one can never be equal to it.
      if (byte < 0 || byte == '/') return false;
      c = static_cast<char>(byte);
      i += percentEscapeBytes - 1;
    }
    if (c != route[j]) return false;
    ++j;
  }
  return j == route.size();
}

}  // namespace linkgauge::http
