#include "state/sessions.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace linkgauge::state {

namespace {
constexpr std::uint64_t hashMultiplier = 0x9e37'79b9'7f4a'7c15ULL;  // 2^64 over the golden ratio, odd
constexpr int hashFoldShift = 32;
}  // namespace

std::size_t sessionTable::tokenHash::operator()(std::string_view s) const {
  std::uint64_t first, last;
  if (s.size() < 2 * sizeof first) return std::hash<std::string_view>{}(s);
  std::memcpy(&first, s.data(), sizeof first);
  std::memcpy(&last, s.data() + s.size() - sizeof last, sizeof last);
  std::uint64_t h = (first ^ s.size()) * hashMultiplier;
  h = (h ^ (h >> hashFoldShift) ^ last) * hashMultiplier;
  return static_cast<std::size_t>(h ^ (h >> hashFoldShift));
}

void sessionTable::create(std::string token, monotonicClock::time_point now) {
  std::lock_guard lock(mu_);
  sweep(now);
  entries_.insert_or_assign(std::move(token), now + sessionLifetime);
}

bool sessionTable::live(std::string_view token, monotonicClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  if (now <= it->second) return true;
  entries_.erase(it);
  return false;
}

void sessionTable::end(std::string_view token) {
  std::string key(token);  // the map erases by its own key type; made before the lock is taken
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::size_t sessionTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Expired sessions that are never presented again would stay forever. Whenever the table has doubled since the
// last pass, one pass drops them: spread over the logins that doubled it, each login pays a constant share.
// Live sessions are never touched.
void sessionTable::sweep(monotonicClock::time_point now) {
  if (entries_.size() < 2 * std::max(sizeAfterSweep_, minSessionsBeforeSweep)) return;
  std::erase_if(entries_, [now](const auto& entry) { return now > entry.second; });
  sizeAfterSweep_ = entries_.size();
}

}  // namespace linkgauge::state
