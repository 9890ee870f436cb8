#pragma once

#include <memory>
#include <mutex>

#include "jsonout/document.hpp"

namespace linkgauge::state {

// A stored result record: built whole, never changed, shared by its slot and every reply being written from it.
using resultRecord = std::shared_ptr<const jsonout::document>;

// One last-result slot. Each call holds the lock it was given (appState's one lock) for the one swap or copy of
// the pointer and no longer: a record never changes, so it is encoded after the lock is released.
class resultSlot {
 public:
  resultSlot(std::mutex& mu, resultRecord first) : mu_(mu), rec_(std::move(first)) {}
  resultSlot(const resultSlot&) = delete;
  resultSlot& operator=(const resultSlot&) = delete;

  // Puts `rec` in the slot. The record it replaces lives on while a reply still holds it.
  void store(resultRecord rec);
  // The record in the slot now.
  resultRecord load() const;

 private:
  std::mutex& mu_;
  resultRecord rec_;
};

}  // namespace linkgauge::state
