#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

namespace linkgauge::http {

// Reply headers set by a handler. Keys are canonical (the "Content-Type" form: first letter and each letter after
// '-' upper case, the rest lower; a name that is no token is kept as given); a key may hold several values
// (Set-Cookie). Written in ascending key order, values of one key in the order they were added.
// Keys and values are kept in the map's own arena, which starts inside the map, so that the few headers of a
// typical reply cost no allocation; a view the map hands out stays valid as long as the map.
class headerMap {
 public:
  struct entry {
    std::string_view key;
    std::string_view value;
  };

  headerMap() { entries_.reserve(typicalEntries); }
  headerMap(const headerMap&) = delete;  // the views point into this map's own arena
  headerMap& operator=(const headerMap&) = delete;

  void set(std::string_view name, std::string_view value);  // replaces every value of the key
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value of the key, or "" when it has none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // The first entry of a name given in canonical form (a literal such as "Content-Length"), or nullptr: such a
  // name is matched byte for byte, with no folding. Valid until the next change of the map.
  const entry* findCanonical(std::string_view canonicalName) const;
  std::span<const entry> entries() const { return entries_; }  // sorted by key
  void clear() { entries_.clear(); }

 private:
  static constexpr std::size_t typicalEntries = 8;
  std::string_view keep(std::string_view bytes);
  std::string_view keepCanonical(std::string_view name);  // kept in the key's canonical form

  std::array<std::byte, 768> space_;
  std::pmr::monotonic_buffer_resource arena_{space_.data(), space_.size()};
  std::pmr::vector<entry> entries_{&arena_};
};

}  // namespace linkgauge::http
