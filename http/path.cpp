#include "http/path.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/word_scan.hpp"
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

bool noDotEscapeOrDoubleSlash(std::string_view rawPath) {
  char before = 0;
  for (const char c : rawPath) {
    if (c == '.' || c == '%' || (c == '/' && before == '/')) return false;
    before = c;
  }
  return true;
}

// Words that hold no dot, no escape and no two slashes in a row; a word that might is judged byte by byte.
// Consecutive words overlap by a byte, so that two slashes across a word boundary are seen too.
bool noDotEscapeOrDoubleSlashByWords(std::string_view rawPath) {
  using namespace wordScan;
  constexpr std::size_t word = sizeof(std::uint64_t);
  if (rawPath.size() < word) return noDotEscapeOrDoubleSlash(rawPath);
  const std::size_t last = rawPath.size() - word;
  for (std::size_t at = 0;; at = std::min(at + word - 1, last)) {
    std::uint64_t w;
    std::memcpy(&w, rawPath.data() + at, sizeof w);
    const std::uint64_t slashes = equalTo(w, '/');
    if ((equalTo(w, '.') | equalTo(w, '%') | (slashes & slashes >> 8)) != 0) {
      return noDotEscapeOrDoubleSlash(rawPath);
    }
    if (at == last) return true;
  }
}

// A rooted path with no dot, no escape and no empty segment inside has nothing to clean: most paths, decided
// without taking them apart.
bool plainlyCanonical(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return false;
  return noDotEscapeOrDoubleSlashByWords(rawPath);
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
