#include "http/header_map.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "http/detail/text.hpp"
#include "http/header.hpp"

namespace linkgauge::http {
namespace {

void canonicalize(char* key, std::size_t size) {
  bool upper = true;
  for (std::size_t i = 0; i < size; ++i) {
    char& c = key[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = lowerASCII(c);
    upper = c == '-';
  }
}

// Whether a stored (canonical) key is the canonical form of `name`. Canonical forms of token names differ only
// in letter case, so a token name matches by folded compare; any other name was kept as given.
bool isKeyOf(std::string_view key, std::string_view name, bool nameIsToken) {
  return nameIsToken ? equalsFold(key, name) : key == name;
}

bool tokenName(std::string_view name) { return detail::allOf(name, detail::tokenBytes); }

}  // namespace

std::string_view headerMap::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto* at = static_cast<char*>(arena_.allocate(bytes.size(), 1));
  std::memcpy(at, bytes.data(), bytes.size());
  return {at, bytes.size()};
}

void headerMap::set(std::string_view name, std::string_view value) {
  if (!entries_.empty()) del(name);
  add(name, value);
}

void headerMap::add(std::string_view name, std::string_view value) {
  std::string_view key = keep(name);
  if (tokenName(key)) canonicalize(const_cast<char*>(key.data()), key.size());
  auto at = entries_.end();
  // Handlers set their headers mostly in order: look back from the end.
  while (at != entries_.begin() && key < std::prev(at)->key) --at;
  entries_.insert(at, entry{key, keep(value)});
}

void headerMap::del(std::string_view name) {
  const bool token = tokenName(name);
  std::erase_if(entries_, [&](const entry& e) { return isKeyOf(e.key, name, token); });
}

std::string_view headerMap::get(std::string_view name) const {
  const bool token = tokenName(name);
  for (const entry& e : entries_) {
    if (isKeyOf(e.key, name, token)) return e.value;
  }
  return {};
}

bool headerMap::has(std::string_view name) const {
  const bool token = tokenName(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) { return isKeyOf(e.key, name, token); });
}

// Stored token names are canonical, so a canonical name folds equal to a stored key exactly when it is that key.
const headerMap::entry* headerMap::findCanonical(std::string_view canonicalName) const {
  for (const entry& e : entries_) {
    if (e.key == canonicalName) return &e;
  }
  return nullptr;
}

}  // namespace linkgauge::http
