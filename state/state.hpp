#pragma once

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

#include "jsonout/document.hpp"

namespace linkgauge::state {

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

// How long a download streams unless a test shortens it.
constexpr std::chrono::seconds downloadWindow{10};

struct tokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The service's one state record; lives until the process ends. Handlers in auth/, api/ and pages/ take it
// by reference.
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
};

}  // namespace linkgauge::state
