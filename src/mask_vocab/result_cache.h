// DynamicMaskCache: finished dynamic masks kept by a canonical description
// of the state that produced them, so that a state whose lexer and parser
// situation was seen before gets its mask by a copy instead of a trie walk.
//
// One cache per vocabulary index (the `mask_cache` of DynamicMaskVocab),
// held by shared reference: every copy of the record and every constraint
// state walking with it share the entries. The key is content (lexer-state
// keys and parser-state paths of one constraint), never an address, so a
// freed and rebuilt object cannot be mistaken for an earlier one; the
// run-time preparation gives each prepared constraint a cache of its own.
//
// Entries live in a slot array recycled round robin. The slot limit turns
// a byte budget (KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB, default
// 32, 1 to 64) into a count of masks of the offered length, between 64 and
// 4096, optionally capped per cache. The stored keys are charged against
// the same budget: when their bytes exceed it, slots are emptied round
// robin until they fit again, so deep or wide parse stacks cannot grow the
// cache past its bound.
//
// Masks are stored as payloads chosen by size (dense words, the non-zero
// words, or the words differing from the all-tokens mask); equal masks of
// different states share one payload through a small content index. A
// mask offered as cheap to recompute that fits no small sparse form is
// stored only when offered a second time (probation).
//
// Thread safety: one mutex per cache, held by each operation for its whole
// run; payloads are immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"

namespace kestrum::mask_vocab {

// The lexer part of one key entry. Fields by kind: Exact and
// RecursiveExact: `a` the lexer state; MaskProjection: `a` the projected
// state; TerminalObservation: `a` terminal, `b` class; VirtualDense-
// Projection: `a` runtime, `b` state. Unused fields stay 0 and `initial`
// false for the first two kinds, so equality is field-wise.
struct DynamicMaskLexerStateKey {
  enum class Kind : std::uint8_t { Exact = 0, RecursiveExact = 1, MaskProjection = 2, TerminalObservation = 3,
                                   VirtualDenseProjection = 4 };
  Kind kind = Kind::Exact;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  bool initial = false;

  friend bool operator==(const DynamicMaskLexerStateKey&, const DynamicMaskLexerStateKey&) = default;
};

// One stack path: its parser states top first and its lookahead
// accumulator as (lexer state, terminals) groups in iteration order.
struct DynamicMaskStatePath {
  std::vector<std::uint32_t> parser_states;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> disallowed;
  friend bool operator==(const DynamicMaskStatePath&, const DynamicMaskStatePath&) = default;
};
struct DynamicMaskStateEntry {
  DynamicMaskLexerStateKey key;
  std::vector<DynamicMaskStatePath> paths;
  friend bool operator==(const DynamicMaskStateEntry&, const DynamicMaskStateEntry&) = default;
};
// The owned state key stored with a mask.
using DynamicMaskStateKey = std::vector<DynamicMaskStateEntry>;

// The stored form of one mask.
struct DynamicMaskCachePayload {
  struct Probation {};
  struct Dense {
    std::vector<std::uint32_t> words;
  };
  struct SparseZero {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (word index, word), ascending
  };
  struct SparseAllOriginal {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // words differing from the all-tokens mask
  };
  std::variant<Probation, Dense, SparseZero, SparseAllOriginal> form;
};
using SharedPayload = std::shared_ptr<const DynamicMaskCachePayload>;

// The 64-bit content hash of a mask (eight lanes over blocks of 16 words).
std::uint64_t dynamic_mask_words_hash(std::span<const std::uint32_t> mask);
// The compact form chosen for a mask against the all-tokens words.
DynamicMaskCachePayload dynamic_mask_cache_payload(std::span<const std::uint32_t> mask,
                                                   std::span<const std::uint32_t> all_words);
// Whether `payload` holds exactly `mask` (Probation never does).
bool payload_equals(const DynamicMaskCachePayload& payload, std::span<const std::uint32_t> mask,
                    std::span<const std::uint32_t> all_words);

// Recently created payloads by content, without keeping them alive: at
// most 64 (reference, mask hash, word count) triples, overwritten round
// robin once full.
class MaskValueIndex {
 public:
  SharedPayload get(std::uint64_t hash, std::span<const std::uint32_t> mask,
                    std::span<const std::uint32_t> all_words) const;
  void insert(std::uint64_t hash, std::uint64_t word_count, const SharedPayload& payload);
  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    std::weak_ptr<const DynamicMaskCachePayload> payload;
    std::uint64_t hash = 0;
    std::uint64_t word_count = 0;
  };
  std::vector<Item> items_;
  std::size_t cursor_ = 0;
};

// KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB under its rule: decimal,
// optional leading "+", no trimming, 1 to 64; anything else gives 32.
std::uint64_t dynamic_mask_cache_budget_mib_rule(const char* raw);
std::uint64_t dynamic_mask_cache_budget_mib();  // read once per process
// KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY set (any value).
bool dynamic_mask_cache_dense_only();  // read once per process

class DynamicMaskCache {
 public:
  using Predicate = absl::FunctionRef<bool(const DynamicMaskStateKey&)>;

  // Offers a finished mask for a state (see the header comment).
  void cache_mask(DynamicMaskStateKey state, std::uint64_t hash, std::span<const std::uint32_t> mask, bool cheap,
                  std::span<const std::uint32_t> all_words);
  // Writes the cached mask of the state `matches` accepts into `out` and
  // returns true; false on a miss (`out` may then be partly written).
  bool copy_cached_mask_with_predicate(std::uint64_t hash, Predicate matches, std::span<std::uint32_t> out,
                                       std::span<const std::uint32_t> all_words) const;
  // True when an entry for the state holds a mask.
  bool has_cached_mask_with_predicate(std::uint64_t hash, Predicate matches) const;
  // Caps the slots (0 gives 1, above 4096 gives 4096); only while empty.
  void set_entry_cap(std::uint64_t cap);

  // The slot limit for masks of `word_count` words.
  std::uint64_t slot_limit(std::size_t word_count) const;

  // Inspection (tests, diagnostics).
  std::size_t slot_count() const;
  std::size_t occupied_count() const;
  std::size_t listed_hash_count() const;
  std::optional<std::uint64_t> entry_cap() const;
  std::uint64_t key_bytes() const;
  std::uint64_t next_slot() const;

 private:
  struct Entry {
    std::uint64_t hash = 0;
    DynamicMaskStateKey state;
    SharedPayload mask;  // null: on probation
    std::uint64_t key_bytes = 0;
  };
  using SlotList = absl::InlinedVector<std::uint64_t, 1>;

  std::uint64_t slot_limit_locked(std::uint64_t unlocked_limit) const;
  void evict_slot(std::uint64_t index);
  SharedPayload payload_for(std::uint64_t mask_hash, std::span<const std::uint32_t> mask,
                            std::span<const std::uint32_t> all_words);
  const Entry* find(std::uint64_t hash, Predicate matches) const;

  mutable std::mutex mu_;
  std::optional<std::uint64_t> entry_cap_;
  std::vector<std::optional<Entry>> entries_;
  absl::flat_hash_map<std::uint64_t, SlotList> by_hash_;
  std::uint64_t next_slot_ = 0;
  MaskValueIndex values_;
  std::uint64_t key_bytes_ = 0;
};

// Approximate heap bytes of a stored key (charged against the budget).
std::uint64_t dynamic_mask_state_key_bytes(const DynamicMaskStateKey& key);

}  // namespace kestrum::mask_vocab
