#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "jsonout/detail/line_writer.hpp"
#include "jsonout/document.hpp"

namespace linkgauge::jsonout {

// Reached while a key that needs escaping is made: not being constexpr, it stops the compilation there.
inline void fixedKeyNeedsEscaping() {}

// A key known at compile time, kept quoted with its colon: `"key":`. Only keys whose bytes all pass unescaped
// compile, so the quoting is the one a document's key gets.
template <std::size_t N>
struct fixedKey {
  consteval fixedKey(const char (&key)[N]) {
    quotedWithColon[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (!passesUnescaped(static_cast<unsigned char>(key[i]))) fixedKeyNeedsEscaping();
      quotedWithColon[i + 1] = key[i];
    }
    quotedWithColon[N] = '"';
    quotedWithColon[N + 1] = ':';
  }
  constexpr std::string_view name() const { return {quotedWithColon + 1, N - 1}; }
  constexpr std::string_view head() const { return {quotedWithColon, N + 2}; }
  char quotedWithColon[N + 2]{};
};

// What a fixed object's member may hold: the scalar kinds of a document's values, text static or owned.
template <class T>
concept fixedValue = std::same_as<T, bool> || std::same_as<T, std::int64_t> || std::same_as<T, std::nullptr_t> ||
    std::same_as<T, staticText> || std::same_as<T, std::string>;

template <fixedKey... Keys>
struct fixedKeys {};

template <class Keys, fixedValue... V>
class fixedObject;

// An object whose keys are fixed at compile time, in ascending byte order (checked there): it renders to the
// same bytes as a document holding the same members, with no key to sort, store or quote at run time and no
// value to look at for its kind. Made by fixedMembers.
template <fixedKey... Keys, fixedValue... V>
class fixedObject<fixedKeys<Keys...>, V...> {
 public:
  static_assert(sizeof...(Keys) == sizeof...(V), "one value for each key");

  explicit fixedObject(V... values) : values_(std::move(values)...) {}

  // The line, as the document's renderInto(std::span<char>, std::string&, const document&) writes it.
  friend std::string_view renderInto(std::span<char> space, std::string& spill, const fixedObject& object) {
    detail::spaceOrSpill out(space, spill);
    object.renderTo(out, std::index_sequence_for<V...>{});
    return out.line();
  }

 private:
  static constexpr bool keysAscend() {
    const std::array<std::string_view, sizeof...(Keys)> names{Keys.name()...};
    return std::ranges::adjacent_find(names, std::ranges::greater_equal{}) == names.end();
  }
  static_assert(keysAscend(), "keys must be unique and in ascending byte order, as a document renders them");
  static constexpr std::array<std::string_view, sizeof...(Keys)> heads{Keys.head()...};

  template <std::size_t... I>
  void renderTo(detail::spaceOrSpill& out, std::index_sequence<I...>) const {
    out.push_back('{');
    (renderMember<I>(out), ...);
    out.append(std::string_view("}\n"));
  }

  template <std::size_t I>
  void renderMember(detail::spaceOrSpill& out) const {
    if constexpr (I != 0) out.push_back(',');
    out.append(heads[I]);
    detail::appendValueOf(out, std::get<I>(values_));
  }

  std::tuple<V...> values_;
};

// The fixed object with `Keys` and one value for each, in their order: fixedMembers<"a", "b">(true, 1).
// Integers are given as std::int64_t, so no narrowing is hidden here.
template <fixedKey... Keys, fixedValue... V>
fixedObject<fixedKeys<Keys...>, V...> fixedMembers(V... values) {
  return fixedObject<fixedKeys<Keys...>, V...>(std::move(values)...);
}

}  // namespace linkgauge::jsonout
