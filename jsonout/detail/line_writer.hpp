#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "jsonout/document.hpp"

// The pieces both renderers write with, so a document and a fixed object put the same value into the same bytes.
namespace linkgauge::jsonout::detail {

// Output for a line rendered into the caller's fixed space; a line that outgrows it moves on into a string.
class spaceOrSpill {
 public:
  spaceOrSpill(std::span<char> space, std::string& spill)
      : begin_(space.data()), at_(begin_), end_(begin_ + space.size()), spill_(spill) {}

  void append(const char* p, std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - at_)) {
      if (n != 0) std::memcpy(at_, p, n);
      at_ += n;
    } else {
      appendSpilling(p, n);
    }
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void push_back(char c) {
    if (at_ != end_) {
      *at_++ = c;
    } else {
      appendSpilling(&c, 1);
    }
  }
  void reserve(std::size_t) {}
  std::size_t size() const { return spilled_ ? spill_.size() : static_cast<std::size_t>(at_ - begin_); }

  std::string_view line() const { return spilled_ ? std::string_view(spill_) : std::string_view(begin_, at_); }

 private:
  void appendSpilling(const char* p, std::size_t n) {
    if (!spilled_) {
      spill_.assign(begin_, at_);
      spilled_ = true;
      begin_ = at_ = end_ = nullptr;  // every later append takes this path
    }
    spill_.append(p, n);
  }

  char* begin_;
  char* at_;
  char* end_;
  std::string& spill_;
  bool spilled_ = false;
};

// `s` as a JSON string, quotes included, escaped as appendQuoted says.
void appendQuotedText(std::string& out, std::string_view s);
void appendQuotedText(spaceOrSpill& out, std::string_view s);

template <class Text>
void appendValueOf(Text& out, bool b) {
  out.append(b ? std::string_view("true") : std::string_view("false"));
}

template <class Text>
void appendValueOf(Text& out, std::int64_t n) {
  std::array<char, 24> digits;
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  out.append(digits.data(), end);
}

template <class Text>
void appendValueOf(Text& out, std::nullptr_t) {
  out.append(std::string_view("null"));
}

template <class Text>
void appendValueOf(Text& out, std::string_view s) {
  appendQuotedText(out, s);
}

// Text known to need no escaping goes out whole.
template <class Text>
void appendValueOf(Text& out, const staticText& t) {
  if (!t.plain) return appendQuotedText(out, t.text);
  out.push_back('"');
  out.append(t.text);
  out.push_back('"');
}

}  // namespace linkgauge::jsonout::detail
