#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/parse_outcome.hpp"
#include "flags/quote.hpp"

namespace linkgauge::flags {

// message is the error line without a line feed, empty unless kind is failed. The caller writes
// message + "\n" + summary() (failed, exit 2) or summary() (help, exit 0) to standard error.
struct parseResult {
  parseOutcome kind;
  std::string message;
};

// Integer text as options take it: sign, 0x/0o/0b prefixes, leading-0 octal, '_' between digits.
enum class integerStatus { ok, parseError, outOfRange };
struct integerValue {
  integerStatus status;
  std::int64_t value;  // 0 unless status is ok
};

// Returns the signed 64-bit value of text, or why it has none. Never reads past text.
integerValue parseInteger(std::string_view text);

// A named set of options written -name value, -name=value or with two dashes. Writes no output.
class flagSet {
 public:
  explicit flagSet(std::string name);

  // Registers a string option and stores defaultValue in target at once. target must outlive the set.
  // name must be non-empty, must not begin with '-' and must hold no '='. Defining a name again replaces it.
  void stringVar(std::string& target, std::string name, std::string defaultValue, std::string usage);

  // As stringVar, for a signed 64-bit option whose value parseInteger reads.
  void intVar(std::int64_t& target, std::string name, std::int64_t defaultValue, std::string usage);

  // Reads options from args (the program name left out) until the first non-option or "--"; what
  // follows is left alone. Targets hold their defaults until set; on help or failed, options read
  // before the stop keep their new values and the offending one leaves its target as it was.
  parseResult parse(std::span<const std::string_view> args);

  // Returns the whole usage text, options in byte order of their names, every line ending in '\n'.
  std::string summary() const;

  // Every value the last parse gave the option `name`, in order, as views into the args it was given: so that
  // a caller can overwrite a secret where it came from. Empty for an option never given or not defined.
  std::span<const std::string_view> valuesGiven(std::string_view name) const;

 private:
  struct option {
    std::variant<std::string*, std::int64_t*> target;
    std::string defaultNote;  // "" when the default is the zero value and gets no note
    std::string usage;
    std::vector<std::string_view> given;
  };

  std::string name_;
  std::map<std::string, option, std::less<>> options_;
};

}  // namespace linkgauge::flags
