#include "vocab/vocab_compiler_cache.h"

namespace kestrum {

std::shared_ptr<const void> VocabCompilerCache::get_raw(
    std::type_index type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) return nullptr;
  auto it = slots_.find(type);
  if (it == slots_.end()) return nullptr;
  if (it->second.type != type) return nullptr;  // never stored under a foreign key
  return it->second.value;
}

void VocabCompilerCache::set_raw(std::type_index type,
                                 std::shared_ptr<const void> value) {
  std::shared_ptr<const void> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) {
    dropped = std::move(value);
    return;
  }
  try {
    auto [it, inserted] = slots_.try_emplace(type, Slot{type, nullptr});
    if (inserted) {
      it->second.value = std::move(value);
    } else {
      dropped = std::move(value);
    }
  } catch (...) {
    // Only allocation can fail here; the map may be in any state the
    // standard allows, so stop trusting it.
    broken_ = true;
    throw;
  }
}

std::size_t VocabCompilerCache::entry_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_ ? 0 : slots_.size();
}

bool VocabCompilerCache::is_broken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

void VocabCompilerCache::mark_broken_for_testing() {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = true;
}

}  // namespace kestrum
