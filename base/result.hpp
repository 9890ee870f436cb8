#pragma once

#include <string>
#include <utility>
#include <variant>

namespace linkgauge {

// The text goes to the log or the reply as it is.
struct error {
  std::string text;
};

// A value or the reason there is none; shaped like std::expected so a later switch is a rename.
template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::move(value)) {}
  result(error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& why() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, error> v_;
};

}  // namespace linkgauge
