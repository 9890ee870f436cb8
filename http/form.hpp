#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkgauge::http {

// Largest form body taken, in bytes. The caller reads at most maxFormBodyBytes + 1 bytes of a body; a body longer
// than this yields no fields at all (parseURLEncoded enforces that on what it is given).
constexpr std::size_t maxFormBodyBytes = 10u << 20;

// One decoded form field.
struct formField {
  std::string name;
  std::string value;
};

// Form fields in the order they were parsed. Parse the body first and the query second, so that first() prefers
// the body's value when both carry the name.
struct formValues {
  std::vector<formField> fields;

  // The value of the first field called name (letter case counts), a view into this object; nullopt for none.
  std::optional<std::string_view> first(std::string_view name) const;
};

enum class formStatus {
  complete,      // every pair was taken (empty pairs, as in "a=1&&b=2", are not counted as faults)
  pairsSkipped,  // at least one pair held a ';' or a bad escape and was left out; the others were taken
  tooLarge,      // the text was longer than maxFormBodyBytes; nothing was taken
};

// Appends the pairs of application/x-www-form-urlencoded text to out. Pairs split at '&', name and value at the
// first '=' (no '=' means an empty value); in both, '+' is a blank and %XX (two hex digits, either case) the byte.
formStatus parseURLEncoded(std::string_view text, formValues& out);

// Whether a Content-Type value names a URL-encoded form: the media type before any ';', blanks and tabs trimmed,
// compared ignoring letter case; parameters are ignored. False for an empty value.
bool isURLEncodedFormType(std::string_view contentTypeHeaderValue);

}  // namespace linkgauge::http
