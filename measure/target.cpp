#include "measure/target.hpp"

#include <curl/curl.h>

#include <memory>

namespace linkgauge::measure {

namespace {

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

// A URL part as curl reads it; "" when it is absent.
std::string part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string s(text);
  curl_free(text);
  return s;
}

result<std::string> withPath(CURLU* u, const std::string& path) {
  if (curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return error{"cannot form a URL for " + path};
  std::string full = part(u, CURLUPART_URL);
  if (full.empty()) return error{"cannot form a URL for " + path};
  return full;
}

}  // namespace

result<serviceTarget> parseTarget(std::string_view url) {
  const std::string given(url);
  const std::string bad = "not a usable service URL: \"" + given + "\"";
  urlHandle u(curl_url());
  if (!u) return error{"out of memory"};
  // The service speaks plain HTTP, so an address written without a scheme means http (libcurl would pick https).
  const std::string withScheme = given.find("://") == std::string::npos ? "http://" + given : given;
  if (given.empty() || curl_url_set(u.get(), CURLUPART_URL, withScheme.c_str(), 0) != CURLUE_OK) {
    return error{bad};
  }
  const std::string scheme = part(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return error{bad + " (only http and https are spoken)"};
  if (!part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty()) {
    return error{"the URL must hold no user or password: use --user and --password-file"};
  }
  if (!part(u.get(), CURLUPART_QUERY).empty() || !part(u.get(), CURLUPART_FRAGMENT).empty()) {
    return error{bad + " (no query or fragment: give the service's address only)"};
  }
  std::string prefix = part(u.get(), CURLUPART_PATH);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  serviceTarget t;
  struct route {
    std::string* into;
    const char* path;
  };
  const route routes[] = {{&t.base, "/"},
                          {&t.login, "/api/login"},
                          {&t.logout, "/api/logout"},
                          {&t.status, "/api/status"},
                          {&t.download, "/download"},
                          {&t.upload, "/upload"}};
  for (const auto& r : routes) {
    auto full = withPath(u.get(), prefix + r.path);
    if (!full.ok()) return error{full.why()};
    *r.into = std::move(full.value());
  }
  t.plainHTTP = scheme == "http";
  t.host = part(u.get(), CURLUPART_HOST);
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.hostHeader = part(u.get(), CURLUPART_HOST);
  t.port = part(u.get(), CURLUPART_PORT);
  if (t.port.empty()) {
    t.port = scheme == "http" ? "80" : "443";
  } else {
    t.hostHeader += ":" + t.port;
  }
  t.downloadPath = prefix + "/download";
  return t;
}

}  // namespace linkgauge::measure
