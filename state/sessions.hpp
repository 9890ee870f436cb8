#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "state/clock.hpp"

namespace linkgauge::state {

// Session lifetime, fixed at login and never extended by use.
constexpr std::chrono::seconds sessionLifetime{12 * 60 * 60};
// Below twice this many sessions the table is not swept.
constexpr std::size_t minSessionsBeforeSweep = 64;

// The open sessions, token to expiry. Each call holds the lock it was given (appState's one lock) for its one
// lookup, insertion or removal and no longer; callers never take it themselves.
class sessionTable {
 public:
  explicit sessionTable(std::mutex& mu) : mu_(mu) {}
  sessionTable(const sessionTable&) = delete;
  sessionTable& operator=(const sessionTable&) = delete;

  // Stores `token` with its expiry, now + sessionLifetime; a token already there takes the new expiry.
  void create(std::string token, monotonicClock::time_point now);
  // Whether `token` names a session that has not expired by `now` (at its expiry it still lives). An expired
  // entry is removed on the way.
  bool live(std::string_view token, monotonicClock::time_point now);
  // Forgets `token`, whether it is live, expired or unknown.
  void end(std::string_view token);
  std::size_t size() const;

 private:
  // Tokens are random and only logins add entries, so a client cannot crowd a bucket: the token's first and last
  // words, mixed, spread them as well as a hash of every byte would. Short keys take the full hash.
  struct tokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };

  // Drops the expired entries once the table has doubled since the last pass. Called with mu_ held.
  void sweep(monotonicClock::time_point now);

  std::mutex& mu_;
  std::unordered_map<std::string, monotonicClock::time_point, tokenHash, std::equal_to<>> entries_;
  std::size_t sizeAfterSweep_ = 0;
};

}  // namespace linkgauge::state
