#pragma once

#include <string>
#include <string_view>

namespace linkgauge::auth {

struct loginFields {
  std::string username;
  std::string password;
};

// Reads the first JSON value of `body` as a login object. Nothing is taken unless that whole value is well
// formed; keys match exactly, else without regard to ASCII letter case; the last member of a key wins; a member
// that is not a string (null included) leaves its field as it was. Text after the first value is ignored.
loginFields readJSONLogin(std::string_view body);

}  // namespace linkgauge::auth
