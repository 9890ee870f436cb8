#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linkgauge::auth {

struct loginFields {
  std::string username;
  std::string password;
};

// Reads a JSON login body as it arrives, in pieces of any size, and keeps nothing of it but the two fields.
// Nothing is taken unless the first JSON value of the body is well formed; keys match exactly, else without
// regard to ASCII letter case; the last member of a key wins; a member that is not a string (null included)
// leaves its field as it was; only members of a top-level object count. Text after the first value is ignored.
// A number beyond any floating-point range is still a number, and an unpaired surrogate escape decodes as U+FFFD.
class jsonLoginReader {
 public:
  // Takes the next bytes of the body.
  void feed(std::string_view bytes);
  // Ends the body and returns the fields: both empty unless the first value was well formed.
  loginFields finish();

 private:
  enum class expect : std::uint8_t {
    value,
    valueOrArrayEnd,
    keyOrObjectEnd,
    key,
    colon,
    commaOrObjectEnd,
    commaOrArrayEnd,
    nothing
  };
  enum class lexing : std::uint8_t { byteOrderMark, between, string, number, literal };
  enum class numberAt : std::uint8_t { minus, zero, integer, dot, fraction, exponent, exponentSign, exponentDigits };
  enum class field : std::uint8_t { none, username, password };

  void step(unsigned char c);
  void betweenTokens(unsigned char c);
  void startValue(unsigned char c);
  void endValue();
  void stringByte(unsigned char c);
  void escapeByte(unsigned char c);
  void endString();
  // false when c ends the number (c is then looked at again as what follows it)
  bool numberByte(unsigned char c);
  void literalByte(unsigned char c);
  void append(char c);
  void appendCodePoint(std::uint32_t cp);
  void flushUnpairedHigh();
  bool atTopMember() const { return containers_.size() == 1 && containers_.front(); }

  bool failed_ = false;
  bool done_ = false;
  bool topIsObject_ = false;
  int byteOrderMarkAt_ = 0;  // bytes of a leading byte order mark read so far
  lexing lex_ = lexing::byteOrderMark;
  expect expect_ = expect::value;
  std::vector<bool> containers_;  // open containers, outermost first: true for an object

  // The string being read: a key, a value, and whether its decoded bytes are kept.
  bool stringIsKey_ = false;
  bool keepString_ = false;
  std::string kept_;
  int escape_ = 0;  // 0 outside an escape, 1 after the backslash, 2..5 in the hex digits of \u
  std::uint32_t hex_ = 0;
  std::uint32_t pendingHigh_ = 0;  // a high surrogate waiting for its low half
  int utf8Left_ = 0;               // continuation bytes still due
  unsigned char utf8Low_ = 0x80, utf8High_ = 0xBF;

  numberAt number_ = numberAt::minus;
  std::string_view literal_;
  std::size_t literalAt_ = 0;

  field member_ = field::none;  // the field the current top-level member's key names
  loginFields fields_;
};

// The whole body at once: feed and finish.
loginFields readJSONLogin(std::string_view body);

}  // namespace linkgauge::auth
