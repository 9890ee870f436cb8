#include "state/result_slot.hpp"

namespace linkgauge::state {

void resultSlot::store(resultRecord rec) {
  std::lock_guard lock(mu_);
  rec_.swap(rec);  // the replaced record leaves with `rec`, after the lock is released
}

resultRecord resultSlot::load() const {
  std::lock_guard lock(mu_);
  return rec_;
}

}  // namespace linkgauge::state
