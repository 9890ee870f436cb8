#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "measure/selectors.hpp"

namespace linkgauge::measure {

// The service's address and the full URL of each route under it. A base URL with a path (a service behind
// a proxy at /linkgauge/) keeps the path in front of every route.
struct serviceTarget {
  std::string base;  // normalised, ends in '/': what messages name
  std::string login;
  std::string logout;
  std::string status;
  std::string download;
  std::string upload;
  // For our own plain-HTTP download streams: set only for http URLs.
  bool plainHTTP = false;
  std::string host;        // as getaddrinfo takes it (no brackets around an IPv6 address)
  std::string port;        // decimal, the scheme's default when the URL has none
  std::string hostHeader;  // the Host header value
  std::string downloadPath;
  // What every socket to the service is bound to (device, source address, mark); nothing by default.
  socketBinding binding;
};

// Reads the URL the user gave: http or https (http when no scheme is written), no user or password in it,
// no query or fragment. The error text says what is wrong with it.
result<serviceTarget> parseTarget(std::string_view url);

}  // namespace linkgauge::measure
