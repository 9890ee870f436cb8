#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace linkgauge::http {

// The "Content-Type" form of a header name: first letter and each letter after '-' upper case, the rest lower.
std::string canonicalHeaderKey(std::string_view name);

// Reply headers set by a handler. Keys are canonical; a key may hold several values (Set-Cookie).
// Written in ascending key order, values of one key in the order they were added.
class headerMap {
 public:
  struct entry {
    std::string key;
    std::string value;
  };

  void set(std::string_view name, std::string_view value);  // replaces every value of the key
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value of the key, or "" when it has none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<entry>& entries() const { return entries_; }  // sorted by key
  void clear() { entries_.clear(); }

 private:
  std::vector<entry> entries_;
};

}  // namespace linkgauge::http
