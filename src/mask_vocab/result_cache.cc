// The dynamic mask result cache. Entry: result_cache.h.
#include "mask_vocab/result_cache.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::mask_vocab {

namespace {

constexpr std::uint64_t kHashK = 0x517cc1b727220a95ull;
constexpr std::uint64_t kMaxSlots = 4096;
constexpr std::uint64_t kMinSlots = 64;
constexpr std::size_t kValueIndexSize = 64;

std::uint64_t step(std::uint64_t h, std::uint64_t v) { return (std::rotl(h, 5) ^ v) * kHashK; }

std::uint32_t all_word(std::span<const std::uint32_t> all_words, std::size_t i) {
  return i < all_words.size() ? all_words[i] : 0u;
}

template <class Pairs>
bool pairs_equal(const Pairs& pairs, std::span<const std::uint32_t> mask, std::span<const std::uint32_t> all_words,
                 bool relative_to_all) {
  std::size_t p = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    std::uint32_t want = relative_to_all ? all_word(all_words, i) : 0u;
    if (p < pairs.size() && pairs[p].first == i) want = pairs[p++].second;
    if (mask[i] != want) return false;
  }
  return p == pairs.size();
}

}  // namespace

std::uint64_t dynamic_mask_words_hash(std::span<const std::uint32_t> mask) {
  std::uint64_t lanes[8] = {};
  const std::size_t blocks = mask.size() / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint32_t* w = mask.data() + b * 16;
    for (int j = 0; j < 8; ++j) lanes[j] = step(lanes[j], std::uint64_t{w[2 * j]} | (std::uint64_t{w[2 * j + 1]} << 32));
  }
  std::uint64_t h = static_cast<std::uint64_t>(mask.size()) * kHashK;
  for (std::uint64_t lane : lanes) h = step(h, lane);
  for (std::size_t i = blocks * 16; i < mask.size(); ++i) h = step(h, mask[i]);
  return h;
}

DynamicMaskCachePayload dynamic_mask_cache_payload(std::span<const std::uint32_t> mask,
                                                   std::span<const std::uint32_t> all_words) {
  DynamicMaskCachePayload out;
  if (dynamic_mask_cache_dense_only()) {
    out.form = DynamicMaskCachePayload::Dense{std::vector<std::uint32_t>(mask.begin(), mask.end())};
    return out;
  }
  std::size_t nonzero = 0, differing = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    nonzero += mask[i] != 0 ? 1 : 0;
    differing += mask[i] != all_word(all_words, i) ? 1 : 0;
  }
  const std::size_t bytes = 4 * mask.size();
  if (8 * nonzero < bytes && nonzero <= differing) {
    DynamicMaskCachePayload::SparseZero z;
    z.pairs.reserve(nonzero);
    for (std::size_t i = 0; i < mask.size(); ++i)
      if (mask[i] != 0) z.pairs.emplace_back(static_cast<std::uint32_t>(i), mask[i]);
    out.form = std::move(z);
  } else if (8 * differing < bytes) {
    DynamicMaskCachePayload::SparseAllOriginal d;
    d.pairs.reserve(differing);
    for (std::size_t i = 0; i < mask.size(); ++i)
      if (mask[i] != all_word(all_words, i)) d.pairs.emplace_back(static_cast<std::uint32_t>(i), mask[i]);
    out.form = std::move(d);
  } else {
    out.form = DynamicMaskCachePayload::Dense{std::vector<std::uint32_t>(mask.begin(), mask.end())};
  }
  return out;
}

bool payload_equals(const DynamicMaskCachePayload& payload, std::span<const std::uint32_t> mask,
                    std::span<const std::uint32_t> all_words) {
  if (const auto* d = std::get_if<DynamicMaskCachePayload::Dense>(&payload.form))
    return std::equal(d->words.begin(), d->words.end(), mask.begin(), mask.end());
  if (const auto* z = std::get_if<DynamicMaskCachePayload::SparseZero>(&payload.form))
    return pairs_equal(z->pairs, mask, all_words, false);
  if (const auto* a = std::get_if<DynamicMaskCachePayload::SparseAllOriginal>(&payload.form))
    return pairs_equal(a->pairs, mask, all_words, true);
  return false;
}

SharedPayload MaskValueIndex::get(std::uint64_t hash, std::span<const std::uint32_t> mask,
                                  std::span<const std::uint32_t> all_words) const {
  for (std::size_t i = items_.size(); i-- > 0;) {
    const Item& it = items_[i];
    if (it.hash != hash || it.word_count != mask.size()) continue;
    SharedPayload p = it.payload.lock();
    if (p && payload_equals(*p, mask, all_words)) return p;
  }
  return nullptr;
}

void MaskValueIndex::insert(std::uint64_t hash, std::uint64_t word_count, const SharedPayload& payload) {
  Item item{payload, hash, word_count};
  if (items_.size() < kValueIndexSize) {
    items_.push_back(std::move(item));
    return;
  }
  items_[cursor_] = std::move(item);
  cursor_ = (cursor_ + 1) % kValueIndexSize;
}

std::uint64_t dynamic_mask_cache_budget_mib_rule(const char* raw) {
  constexpr std::uint64_t kDefault = 32;
  if (raw == nullptr) return kDefault;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return kDefault;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return kDefault;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v >= 1 && v <= 64 ? v : kDefault;
}

std::uint64_t dynamic_mask_cache_budget_mib() {
  return KESTRUM_ENV_ONCE(
      dynamic_mask_cache_budget_mib_rule(std::getenv("KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB")));
}

bool dynamic_mask_cache_dense_only() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY"));
}

std::uint64_t dynamic_mask_state_key_bytes(const DynamicMaskStateKey& key) {
  std::uint64_t n = sizeof(DynamicMaskStateKey) + key.size() * sizeof(DynamicMaskStateEntry);
  for (const DynamicMaskStateEntry& e : key)
    for (const DynamicMaskStatePath& p : e.paths) {
      n += sizeof(DynamicMaskStatePath) + 4 * p.parser_states.size();
      for (const auto& [k, ts] : p.disallowed) n += sizeof(std::pair<std::uint32_t, std::vector<std::uint32_t>>) + 4 * ts.size();
    }
  return n;
}

// ---------------------------------------------------------------------------
// DynamicMaskCache.

std::uint64_t DynamicMaskCache::slot_limit(std::size_t word_count) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t bytes = word_count == 0 ? 1 : 4 * static_cast<std::uint64_t>(word_count);
  return slot_limit_locked(std::max(dynamic_mask_cache_budget_mib() * 1048576 / bytes, kMinSlots));
}

std::uint64_t DynamicMaskCache::slot_limit_locked(std::uint64_t unlocked_limit) const {
  std::uint64_t limit = unlocked_limit;
  if (entry_cap_) limit = std::min(limit, *entry_cap_);
  return std::min(limit, kMaxSlots);
}

void DynamicMaskCache::evict_slot(std::uint64_t index) {
  std::optional<Entry>& slot = entries_[index];
  if (!slot) return;
  auto it = by_hash_.find(slot->hash);
  if (it != by_hash_.end()) {
    SlotList& list = it->second;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == index) {
        list[i] = list.back();
        list.pop_back();
        break;
      }
    if (list.empty()) by_hash_.erase(it);
  }
  key_bytes_ -= slot->key_bytes;
  slot.reset();
}

SharedPayload DynamicMaskCache::payload_for(std::uint64_t mask_hash, std::span<const std::uint32_t> mask,
                                            std::span<const std::uint32_t> all_words) {
  if (SharedPayload p = values_.get(mask_hash, mask, all_words)) return p;
  auto p = std::make_shared<const DynamicMaskCachePayload>(dynamic_mask_cache_payload(mask, all_words));
  values_.insert(mask_hash, mask.size(), p);
  return p;
}

void DynamicMaskCache::cache_mask(DynamicMaskStateKey state, std::uint64_t hash, std::span<const std::uint32_t> mask,
                                  bool cheap, std::span<const std::uint32_t> all_words) {
  const std::uint64_t bytes = mask.empty() ? 1 : 4 * static_cast<std::uint64_t>(mask.size());
  const std::uint64_t unlocked = std::max(dynamic_mask_cache_budget_mib() * 1048576 / bytes, kMinSlots);
  const std::uint64_t budget_bytes = dynamic_mask_cache_budget_mib() * 1048576;
  const std::uint64_t mask_hash = dynamic_mask_words_hash(mask);
  const std::uint64_t new_key_bytes = dynamic_mask_state_key_bytes(state);
  // A key that alone exceeds the budget is not kept (it would evict
  // everything and still not fit).
  if (new_key_bytes > budget_bytes) return;

  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t limit = slot_limit_locked(unlocked);
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) {
    for (std::uint64_t index : it->second) {
      if (index >= entries_.size() || !entries_[index]) continue;
      Entry& e = *entries_[index];
      if (!(e.state == state)) continue;
      if (!e.mask) e.mask = payload_for(mask_hash, mask, all_words);
      return;  // the first kept mask of a state stays
    }
  }
  SharedPayload payload = values_.get(mask_hash, mask, all_words);
  if (!payload) {
    bool probation = false;
    if (cheap && !mask.empty()) {
      std::size_t nonzero = 0, differing = 0;
      for (std::size_t i = 0; i < mask.size() && (nonzero <= 32 || differing <= 32); ++i) {
        nonzero += mask[i] != 0 ? 1 : 0;
        differing += mask[i] != all_word(all_words, i) ? 1 : 0;
      }
      probation = nonzero > 32 && differing > 32;
    }
    if (!probation) {
      payload = std::make_shared<const DynamicMaskCachePayload>(dynamic_mask_cache_payload(mask, all_words));
      values_.insert(mask_hash, mask.size(), payload);
    }
  }
  Entry entry{hash, std::move(state), std::move(payload), new_key_bytes};
  std::uint64_t index;
  if (entries_.size() < limit) {
    index = entries_.size();
    entries_.emplace_back(std::move(entry));
  } else {
    index = next_slot_ % limit;
    next_slot_ = index + 1 == limit ? 0 : index + 1;
    evict_slot(index);
    entries_[index].emplace(std::move(entry));
  }
  key_bytes_ += new_key_bytes;
  by_hash_[hash].push_back(index);
  if (entries_.size() == limit && next_slot_ >= limit) next_slot_ = 0;
  // Keys are charged against the same budget as masks: empty slots round
  // robin (never the one just filled) until the keys fit.
  const std::uint64_t span = std::min<std::uint64_t>(limit, entries_.size());
  for (std::uint64_t tries = 0; key_bytes_ > budget_bytes && tries < span; ++tries) {
    const std::uint64_t victim = next_slot_ % span;
    next_slot_ = victim + 1 == span ? 0 : victim + 1;
    if (victim != index) evict_slot(victim);
  }
}

const DynamicMaskCache::Entry* DynamicMaskCache::find(std::uint64_t hash, Predicate matches) const {
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return nullptr;
  const SlotList& list = it->second;
  for (std::size_t i = list.size(); i-- > 0;) {
    const std::uint64_t index = list[i];
    if (index >= entries_.size() || !entries_[index]) continue;
    if (matches(entries_[index]->state)) return &*entries_[index];
  }
  return nullptr;
}

bool DynamicMaskCache::copy_cached_mask_with_predicate(std::uint64_t hash, Predicate matches,
                                                       std::span<std::uint32_t> out,
                                                       std::span<const std::uint32_t> all_words) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Entry* e = find(hash, matches);
  if (e == nullptr || !e->mask) return false;
  const DynamicMaskCachePayload& p = *e->mask;
  auto write_pairs = [&](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    for (const auto& [i, w] : pairs) {
      if (i >= out.size()) return false;
      out[i] = w;
    }
    return true;
  };
  if (const auto* z = std::get_if<DynamicMaskCachePayload::SparseZero>(&p.form)) {
    std::fill(out.begin(), out.end(), 0u);
    return write_pairs(z->pairs);
  }
  if (const auto* a = std::get_if<DynamicMaskCachePayload::SparseAllOriginal>(&p.form)) {
    const std::size_t n = std::min(out.size(), all_words.size());
    std::copy(all_words.begin(), all_words.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0u);
    return write_pairs(a->pairs);
  }
  if (const auto* d = std::get_if<DynamicMaskCachePayload::Dense>(&p.form)) {
    if (d->words.size() != out.size()) return false;
    std::copy(d->words.begin(), d->words.end(), out.begin());
    return true;
  }
  return false;  // Probation
}

bool DynamicMaskCache::has_cached_mask_with_predicate(std::uint64_t hash, Predicate matches) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return false;
  const SlotList& list = it->second;
  for (std::size_t i = list.size(); i-- > 0;) {
    const std::uint64_t index = list[i];
    if (index >= entries_.size() || !entries_[index]) continue;
    const Entry& e = *entries_[index];
    if (!e.mask || std::holds_alternative<DynamicMaskCachePayload::Probation>(e.mask->form)) continue;
    if (matches(e.state)) return true;
  }
  return false;
}

void DynamicMaskCache::set_entry_cap(std::uint64_t cap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!entries_.empty()) fail_internal_invariant("assertion failed: cache.entries.is_empty()");
  entry_cap_ = cap == 0 ? 1 : std::min(cap, kMaxSlots);
}

std::size_t DynamicMaskCache::slot_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}
std::size_t DynamicMaskCache::occupied_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.has_value(); }));
}
std::size_t DynamicMaskCache::listed_hash_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_hash_.size();
}
std::optional<std::uint64_t> DynamicMaskCache::entry_cap() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entry_cap_;
}
std::uint64_t DynamicMaskCache::key_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_bytes_;
}
std::uint64_t DynamicMaskCache::next_slot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_slot_;
}

}  // namespace kestrum::mask_vocab
