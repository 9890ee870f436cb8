#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace linkgauge::http {

// Paths here are the raw request-target path: still percent-encoded, starting with '/', without '?' and the
// query (the caller splits the query off first and re-appends it to a redirect as it was).
//
// A path is canonical when it has no empty segment except possibly the last one ("/" and "/a/" are canonical,
// "//x" and "/a//b" are not) and no "." or ".." segment, also none spelled with escapes ("%2e", ".%2E", ...),
// which RFC 3986 section 6.2.2.2 makes equivalent to the dots.

// Returns nullopt when rawPath is canonical, else its cleaned form for a 301 Location.
// Cleaning follows remove_dot_segments (RFC 3986 section 5.2.4) and also drops empty segments: "." goes, ".."
// removes the segment before it but never climbs above the root, and the result ends in '/' when rawPath ended
// in '/', "." or ".." ("/a/b/.." -> "/a/", "/a//" -> "/a/", "/.." -> "/"). Kept segments are copied byte for
// byte, escapes included. The result is always canonical. A rawPath not starting with '/' is read as if it did.
std::optional<std::string> cleanedIfNotCanonical(std::string_view rawPath);

// Whether rawPath names route, a fixed decoded path such as "/api/login": compared segment by segment after
// decoding the escapes within each raw segment, case-sensitively, so "/api/%6Cogin" matches and "/api/login/"
// does not. A decoded '/' ("%2F") stays inside its segment and never matches a separator: "/api%2Flogin" does
// not match "/api/login". False also on a bad escape.
bool pathMatches(std::string_view rawPath, std::string_view route);

}  // namespace linkgauge::http
