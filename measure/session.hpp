#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "measure/target.hpp"
#include "measure/transfer.hpp"

namespace linkgauge::measure {

// The Cookie header value ("lkg_session=TOKEN") from a reply's Set-Cookie values; nullopt when none sets a
// session. A value with a byte outside RFC 6265's cookie-octets (a control byte, a space, a quote, a comma, a
// semicolon or a backslash) is an error: it would go back into every later request's head.
result<std::optional<std::string>> sessionCookie(std::span<const std::string> setCookies);

// Logs in with the JSON login and returns the Cookie header value that carries the session. The error names
// the URL and the cause: the service cannot be reached, refused the credentials, or answered otherwise.
result<std::string> login(multiLoop& loop, const serviceTarget& target, std::string_view user,
                          std::string_view password);

// Ends the session; an error says why it could not.
result<bool> logout(multiLoop& loop, const serviceTarget& target, const std::string& cookie);

// Sets `h` up for a GET of /api/status in the session.
void prepareStatusRequest(easyHandle& h, const serviceTarget& target, const std::string& cookie);

// The round trip of a finished status request in microseconds, or why it failed.
result<double> statusRoundTrip(const easyHandle& h, CURLcode code, const serviceTarget& target);

// "URL: cause" for a transfer that failed in libcurl or got a status other than `wanted`.
std::string transferFailure(const std::string& url, const easyHandle& h, CURLcode code, long wanted = 200);

}  // namespace linkgauge::measure
