/*
 * Reads a login body one byte at a time as a state machine, so it can be cut anywhere. lex_ says
 * which kind of token is open, expect_ what may come between tokens, and containers_ which objects
 * and arrays enclose the current place. Strings are checked in full but kept only when they are a
 * top-level key or the value of a login field. Found values gather in fields_ and are handed out
 * by finish only if the whole first value was well formed.
 */
#include "auth/json_login.hpp"

#include "base/bytes.hpp"
#include "base/utf8.hpp"

namespace linkgauge::auth {
namespace {

// Bounds what append keeps of a key and is the only length endString compares, so it must equal
// the length of both names.
constexpr std::size_t loginKeyBytes = 8;  // "username" and "password"
constexpr std::uint32_t replacementCharacter = 0xFFFD;

}  // namespace

void jsonLoginReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    // Tested before each byte, so text after the first value is never examined, even within the
    // same piece.
    if (failed_ || done_) return;
    step(static_cast<unsigned char>(c));
  }
}

loginFields jsonLoginReader::finish() {
  // A number is the one value that only the end of the text can end.
  if (!failed_ && !done_ && lex_ == lexing::number) {
    // These are the states in which a number may stop; "1." or "1e+" stays unfinished and leaves
    // done_ false.
    if (number_ == numberAt::zero || number_ == numberAt::integer || number_ == numberAt::fraction ||
        number_ == numberAt::exponentDigits) {
      lex_ = lexing::between;
      endValue();
    }
  }
  // fields_ may already hold values from a body that broke later: for {"username":"a" the "a" is
  // stored, but done_ is false, so it is withheld.
  if (failed_ || !done_ || !topIsObject_) return {};
  return fields_;
}

void jsonLoginReader::step(unsigned char c) {
  switch (lex_) {
    case lexing::byteOrderMark:
      // One byte order mark may open the text, and a text that opens with its first byte must hold all three.
      if (byteOrderMarkAt_ == 0 && c != 0xEF) {
        lex_ = lexing::between;
        betweenTokens(c);
        return;
      }
      if ((byteOrderMarkAt_ == 1 && c != 0xBB) || (byteOrderMarkAt_ == 2 && c != 0xBF)) {
        failed_ = true;
        return;
      }
      if (++byteOrderMarkAt_ == 3) lex_ = lexing::between;
      return;
    case lexing::between:
      betweenTokens(c);
      return;
    case lexing::string:
      stringByte(c);
      return;
    case lexing::number:
      // The byte that ends a number belongs to what follows. In {"n":1} the '}' first ends the 1,
      // then goes to betweenTokens to close the object.
      if (numberByte(c)) return;
      lex_ = lexing::between;
      endValue();
      if (!done_) betweenTokens(c);
      return;
    case lexing::literal:
      literalByte(c);
      return;
  }
}

void jsonLoginReader::betweenTokens(unsigned char c) {
  if (isJSONWhitespace(static_cast<char>(c))) return;
  switch (expect_) {
    case expect::value:
      startValue(c);
      return;
    // Only directly after '[' may ']' come. After a comma the state is value, so "[1,]" fails in
    // startValue.
    case expect::valueOrArrayEnd:
      if (c == ']') {
        containers_.pop_back();
        endValue();
      } else {
        startValue(c);
      }
      return;
    case expect::keyOrObjectEnd:
    case expect::key:
      // A comma leads to key, not keyOrObjectEnd, which is what refuses {"a":1,}.
      if (c == '}' && expect_ == expect::keyOrObjectEnd) {
        containers_.pop_back();
        endValue();
      } else if (c == '"') {
        lex_ = lexing::string;
        stringIsKey_ = true;
        // Keys of nested objects are read but not kept, so they cannot name a login field.
        keepString_ = atTopMember();
        kept_.clear();
      } else {
        failed_ = true;
      }
      return;
    case expect::colon:
      if (c == ':') {
        expect_ = expect::value;
      } else {
        failed_ = true;
      }
      return;
    case expect::commaOrObjectEnd:
    case expect::commaOrArrayEnd: {
      const bool inObject = expect_ == expect::commaOrObjectEnd;
      if (c == ',') {
        expect_ = inObject ? expect::key : expect::value;
      } else if (c == (inObject ? '}' : ']')) {
        // The container is popped before endValue, which then looks at the parent to decide what
        // may follow.
        containers_.pop_back();
        endValue();
      } else {
        failed_ = true;
      }
      return;
    }
    case expect::nothing:
      return;
  }
}

void jsonLoginReader::startValue(unsigned char c) {
  const bool memberValue = atTopMember();
  // Must run before the push below, since an empty containers_ is what marks the top value.
  if (containers_.empty()) topIsObject_ = c == '{';
  switch (c) {
    case '{':
    case '[':
      containers_.push_back(c == '{');
      expect_ = c == '{' ? expect::keyOrObjectEnd : expect::valueOrArrayEnd;
      return;
    case '"':
      lex_ = lexing::string;
      stringIsKey_ = false;
      // member_ stays set while a nested value is read, so the test for a direct member is needed
      // too: in {"password":["no"]} the "no" is not taken.
      keepString_ = memberValue && member_ != field::none;
      kept_.clear();
      return;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c == '-' || isDigit(static_cast<char>(c))) {
        lex_ = lexing::number;
        // A leading 0 gets its own state, which accepts no further digit: in 01 the 1 ends the
        // number and then fails where a comma or bracket is due.
        number_ = c == '-' ? numberAt::minus : c == '0' ? numberAt::zero : numberAt::integer;
      } else {
        failed_ = true;
      }
      return;
  }
  lex_ = lexing::literal;
  // The first letter has chosen the literal and is already matched.
  literalAt_ = 1;
}

void jsonLoginReader::endValue() {
  if (containers_.empty()) {
    done_ = true;
    expect_ = expect::nothing;
    return;
  }
  // Forgets the key once its value is over, whatever type the value had.
  if (atTopMember()) member_ = field::none;
  expect_ = containers_.back() ? expect::commaOrObjectEnd : expect::commaOrArrayEnd;
}

void jsonLoginReader::literalByte(unsigned char c) {
  if (c != static_cast<unsigned char>(literal_[literalAt_])) {
    failed_ = true;
    return;
  }
  // A literal ends on its last letter without waiting for the next byte; the x of "truex" then
  // fails in betweenTokens.
  if (++literalAt_ < literal_.size()) return;
  lex_ = lexing::between;
  endValue();
}

bool jsonLoginReader::numberByte(unsigned char c) {
  const bool digit = isDigit(static_cast<char>(c));
  const bool exponent = c == 'e' || c == 'E';
  switch (number_) {
    case numberAt::minus:
      if (!digit) break;
      number_ = c == '0' ? numberAt::zero : numberAt::integer;
      return true;
    case numberAt::zero:
    case numberAt::integer:
      if (digit && number_ == numberAt::integer) return true;
      if (c == '.') {
        number_ = numberAt::dot;
        return true;
      }
      if (exponent) {
        number_ = numberAt::exponent;
        return true;
      }
      return false;
    case numberAt::dot:
      if (!digit) break;
      number_ = numberAt::fraction;
      return true;
    case numberAt::fraction:
      if (digit) return true;
      if (exponent) {
        number_ = numberAt::exponent;
        return true;
      }
      return false;
    case numberAt::exponent:
      if (c == '+' || c == '-') {
        number_ = numberAt::exponentSign;
        return true;
      }
      if (!digit) break;
      number_ = numberAt::exponentDigits;
      return true;
    case numberAt::exponentSign:
      if (!digit) break;
      number_ = numberAt::exponentDigits;
      return true;
    case numberAt::exponentDigits:
      return digit;
  }
  // A sign, point or exponent with no digit after it.
  failed_ = true;
  // Counts the byte as consumed, so step does not go on to end a value that has failed.
  return true;
}

void jsonLoginReader::append(char c) {
  if (!keepString_) return;
  // A key longer than the login's own can match neither of them: one byte more is enough to tell.
  if (stringIsKey_ && kept_.size() > loginKeyBytes) return;
  kept_.push_back(c);
}

// Encodes as UTF-8 by size: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void jsonLoginReader::appendCodePoint(std::uint32_t cp) {
  if (cp < 0x80) {
    append(static_cast<char>(cp));
  } else if (cp < 0x800) {
    append(static_cast<char>(0xC0 | (cp >> 6)));
    append(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    append(static_cast<char>(0xE0 | (cp >> 12)));
    append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    append(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    append(static_cast<char>(0xF0 | (cp >> 18)));
    append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    append(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A high surrogate not followed by a low one stands for nothing: it decodes as U+FFFD.
void jsonLoginReader::flushUnpairedHigh() {
  // Zero can mean "none waiting" because a high surrogate is at least 0xD800.
  if (pendingHigh_ == 0) return;
  pendingHigh_ = 0;
  appendCodePoint(replacementCharacter);
}

void jsonLoginReader::stringByte(unsigned char c) {
  if (escape_ > 0) {
    escapeByte(c);
    return;
  }
  if (utf8Left_ > 0) {
    // The lead byte sets the range for the second byte, which may be narrower; later bytes use the
    // full 0x80 to 0xBF set below. A closing quote inside a sequence falls outside it and fails.
    if (c < utf8Low_ || c > utf8High_) {
      failed_ = true;
      return;
    }
    utf8Low_ = 0x80;
    utf8High_ = 0xBF;
    --utf8Left_;
    append(static_cast<char>(c));
    return;
  }
  // Comes before the flush: the escape now opening may be the low half that a waiting high
  // surrogate needs. Any other byte settles that it is unpaired.
  if (c == '\\') {
    escape_ = 1;
    return;
  }
  flushUnpairedHigh();
  if (c == '"') {
    endString();
    return;
  }
  if (c < 0x20) {
    failed_ = true;
    return;
  }
  if (c >= 0x80) {
    // Well-formed UTF-8 only: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
    const utf8Lead lead = utf8LeadOf(c);
    if (lead.length == 0) {
      failed_ = true;
      return;
    }
    utf8Left_ = static_cast<int>(lead.length) - 1;
    utf8Low_ = lead.secondLow;
    utf8High_ = lead.secondHigh;
  }
  append(static_cast<char>(c));
}

void jsonLoginReader::escapeByte(unsigned char c) {
  if (escape_ == 1) {
    if (c == 'u') {
      escape_ = 2;
      hex_ = 0;
      return;
    }
    escape_ = 0;
    flushUnpairedHigh();
    switch (c) {
      case '"':
        append('"');
        return;
      case '\\':
        append('\\');
        return;
      case '/':
        append('/');
        return;
      case 'b':
        append('\b');
        return;
      case 'f':
        append('\f');
        return;
      case 'n':
        append('\n');
        return;
      case 'r':
        append('\r');
        return;
      case 't':
        append('\t');
        return;
      default:
        failed_ = true;
        return;
    }
  }
  const int digit = hexValue(static_cast<char>(c));
  if (digit < 0) {
    failed_ = true;
    return;
  }
  hex_ = hex_ * 16 + static_cast<std::uint32_t>(digit);
  // Counts 2 to 6 over the four hex digits; the code point is complete only at 6.
  if (++escape_ < 6) return;
  escape_ = 0;
  const std::uint32_t cp = hex_;
  if (pendingHigh_ != 0 && cp >= 0xDC00 && cp <= 0xDFFF) {
    appendCodePoint(0x10000 + ((pendingHigh_ - 0xD800) << 10) + (cp - 0xDC00));
    pendingHigh_ = 0;
    return;
  }
  flushUnpairedHigh();
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    pendingHigh_ = cp;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    appendCodePoint(replacementCharacter);
  } else {
    appendCodePoint(cp);
  }
}

void jsonLoginReader::endString() {
  lex_ = lexing::between;
  if (stringIsKey_) {
    member_ = field::none;
    if (keepString_ && kept_.size() == loginKeyBytes) {
      if (kept_ == "username") {
        member_ = field::username;
      } else if (kept_ == "password") {
        member_ = field::password;
      } else if (equalsFold(kept_, "username")) {
        member_ = field::username;
      } else if (equalsFold(kept_, "password")) {
        member_ = field::password;
      }
    }
    expect_ = expect::colon;
    return;
  }
  // Assigning replaces an earlier value, so a repeated key keeps its last string. A string that is
  // not kept leaves both fields alone.
  if (keepString_) (member_ == field::username ? fields_.username : fields_.password) = std::move(kept_);
  // A moved-from string has no specified content, so kept_ is made empty again.
  kept_ = std::string();
  endValue();
}

loginFields readJSONLogin(std::string_view body) {
  jsonLoginReader reader;
  reader.feed(body);
  return reader.finish();
}

}  // namespace linkgauge::auth
