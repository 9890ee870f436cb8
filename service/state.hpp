#pragma once

#include "http/task.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/handler.hpp"
#include "jsonout/document.hpp"

namespace linkgauge::service {

// The options of `serve`; set once at start and only read afterwards, so handlers read them without the lock.
struct serverConfig {
  std::int64_t Port = 8765;
  std::string Username = "admin";
  std::string Password;  // never written to any output
  std::string Interface = "auto";
  std::string BindIP;
  std::string Mark;
};

using monotonicClock = std::chrono::steady_clock;

// The start of the service on both clocks: the wall reading for people, the monotonic one for uptime.
struct startTime {
  std::chrono::system_clock::time_point wall;
  monotonicClock::time_point monotonic;
};

// A stored result record: built whole, never changed, shared by its slot and every reply being written from it.
using resultRecord = std::shared_ptr<const jsonout::document>;

// Session lifetime, fixed at login and never extended by use.
constexpr std::chrono::seconds sessionLifetime{12 * 60 * 60};
// How long a download streams.
constexpr std::chrono::seconds downloadWindow{10};
// Most body bytes an upload counts.
constexpr std::uint64_t uploadLimitBytes = 512u * 1024 * 1024;

struct tokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The service's one state record; lives until the process ends.
struct appState {
  serverConfig cfg;
  startTime started;
  std::mutex mu;  // guards sessions, lastWAN and lastLAN; held for one lookup, insertion, removal or swap
  std::unordered_map<std::string, monotonicClock::time_point, tokenHash, std::equal_to<>> sessions;
  resultRecord lastWAN;
  resultRecord lastLAN;
  std::size_t sessionsAfterSweep = 0;  // the session table's size after its last sweep of expired entries; under mu

  // The clock and the random source the handlers use, and the download window; tests replace them.
  std::function<monotonicClock::time_point()> now = [] { return monotonicClock::now(); };
  std::function<bool(std::span<unsigned char>)> fillRandom;  // false when the source fails
  monotonicClock::duration downloadFor = downloadWindow;

  appState(serverConfig config, startTime start);

  // 48 lowercase hex characters from 24 random bytes; empty when the random source fails.
  std::string randomToken() const;
  // Whether the request carries a live session cookie; forgets an expired session it meets.
  bool authenticated(const http::request& r);
  // The handler that answers 401 "unauthorized" unless the request is authenticated, else runs `inner`.
  http::handler withAuth(http::handler inner);

  http::task<void> handleIndex(http::responseWriter& w, http::request& r);
  http::task<void> handleLoginPage(http::responseWriter& w, http::request& r);
  http::task<void> handleLogin(http::responseWriter& w, http::request& r);
  http::task<void> handleLogout(http::responseWriter& w, http::request& r);
  http::task<void> handleConfig(http::responseWriter& w, http::request& r);
  http::task<void> handleStatus(http::responseWriter& w, http::request& r);
  http::task<void> handleWANStart(http::responseWriter& w, http::request& r);
  http::task<void> handleWANStop(http::responseWriter& w, http::request& r);
  http::task<void> handleWANResult(http::responseWriter& w, http::request& r);
  http::task<void> handleLANServerStart(http::responseWriter& w, http::request& r);
  http::task<void> handleLANServerStop(http::responseWriter& w, http::request& r);
  http::task<void> handleLANClientStart(http::responseWriter& w, http::request& r);
  http::task<void> handleLANResult(http::responseWriter& w, http::request& r);
  http::task<void> handleDownload(http::responseWriter& w, http::request& r);
  http::task<void> handleUpload(http::responseWriter& w, http::request& r);
};

}  // namespace linkgauge::service
