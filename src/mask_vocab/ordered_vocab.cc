// Ordered vocabulary artifacts and their caches. Entry: ordered_vocab.h.
#include "mask_vocab/ordered_vocab.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <list>

#include "base/diag.h"
#include "base/env.h"

namespace kestrum::mask_vocab {

namespace {

using Clock = std::chrono::steady_clock;

unsigned __int128 ns_since(Clock::time_point t0) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  return n < 0 ? 0 : static_cast<unsigned __int128>(n);
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

struct Settings {
  bool enabled = true;
  std::uint64_t capacity = 4;
  bool on() const { return enabled && capacity > 0; }
};

const Settings& settings() {
  return KESTRUM_ENV_ONCE([] {
    Settings s;
    const auto on = env_raw("KESTRUM_PM_ORDERED_VOCAB_CACHE");
    s.enabled = ordered_vocab_internal::cache_switch_rule(on ? on->c_str() : nullptr);
    const auto cap = env_raw("KESTRUM_PM_ORDERED_VOCAB_CACHE_CAPACITY");
    s.capacity = ordered_vocab_internal::capacity_rule(cap ? cap->c_str() : nullptr);
    return s;
  }());
}

struct CacheEntry {
  std::shared_ptr<const std::vector<std::uint32_t>> position_by_token_id;
  OrderedVocabTrieArtifacts artifacts;
  ordered_vocab_internal::ContentKey key;
};

struct ProcessCache {
  std::mutex mutex;
  std::list<CacheEntry> entries;  // front: least recently used
};

ProcessCache& process_cache() {
  static ProcessCache* cache = new ProcessCache();  // lives for the process
  return *cache;
}

bool same_content(const CacheEntry& e, TokenMapView map) {
  const OrderedVocab& ov = *e.artifacts.ordered_vocab;
  if (ov.token_ids_by_string->size() != ov.byte_strings.size()) return false;
  std::uint64_t ids = 0;
  for (const auto& list : *ov.token_ids_by_string) ids += list.size();
  if (ids != map.size()) return false;
  const std::uint64_t len = map.empty() ? 0 : std::uint64_t{map.back().first} + 1;
  if (ov.vocab_len != len || e.position_by_token_id->size() != len) return false;
  for (const auto& [id, bytes] : map) {
    if (id >= ov.vocab_len) return false;
    const std::uint32_t p = (*e.position_by_token_id)[id];
    if (p >= ov.byte_strings.size()) return false;
    const auto& s = ov.byte_strings[p];
    if (!std::equal(s.begin(), s.end(), bytes.begin(), bytes.end())) return false;
  }
  return true;
}

std::pair<std::shared_ptr<const OrderedVocab>, std::shared_ptr<const VocabPrefixTree>> build_both(
    TokenMapView map, OrderedVocabCacheProfile& profile) {
  auto t0 = Clock::now();
  auto ov = std::make_shared<const OrderedVocab>(build_ordered_vocab(map));
  profile.ordered_vocab_ns = ns_since(t0);
  t0 = Clock::now();
  auto tree = std::make_shared<const VocabPrefixTree>(build_ordered_vocab_prefix_tree(ov->byte_strings));
  profile.prefix_tree_ns = ns_since(t0);
  return {std::move(ov), std::move(tree)};
}

std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> vocab_map(const Vocab& vocab) {
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> map;
  map.reserve(vocab.size());
  for (const VocabEntry e : vocab.entries()) map.emplace_back(e.id, e.bytes);
  return map;
}

}  // namespace

namespace ordered_vocab_internal {

bool cache_switch_rule(const char* raw) {
  if (raw == nullptr) return true;
  const std::optional<std::string> v = normalize_env_value(raw);
  return !(v && (*v == "0" || *v == "false"));
}

std::uint64_t capacity_rule(const char* raw) {
  if (raw == nullptr) return 4;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 4;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 4;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return 4;
    v = v * 10 + d;
  }
  return v;
}

ContentKey content_key(TokenMapView map) {
  ContentKey k;
  std::uint64_t h = 0;
  auto mix = [&](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517CC1B727220A95ull; };
  for (const auto& [id, bytes] : map) {
    ++k.token_count;
    k.total_bytes += bytes.size();
    k.last_token_id = id;
    mix(id);
    mix(bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w = 0;
      for (int b = 7; b >= 0; --b) w = (w << 8) | bytes[i + static_cast<std::size_t>(b)];
      mix(w);
    }
    if (i + 4 <= bytes.size()) {
      mix(std::uint64_t{bytes[i]} | std::uint64_t{bytes[i + 1]} << 8 | std::uint64_t{bytes[i + 2]} << 16 |
          std::uint64_t{bytes[i + 3]} << 24);
      i += 4;
    }
    if (i + 2 <= bytes.size()) {
      mix(std::uint64_t{bytes[i]} | std::uint64_t{bytes[i + 1]} << 8);
      i += 2;
    }
    if (i < bytes.size()) mix(bytes[i]);
  }
  k.fingerprint = h;
  return k;
}

std::size_t process_cache_size() {
  ProcessCache& cache = process_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.entries.size();
}

}  // namespace ordered_vocab_internal

OrderedVocab build_ordered_vocab(TokenMapView map) {
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> pairs(map.begin(), map.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (bytes_less(a.second, b.second)) return true;
    if (bytes_less(b.second, a.second)) return false;
    return a.first < b.first;
  });
  OrderedVocab out;
  std::vector<std::vector<std::uint32_t>> ids;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    std::vector<std::uint32_t> run;
    while (j < pairs.size() && std::ranges::equal(pairs[j].second, pairs[i].second)) run.push_back(pairs[j++].first);
    run.erase(std::unique(run.begin(), run.end()), run.end());  // sorted by the tie rule
    out.byte_strings.emplace_back(pairs[i].second.begin(), pairs[i].second.end());
    ids.push_back(std::move(run));
    i = j;
  }
  std::uint32_t largest = 0;
  for (const auto& [id, bytes] : map) largest = std::max(largest, id);
  out.vocab_len = map.empty() ? 0 : std::uint64_t{largest} + 1;
  out.token_ids_by_string = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(ids));
  return out;
}

VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::vector<std::uint8_t>>& byte_strings) {
  std::vector<VocabPrefixTreeEntry> entries;
  entries.reserve(byte_strings.size());
  for (std::size_t i = 0; i < byte_strings.size(); ++i) entries.push_back(VocabPrefixTreeEntry{i, byte_strings[i]});
  return VocabPrefixTree::build_presorted(entries);
}

OrderedVocabTrieArtifacts OrderedVocabTrieArtifacts::create(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                                            std::shared_ptr<const VocabPrefixTree> prefix_tree) {
  OrderedVocabTrieArtifacts a;
  a.ordered_vocab = std::move(ordered_vocab);
  a.prefix_tree = std::move(prefix_tree);
  a.prepared_dynamic_vocab = std::make_shared<SharedOnce<std::shared_ptr<const DynamicMaskVocab>>>();
  a.prepared_dynamic_vocab_with_llg = std::make_shared<SharedOnce<std::shared_ptr<const DynamicMaskVocab>>>();
  a.llg_safe_slice_token_bytes = std::make_shared<SharedOnce<U8Set>>();
  a.llg_master_max_safe_chars = std::make_shared<SharedOnce<std::uint16_t>>();
  return a;
}

const char* ordered_vocab_cache_status_name(OrderedVocabCacheStatus s) {
  switch (s) {
    case OrderedVocabCacheStatus::Hit:
      return "hit";
    case OrderedVocabCacheStatus::Miss:
      return "miss";
    default:
      return "disabled";
  }
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts(TokenMapView map) {
  const Settings& s = settings();
  OrderedVocabCacheProfile profile;
  profile.capacity = s.capacity;
  if (!s.on()) {
    auto [ov, tree] = build_both(map, profile);
    return {OrderedVocabTrieArtifacts::create(std::move(ov), std::move(tree)), profile};
  }
  const auto t0 = Clock::now();
  const ordered_vocab_internal::ContentKey key = ordered_vocab_internal::content_key(map);
  ProcessCache& cache = process_cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (!(it->key == key)) continue;
      const auto v0 = Clock::now();
      const bool same = same_content(*it, map);
      profile.verify_ns += ns_since(v0);
      if (!same) continue;
      cache.entries.splice(cache.entries.end(), cache.entries, it);  // most recently used
      profile.status = OrderedVocabCacheStatus::Hit;
      profile.total_ns = ns_since(t0);
      profile.cache_entries = cache.entries.size();
      return {cache.entries.back().artifacts, profile};
    }
  }
  auto [ov, tree] = build_both(map, profile);
  auto positions = std::make_shared<std::vector<std::uint32_t>>(ov->vocab_len, 0xFFFFFFFFu);
  for (std::size_t p = 0; p < ov->token_ids_by_string->size(); ++p)
    for (std::uint32_t id : (*ov->token_ids_by_string)[p]) (*positions)[id] = static_cast<std::uint32_t>(p);
  CacheEntry entry{std::move(positions), OrderedVocabTrieArtifacts::create(std::move(ov), std::move(tree)), key};
  OrderedVocabTrieArtifacts out = entry.artifacts;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.entries.size() >= s.capacity) cache.entries.pop_front();
    cache.entries.push_back(std::move(entry));
    profile.cache_entries = cache.entries.size();
  }
  profile.status = OrderedVocabCacheStatus::Miss;
  profile.total_ns = ns_since(t0);
  return {std::move(out), profile};
}

namespace {
// The derived-data cache slot of a Vocab.
struct VocabOrderedArtifacts {
  OrderedVocabTrieArtifacts artifacts;
};
}  // namespace

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_for_vocab(
    const Vocab& vocab) {
  const Settings& s = settings();
  if (!s.on()) {
    const auto map = vocab_map(vocab);
    return get_ordered_vocab_trie_artifacts(map);
  }
  OrderedVocabCacheProfile profile;
  profile.capacity = s.capacity;
  profile.cache_entries = 1;
  const auto t0 = Clock::now();
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabOrderedArtifacts>()) {
    profile.status = OrderedVocabCacheStatus::Hit;
    profile.total_ns = ns_since(t0);
    return {hit->artifacts, profile};
  }
  const auto map = vocab_map(vocab);
  auto [ov, tree] = build_both(map, profile);
  OrderedVocabTrieArtifacts a = OrderedVocabTrieArtifacts::create(std::move(ov), std::move(tree));
  vocab.vocab_derived_cache_set_internal<VocabOrderedArtifacts>(std::make_shared<const VocabOrderedArtifacts>(
      VocabOrderedArtifacts{a}));
  profile.status = OrderedVocabCacheStatus::Miss;
  profile.total_ns = ns_since(t0);
  return {std::move(a), profile};
}

std::string ordered_vocab_cache_profile_line(const OrderedVocabCacheProfile& p) {
  auto ms = [](unsigned __int128 ns) { return static_cast<double>(ns) / 1000000.0; };
  return DiagLine(Channel::Profile, "ordered_vocab_cache")
      .kv("status", ordered_vocab_cache_status_name(p.status))
      .kv("probe_ms", ms(p.total_ns))
      .kv("verify_ms", ms(p.verify_ns))
      .kv("ordered_vocab_ms", ms(p.ordered_vocab_ns))
      .kv("vocab_prefix_tree_ms", ms(p.prefix_tree_ns))
      .kv("cache_entries", p.cache_entries)
      .kv("capacity", p.capacity)
      .str();
}

void emit_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& profile) {
  if (!env_present("KESTRUM_PROFILE_COMPILE") && !env_present("KESTRUM_PROFILE_COMPILE_SUMMARY")) return;
  DiagLine::raw(ordered_vocab_cache_profile_line(profile)).emit();
}

std::optional<std::vector<std::uint32_t>> prepared_proper_prefix_byte_candidates(const Vocab& vocab,
                                                                                 const U8Set& bytes) {
  if (!settings().on()) return std::nullopt;
  const auto cached = vocab.vocab_derived_cache_get_internal<VocabOrderedArtifacts>();
  if (!cached) return std::nullopt;
  const std::size_t limit = std::max<std::size_t>(64, vocab.size() / 4);
  const OrderedVocabTrieArtifacts& a = cached->artifacts;
  const std::optional<std::vector<std::size_t>> positions = a.prefix_tree->token_ids_with_proper_prefix_byte(bytes, limit);
  if (!positions || positions->size() > limit) return std::nullopt;
  const auto& lists = *a.ordered_vocab->token_ids_by_string;
  std::size_t total = 0;
  for (std::size_t p : *positions) {
    if (p >= lists.size()) return std::nullopt;
    total += lists[p].size();
    if (total > limit) return std::nullopt;
  }
  std::vector<std::uint32_t> out;
  out.reserve(total);
  for (std::size_t p : *positions) out.insert(out.end(), lists[p].begin(), lists[p].end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestrum::mask_vocab
