#include "http/header_map.hpp"

#include <algorithm>

#include "http/header.hpp"

namespace linkgauge::http {

std::string canonicalHeaderKey(std::string_view name) {
  std::string key(name);
  // A name that is no token is kept as given rather than guessed at.
  if (!detail::allOf(key, detail::tokenBytes)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = lowerASCII(c);
    upper = c == '-';
  }
  return key;
}

void headerMap::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void headerMap::add(std::string_view name, std::string_view value) {
  std::string key = canonicalHeaderKey(name);
  auto at = std::upper_bound(entries_.begin(), entries_.end(), key,
                             [](const std::string& k, const entry& e) { return k < e.key; });
  entries_.insert(at, entry{std::move(key), std::string(value)});
}

void headerMap::del(std::string_view name) {
  std::string key = canonicalHeaderKey(name);
  std::erase_if(entries_, [&](const entry& e) { return e.key == key; });
}

std::string_view headerMap::get(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  for (const entry& e : entries_) {
    if (e.key == key) return e.value;
  }
  return {};
}

bool headerMap::has(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) { return e.key == key; });
}

}  // namespace linkgauge::http
