// The per-thread store of persisted hot-scalar caches. Entry:
// hot_scalar_cache.h.
#include "dynamic_mask/hot_scalar_cache.h"

#include <atomic>
#include <utility>

namespace kestrum::dynamic_mask {

namespace {

struct PersistEntry {
  std::weak_ptr<const tokenizer::Tokenizer> lexer;
  std::uint64_t generation = 0;
  FullWalkHotScalarCache cache;
};

// Most recently used last.
std::vector<PersistEntry>& persist_store() {
  thread_local std::vector<PersistEntry> store;
  return store;
}

bool same_owner(const std::weak_ptr<const tokenizer::Tokenizer>& a,
                const std::weak_ptr<const tokenizer::Tokenizer>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::atomic<std::uint64_t> g_persist_hits{0};

}  // namespace

std::uint64_t hot_scalar_persist_hits() { return g_persist_hits.load(std::memory_order_relaxed); }

HotScalarCacheHandle::HotScalarCacheHandle(const std::shared_ptr<const tokenizer::Tokenizer>& lexer,
                                           std::uint64_t generation, bool persist)
    : persist_(persist && lexer != nullptr) {
  if (!persist_) {
    lease_.emplace();
    return;
  }
  lexer_ = lexer;
  generation_ = generation;
  std::vector<PersistEntry>& store = persist_store();
  for (auto it = store.begin(); it != store.end(); ++it)
    if (it->generation == generation && !it->lexer.expired() && same_owner(it->lexer, lexer_)) {
      owned_.emplace(std::move(it->cache));
      store.erase(it);
      g_persist_hits.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  owned_.emplace();
}

void HotScalarCacheHandle::hand_back() {
  if (!persist_) return;
  std::vector<PersistEntry>& store = persist_store();
  std::erase_if(store, [&](const PersistEntry& e) {
    return e.lexer.expired() || (e.generation == generation_ && same_owner(e.lexer, lexer_));
  });
  if (store.size() >= kHotScalarPersistEntries) store.erase(store.begin());
  store.push_back(PersistEntry{lexer_, generation_, std::move(*owned_)});
  owned_->clear();  // the moved-from cache, made empty
}

}  // namespace kestrum::dynamic_mask
