// Ordered vocabulary artifacts: a token vocabulary in one canonical shape
// (its distinct byte strings in byte order, the original ids behind each,
// and a prefix tree over the strings, in which a string's token id is its
// position), built once and shared.
//
//   get_ordered_vocab_trie_artifacts_for_vocab  per Vocab object, kept in
//                                               the vocabulary's derived-data
//                                               cache
//   get_ordered_vocab_trie_artifacts            for plain token maps, kept in
//                                               a small process-wide
//                                               least-recently-used list
//                                               keyed by content
//
// A record also carries lazily built values (the prepared dynamic mask
// vocabularies, the safe slice bytes and character count), each filled at
// most once and shared by every copy of the record.
//
// Switches, read once per process: KESTRUM_PM_ORDERED_VOCAB_CACHE (off only
// for "0" or "false", trimmed, any case) and
// KESTRUM_PM_ORDERED_VOCAB_CACHE_CAPACITY (unsigned decimal, default 4; 0
// turns both caches off).
//
// Thread-safe: the process-wide list is guarded by one mutex, never held
// while building; a hit is declared only after a full comparison.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "vocab/u8set.h"
#include "vocab/vocab.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {

// (id, bytes), ids strictly ascending.
using TokenMapView = std::span<const std::pair<std::uint32_t, std::span<const std::uint8_t>>>;

struct OrderedVocab {
  std::vector<std::vector<std::uint8_t>> byte_strings;  // distinct, ascending
  Shared<std::vector<std::vector<std::uint32_t>>> token_ids_by_string;
  std::uint64_t vocab_len = 0;  // largest id + 1
};

OrderedVocab build_ordered_vocab(TokenMapView map);
VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::vector<std::uint8_t>>& byte_strings);

// A value filled at most once; every holder of the shared cell sees it.
// Concurrent first users wait for the one fill.
template <class T>
class SharedOnce {
 public:
  const T& get_or_init(const std::function<T()>& make) {
    std::call_once(once_, [&] {
      value_.emplace(make());
      filled_.store(true, std::memory_order_release);
    });
    return *value_;
  }
  // The value when filled, else null (for callers that must not build).
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

struct OrderedVocabTrieArtifacts {
  std::shared_ptr<const OrderedVocab> ordered_vocab;
  std::shared_ptr<const VocabPrefixTree> prefix_tree;
  std::shared_ptr<SharedOnce<std::shared_ptr<const DynamicMaskVocab>>> prepared_dynamic_vocab;
  std::shared_ptr<SharedOnce<std::shared_ptr<const DynamicMaskVocab>>> prepared_dynamic_vocab_with_llg;
  std::shared_ptr<SharedOnce<U8Set>> llg_safe_slice_token_bytes;
  std::shared_ptr<SharedOnce<std::uint16_t>> llg_master_max_safe_chars;

  // A record with four new, empty cells.
  static OrderedVocabTrieArtifacts create(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                          std::shared_ptr<const VocabPrefixTree> prefix_tree);
};

enum class OrderedVocabCacheStatus : std::uint8_t { Disabled = 0, Hit = 1, Miss = 2 };
const char* ordered_vocab_cache_status_name(OrderedVocabCacheStatus s);

struct OrderedVocabCacheProfile {
  unsigned __int128 total_ns = 0;
  unsigned __int128 verify_ns = 0;
  unsigned __int128 ordered_vocab_ns = 0;
  unsigned __int128 prefix_tree_ns = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t capacity = 0;
  OrderedVocabCacheStatus status = OrderedVocabCacheStatus::Disabled;
};

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts(TokenMapView map);
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_for_vocab(
    const Vocab& vocab);
// The "[kestrum/profile][ordered_vocab_cache] ..." line, when
// KESTRUM_PROFILE_COMPILE or KESTRUM_PROFILE_COMPILE_SUMMARY is set.
void emit_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& profile);
std::string ordered_vocab_cache_profile_line(const OrderedVocabCacheProfile& profile);

// The original ids of the tokens in which a byte of `bytes` occurs before
// the last byte, from the vocabulary's cached artifacts (never built here);
// none without them or past max(64, token count / 4) ids.
std::optional<std::vector<std::uint32_t>> prepared_proper_prefix_byte_candidates(const Vocab& vocab,
                                                                                 const U8Set& bytes);

namespace ordered_vocab_internal {
struct ContentKey {
  std::uint64_t token_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t last_token_id = 0;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};
ContentKey content_key(TokenMapView map);
// The rules of the two switches (nullptr: unset).
bool cache_switch_rule(const char* raw);
std::uint64_t capacity_rule(const char* raw);
// Entries of the process-wide list, least recently used first.
std::size_t process_cache_size();
}  // namespace ordered_vocab_internal

}  // namespace kestrum::mask_vocab
