/*
 * Handles the service's session over HTTP: login posts the credentials and returns a Cookie header
 * value, which the status and logout requests send back. Login and logout run their transfer to
 * its end in the caller's loop. A status request is split in two, so the caller can run and time
 * it: prepareStatusRequest comes before the transfer and statusRoundTrip judges it afterwards. A
 * reply counts only if the transfer, the HTTP status and, for login and status, a JSON flag are
 * all right.
 */
#include "measure/session.hpp"

#include <nlohmann/json.hpp>

#include "jsonout/document.hpp"

namespace linkgauge::measure {

namespace {

constexpr std::string_view cookieName = "lkg_session";

// RFC 6265 section 4.1.1: US-ASCII characters excluding controls, whitespace, DQUOTE, comma, semicolon and
// backslash.
bool isCookieOctet(unsigned char c) {
  // The gaps between the ranges are the excluded printable characters: 0x22 is the double quote,
  // 0x2C the comma, 0x3B the semicolon and 0x5C the backslash.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

// Whether `body` is a JSON object whose `key` is true.
bool holdsTrue(const std::string& body, const char* key) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so counts as false.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  const auto it = doc.find(key);
  // The type is checked first because get would throw on another type; a 1 or "true" does not
  // count.
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The order picks the most telling cause: without a finished transfer there is no status to speak
// of, and 401 gets its own text before the general comparison. The last line is reached only when
// the status is the wanted one.
std::string transferFailure(const std::string& url, const easyHandle& h, CURLcode code, long wanted) {
  if (code != CURLE_OK) return url + ": " + h.errorText(code);
  const long status = h.responseCode();
  if (status == 401) return url + ": the service answered 401 unauthorized (the session is not valid)";
  if (status != wanted) return url + ": the service answered HTTP status " + std::to_string(status);
  return url + ": unexpected reply";
}

// The first usable session cookie wins. Other cookies and ones with an empty value are passed
// over, so a cleared cookie may stand before the new one.
result<std::optional<std::string>> sessionCookie(std::span<const std::string> setCookies) {
  for (const auto& line : setCookies) {
    std::string_view pair(line);
    // Drops the attributes: "lkg_session=abc; Path=/" becomes "lkg_session=abc". Without a
    // semicolon find gives npos and the whole line stays.
    pair = pair.substr(0, pair.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != cookieName) continue;
    std::string_view value = pair.substr(eq + 1);
    if (value.empty()) continue;  // a cleared cookie
    std::string_view inner = value;
    // Quotes around the whole value are allowed, so only what is between them is checked; the
    // returned pair keeps them.
    if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') inner = inner.substr(1, inner.size() - 2);
    for (const char c : inner) {
      if (!isCookieOctet(static_cast<unsigned char>(c))) return error{"the service set an invalid session cookie"};
    }
    return std::optional<std::string>(std::string(pair));
  }
  return std::optional<std::string>();
}

result<std::string> login(multiLoop& loop, const serviceTarget& target, std::string_view user,
                          std::string_view password) {
  easyHandle h;
  if (!h.valid()) return error{"cannot set up a libcurl handle"};
  jsonout::document request;
  request.set("username", user).set("password", password);
  const std::string body = jsonout::render(request);
  h.aim(target, target.login);
  // libcurl keeps this pointer without copying the text, so body must live until runOne has
  // returned.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  h.setHeaders({"Content-Type: application/json"});
  h.keepBody();
  h.watchCookies();
  const CURLcode code = loop.runOne(h);
  const std::string failed = "login at " + target.login + " failed: ";
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
    return error{"cannot reach the service at " + target.login + ": " + h.errorText(code)};
  }
  if (code != CURLE_OK) return error{failed + h.errorText(code)};
  const long status = h.responseCode();
  if (status == 401) return error{failed + "unauthorized (wrong user name or password)"};
  if (status != 200) return error{failed + "the service answered HTTP status " + std::to_string(status)};
  auto cookie = sessionCookie(h.setCookies());
  if (!cookie.ok()) return error{failed + cookie.why()};
  // A 200 alone is not enough, since another web server could send one; both the cookie and "ok":
  // true are needed.
  if (!cookie.value() || !holdsTrue(h.body(), "ok")) return error{failed + "the reply is not a linkgauge login reply"};
  return *cookie.value();
}

result<bool> logout(multiLoop& loop, const serviceTarget& target, const std::string& cookie) {
  easyHandle h;
  if (!h.valid()) return error{"cannot set up a libcurl handle"};
  h.aim(target, target.logout);
  // Setting the post fields is what turns this request into a POST.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h.get(), CURLOPT_COOKIE, cookie.c_str());
  h.keepBody();
  const CURLcode code = loop.runOne(h);
  if (code != CURLE_OK || h.responseCode() != 200) return error{"logout: " + transferFailure(target.logout, h, code)};
  return true;
}

// The caller adds the handle to a loop itself. The body is kept because statusRoundTrip looks into
// it; libcurl copies the cookie string.
void prepareStatusRequest(easyHandle& h, const serviceTarget& target, const std::string& cookie) {
  h.aim(target, target.status);
  curl_easy_setopt(h.get(), CURLOPT_COOKIE, cookie.c_str());
  h.keepBody();
}

result<double> statusRoundTrip(const easyHandle& h, CURLcode code, const serviceTarget& target) {
  // A failed request yields an error and never a time, so it cannot slip into the latency samples.
  if (code != CURLE_OK || h.responseCode() != 200) return error{transferFailure(target.status, h, code)};
  if (!holdsTrue(h.body(), "running")) return error{target.status + ": the reply is not a linkgauge status"};
  return h.totalTimeUs();
}

}  // namespace linkgauge::measure
