// The generic walk's hot-scalar lane: its cache store, check settings and
// counters. Entry: hot_scalar_edges.h.
#include "dynamic_mask/hot_scalar_edges.h"

#include <atomic>

#include "base/diag.h"
#include "dynamic_mask/engine_switches.h"

namespace kestrum::dynamic_mask {

namespace {
std::atomic<std::uint64_t> g_walks{0}, g_list_steps{0};
}  // namespace

HotScalarLaneCounts hot_scalar_lane_counts() {
  return {g_walks.load(std::memory_order_relaxed), g_list_steps.load(std::memory_order_relaxed)};
}

void note_hot_scalar_lane(std::uint64_t list_steps) {
  g_walks.fetch_add(1, std::memory_order_relaxed);
  if (list_steps != 0) g_list_steps.fetch_add(list_steps, std::memory_order_relaxed);
}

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
      owned_ = std::move(it->cache);
      store.erase(it);
      g_persist_hits.fetch_add(1, std::memory_order_relaxed);
      break;
    }
}

HotScalarCacheHandle::~HotScalarCacheHandle() {
  if (hot_scalar_cache_profile_enabled()) {
    const FullWalkHotScalarCache& c = get();
    DiagLine(Channel::Profile, "hot_scalar_cache")
        .kv("states", c.size())
        .kv("bytes", c.size() * 256)
        .kv("misses", c.misses)
        .kv("slow", c.slow)
        .emit();
  }
  if (!persist_) return;
  std::vector<PersistEntry>& store = persist_store();
  std::erase_if(store, [](const PersistEntry& e) { return e.lexer.expired(); });
  if (store.size() >= kHotScalarPersistEntries) store.erase(store.begin());
  store.push_back(PersistEntry{std::move(lexer_), generation_, std::move(owned_)});
}

HotScalarChecks hot_scalar_checks_for(std::uint64_t generation) {
  const PrefixProbeSettings s = prefix_probe_settings_for(generation);
  return HotScalarChecks{s.enabled, s.budget};
}

}  // namespace kestrum::dynamic_mask
