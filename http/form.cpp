#include "http/form.hpp"

#include <utility>

#include "http/header.hpp"

namespace linkgauge::http {

namespace {

constexpr std::string_view urlEncodedMediaType = "application/x-www-form-urlencoded";
constexpr std::string_view mediaTypeBlanks = " \t";

// Appends the decoded form of s to out; false on a bad escape.
bool decodeFormText(std::string_view s, std::string& out) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      const int b = detail::percentEscapedByte(s, i);
      if (b < 0) return false;
      out += static_cast<char>(b);
      i += detail::percentEscapeBytes - 1;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> formValues::first(std::string_view name) const {
  for (const formField& field : fields) {
    if (field.name == name) return field.value;
  }
  return std::nullopt;
}

formStatus parseURLEncoded(std::string_view text, formValues& out) {
  if (text.size() > maxFormBodyBytes) return formStatus::tooLarge;
  formStatus status = formStatus::complete;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;

    // A ';' was once an alternative separator; a pair holding one is ambiguous, so it is left out.
    if (pair.find(';') != std::string_view::npos) {
      status = formStatus::pairsSkipped;
      continue;
    }
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    formField field;
    if (!decodeFormText(name, field.name) || !decodeFormText(value, field.value)) {
      status = formStatus::pairsSkipped;
      continue;
    }
    out.fields.push_back(std::move(field));
  }
  return status;
}

bool isURLEncodedFormType(std::string_view contentTypeHeaderValue) {
  std::string_view mediaType = contentTypeHeaderValue.substr(0, contentTypeHeaderValue.find(';'));
  const std::size_t begin = mediaType.find_first_not_of(mediaTypeBlanks);
  if (begin == std::string_view::npos) return false;
  mediaType = mediaType.substr(begin, mediaType.find_last_not_of(mediaTypeBlanks) - begin + 1);
  return equalsFold(mediaType, urlEncodedMediaType);
}

}  // namespace linkgauge::http
