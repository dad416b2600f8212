// VocabCompilerCache: the per-vocabulary cache of data derived from the
// vocabulary alone (tries, token orders, digests, packed token bytes, ...).
//
// Every `Vocab` constructor creates a new, empty cache; all copies of that
// vocabulary share it, so a structure derived once is found again by every
// later stage and every later compile against the same vocabulary. The cache
// is keyed by the type of the stored value: one slot per type, filled at
// most once (the first store wins) and never replaced or removed. The types
// belong to the stages that derive them; this file only holds the slots.
//
// Threads: one mutex per cache, held only for one slot lookup (with one
// reference-count increment) or one insertion. No derivation ever runs under
// it, so a slow derivation blocks nobody and may itself use the cache. Two
// threads that miss at once both derive; the first store wins and the loser
// keeps its own (equal) value. Stored values are shared immutable values.
//
// A thread that fails while holding the lock marks the cache broken; a broken
// cache never hits (lookups give nothing, stores are dropped, the entry count
// is 0) but derivations keep working, recomputed on each call.
//
// Get-or-compute, the protocol of every deriving stage:
//   if (auto hit = vocab.vocab_derived_cache_get_internal<MyFacts>()) return hit;
//   auto fresh = std::make_shared<const MyFacts>(derive(vocab));  // no lock held
//   vocab.vocab_derived_cache_set_internal<MyFacts>(fresh);
//   return fresh;
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kestrum {

class VocabCompilerCache {
 public:
  VocabCompilerCache() = default;
  VocabCompilerCache(const VocabCompilerCache&) = delete;
  VocabCompilerCache& operator=(const VocabCompilerCache&) = delete;

  // The value stored for type T, or nothing (also when the cache is broken).
  template <class T>
  std::shared_ptr<const T> get() const {
    std::shared_ptr<const void> raw = get_raw(std::type_index(typeid(T)));
    return std::static_pointer_cast<const T>(std::move(raw));
  }

  // Stores `value` in T's slot unless the slot is filled (then `value` is
  // dropped and the stored one stays). A null `value` is ignored.
  template <class T>
  void set(std::shared_ptr<const T> value) {
    if (!value) return;
    set_raw(std::type_index(typeid(T)),
            std::static_pointer_cast<const void>(std::move(value)));
  }

  // Number of filled slots; 0 when the cache is broken.
  std::size_t entry_count() const;
  bool is_broken() const;

  // Marks the cache broken as a failure under the lock would. Tests only.
  void mark_broken_for_testing();

 private:
  // A slot keeps its value's own type next to the erased pointer so that a
  // lookup can confirm the type before handing the value out.
  struct Slot {
    std::type_index type;
    std::shared_ptr<const void> value;
  };

  std::shared_ptr<const void> get_raw(std::type_index type) const;
  void set_raw(std::type_index type, std::shared_ptr<const void> value);

  mutable std::mutex mutex_;
  bool broken_ = false;                    // guarded by mutex_
  std::map<std::type_index, Slot> slots_;  // guarded by mutex_
};

// Slot type of `Vocab::relevant_bytes`: every byte value that occurs in some
// token, ascending, each once.
struct VocabRelevantBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

}  // namespace kestrum
