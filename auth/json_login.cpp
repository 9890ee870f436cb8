#include "auth/json_login.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "http/header.hpp"

namespace linkgauge::auth {
namespace {

enum class field { none, username, password };

field fieldFor(std::string_view key) {
  if (key == "username") return field::username;
  if (key == "password") return field::password;
  if (http::equalsFold(key, "username")) return field::username;
  if (http::equalsFold(key, "password")) return field::password;
  return field::none;
}

// Collects the two fields from the members of the top-level object only; values nested deeper are skipped.
class loginReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  loginFields fields;

  bool null() override { return member(); }
  bool boolean(bool) override { return member(); }
  bool number_integer(number_integer_t) override { return member(); }
  bool number_unsigned(number_unsigned_t) override { return member(); }
  bool number_float(number_float_t, const string_t&) override { return member(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && topIsObject_ && current_ != field::none) {
      (current_ == field::username ? fields.username : fields.password) = s;
    }
    return member();
  }
  bool binary(binary_t&) override { return member(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) current_ = fieldFor(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool member() {
    if (depth_ == 1) current_ = field::none;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) topIsObject_ = object;
    if (depth_ == 1) current_ = field::none;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  field current_ = field::none;
};

}  // namespace

loginFields readJSONLogin(std::string_view body) {
  loginReader reader;
  // strict = false: the first value is read and whatever follows it is left alone.
  bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                      false);
  if (!ok) return {};
  return reader.fields;
}

}  // namespace linkgauge::auth
