#include "state/sessions.hpp"

#include <algorithm>

namespace linkgauge::state {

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
