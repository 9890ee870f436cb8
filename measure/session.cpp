#include "measure/session.hpp"

#include <nlohmann/json.hpp>

#include "jsonout/document.hpp"

namespace linkgauge::measure {

namespace {

constexpr std::string_view cookieName = "lkg_session";

// Whether `body` is a JSON object whose `key` is true.
bool holdsTrue(const std::string& body, const char* key) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string transferFailure(const std::string& url, const easyHandle& h, CURLcode code, long wanted) {
  if (code != CURLE_OK) return url + ": " + h.errorText(code);
  const long status = h.responseCode();
  if (status == 401) return url + ": the service answered 401 unauthorized (the session is not valid)";
  if (status != wanted) return url + ": the service answered HTTP status " + std::to_string(status);
  return url + ": unexpected reply";
}

std::optional<std::string> sessionCookie(std::span<const std::string> setCookies) {
  for (const auto& line : setCookies) {
    std::string_view pair(line);
    pair = pair.substr(0, pair.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != cookieName) continue;
    if (eq + 1 == pair.size()) continue;  // a cleared cookie
    return std::string(pair);
  }
  return std::nullopt;
}

result<std::string> login(multiLoop& loop, const serviceTarget& target, std::string_view user,
                          std::string_view password) {
  easyHandle h;
  if (!h.valid()) return error{"cannot set up a libcurl handle"};
  jsonout::document request;
  request.set("username", user).set("password", password);
  const std::string body = jsonout::render(request);
  h.aim(target, target.login);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  h.setHeaders({"Content-Type: application/json"});
  h.keepBody();
  h.watchCookies();
  const CURLcode code = loop.runOne(h);
  if (code != CURLE_OK) return error{"cannot reach the service at " + target.login + ": " + h.errorText(code)};
  const long status = h.responseCode();
  const std::string failed = "login at " + target.login + " failed: ";
  if (status == 401) return error{failed + "unauthorized (wrong user name or password)"};
  if (status != 200) return error{failed + "the service answered HTTP status " + std::to_string(status)};
  auto cookie = sessionCookie(h.setCookies());
  if (!cookie || !holdsTrue(h.body(), "ok")) return error{failed + "the reply is not a linkgauge login reply"};
  return *cookie;
}

result<bool> logout(multiLoop& loop, const serviceTarget& target, const std::string& cookie) {
  easyHandle h;
  if (!h.valid()) return error{"cannot set up a libcurl handle"};
  h.aim(target, target.logout);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h.get(), CURLOPT_COOKIE, cookie.c_str());
  h.keepBody();
  const CURLcode code = loop.runOne(h);
  if (code != CURLE_OK || h.responseCode() != 200) return error{"logout: " + transferFailure(target.logout, h, code)};
  return true;
}

void prepareStatusRequest(easyHandle& h, const serviceTarget& target, const std::string& cookie) {
  h.aim(target, target.status);
  curl_easy_setopt(h.get(), CURLOPT_COOKIE, cookie.c_str());
  h.keepBody();
}

result<double> statusRoundTrip(const easyHandle& h, CURLcode code, const serviceTarget& target) {
  if (code != CURLE_OK || h.responseCode() != 200) return error{transferFailure(target.status, h, code)};
  if (!holdsTrue(h.body(), "running")) return error{target.status + ": the reply is not a linkgauge status"};
  return h.totalTimeUs();
}

}  // namespace linkgauge::measure
