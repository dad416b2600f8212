// DynamicMaskVocab: the vocabulary index of the dynamic mask engine.
//
// One record holding the model's vocabulary as a token byte trie
// (dynamic_mask_trie.h) with the alias store (token_alias_store.h), the
// original-token tables the walkers turn accepted tokens into mask bits
// with (original_token_tables.h), the mask tokenizer the walkers may step
// instead of the constraint's own, with its flat walk tables, and the state
// correspondence between the two (mask projection).
//
// Built by the dynamic runtime preparation (the dynamic_mask role), by
// `materialize_pending_source`, or rebuilt from its saved form
// (vocab_artifact.h); a Constraint holds one by value and a run-time copy
// in a once-initialised cell. Copies share every table (reference counts,
// never deep copies) except the few plain values. Once built and shared the
// record is read-only; the installers below need it exclusively.
//
// States: empty (`initialized` false, no pending source: the default),
// pending (a pending token source still to be built), built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lazy_union/lazy_union_table.h"
#include "mask_vocab/direct_regular_support.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/master_proof_tables.h"
#include "mask_vocab/original_token_tables.h"
#include "mask_vocab/projected_quotients.h"
#include "mask_vocab/result_cache.h"
#include "mask_vocab/vocab_memos.h"
#include "mask_vocab/token_alias_store.h"
#include "tokenizer/tokenizer.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::mask_vocab {

template <class T>
class SharedOnce;

// Flat byte tables of the tokenizer the walkers step: row s holds the 256
// cells of state s; the all-ones cell is dead, otherwise the top bit flags
// a target that completes a terminal and the other bits are the target.
// Per state the finalizer code (kNoFinalizerCode, kManyFinalizersCode or
// the one completed terminal) and whether that single terminal can still
// grow.
inline constexpr std::uint32_t kNoFinalizerCode = 0xFFFFFFFFu;
inline constexpr std::uint32_t kManyFinalizersCode = 0xFFFFFFFEu;
struct FullWalkFlat16Tables {
  Shared<std::vector<std::uint16_t>> transitions;
  SharedU32s finalizer_code;
  Shared<std::vector<std::uint8_t>> single_finalizer_continues;
};
struct FullWalkFlat32Tables {
  Shared<std::vector<std::uint32_t>> transitions;
  SharedU32s finalizer_code;
  Shared<std::vector<std::uint8_t>> single_finalizer_continues;
};
using FullWalkFlatTables = std::variant<FullWalkFlat16Tables, FullWalkFlat32Tables>;

// The flat tables of a tokenizer: none with virtual runtimes or epsilon
// moves; the 16-bit layout up to 32,767 states, the 32-bit one up to
// 65,536, none above.
std::optional<FullWalkFlatTables> build_full_walk_fast_transitions(const tokenizer::Tokenizer& tok);
// Their parts, for other holders of tables in this layout: per state the
// finalizer code and whether its single terminal can still grow; the cells
// of either width, a target flagged when `codes` gives it a finalizer (a
// target past `codes` or with an empty span: never). A 16-bit target past
// 15 bits is an internal invariant failure.
std::pair<SharedU32s, Shared<std::vector<std::uint8_t>>> full_walk_finalizer_tables(const tokenizer::Tokenizer& tok);
std::vector<std::uint16_t> full_walk_flat16_cells(const tokenizer::Tokenizer& tok,
                                                  std::span<const std::uint32_t> codes);
std::vector<std::uint32_t> full_walk_flat32_cells(const tokenizer::Tokenizer& tok,
                                                  std::span<const std::uint32_t> codes);

// A token source whose trie and original-token tables are still to be
// built: the vocabulary's prefix tree and, per prefix-tree token, its
// original ids.
struct DynamicMaskVocabSource {
  std::shared_ptr<const VocabPrefixTree> trie;
  Shared<std::vector<std::vector<std::uint32_t>>> token_aliases;
};

struct U32ListHash {
  std::size_t operator()(const SharedU32s& v) const;
};
struct U32ListEq {
  bool operator()(const SharedU32s& a, const SharedU32s& b) const;
};
using SourceSubsetMap = absl::flat_hash_map<SharedU32s, std::uint32_t, U32ListHash, U32ListEq>;

// Slices of the vocabulary (slice_trie.h) and their proof memos
// (slice_containment.h).
struct DynamicMaskSliceTrie;
struct DynamicMaskSliceDescription;
class SliceProofMemos;
using SharedSliceTries = Shared<std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>>;
using SharedWordArrays = Shared<std::vector<std::vector<std::uint32_t>>>;

// The original tokens below `node` of `trie`: the range of `tokens` that
// `offsets` gives for the node's subtree token positions.
std::span<const std::uint32_t> subtree_original_tokens_of(const DynamicMaskTrie& trie,
                                                          std::span<const std::uint32_t> offsets,
                                                          std::span<const std::uint32_t> tokens, std::uint32_t node);

class DynamicMaskVocab {
 public:
  // The empty record: a root-only trie, an empty `Packed` store, offsets
  // [0], one zero node marker, not initialised.
  DynamicMaskVocab();

  // ---- Construction.

  // The complete index from a finished trie and an alias store of any
  // form. Slices are not supported: the index has none.
  static DynamicMaskVocab from_alias_store(Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore aliases);
  // The same, reading the master slice (cache id 512) among `slices`, when
  // it classifies every trie token consistently, into the admitted-token
  // masks of the safe-character levels. The slices are read, not kept.
  static DynamicMaskVocab from_alias_store_with_slices(
      Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore aliases,
      std::span<const std::shared_ptr<const DynamicMaskSliceTrie>> slices);
  // From parts already in order: the canonical tables must be the
  // flattening of `aliases`; the derived tables are built on the task pool
  // for 4096 aliases or more (dynamic_mask_vocab_ordered.cc).
  static DynamicMaskVocab from_ordered_alias_parts(Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore aliases,
                                                   SharedU32s canonical_offsets, SharedU32s canonical_tokens,
                                                   SharedU32s all_original_token_words);
  // A `Flat` store over the very arrays given (checked: first 0, last the
  // originals' length, never decreasing).
  static DynamicMaskVocab from_materialized_flat_ordered(Shared<DynamicMaskTrie> trie, SharedU32s offsets,
                                                         SharedU32s originals);
  static DynamicMaskVocab from_materialized_ordered_with_all_original_token_words(
      Shared<DynamicMaskTrie> trie, Shared<std::vector<std::vector<std::uint32_t>>> aliases,
      SharedU32s all_original_token_words);
  // Keeps the vocabulary tables and starts every run-time part afresh.
  static DynamicMaskVocab fresh_runtime_instance(const DynamicMaskVocab& from);
  // Builds a pending source into the record: true when there was one.
  bool materialize_pending_source();

  // ---- Vocabulary tables (read by the walkers).

  Shared<DynamicMaskTrie> trie;
  DynamicMaskAliasStore token_aliases;
  SharedU32s canonical_original_token_offsets;
  SharedU32s canonical_original_tokens;
  SharedU32s canonical_original_word_offsets;
  SharedWordMasks canonical_original_word_masks;
  SharedU64s node_token_markers;
  SharedU64s full_walk_token_markers;
  SharedU32s subtree_original_token_offsets;
  SharedU32s subtree_original_tokens_table;
  SharedU32s all_original_token_words;
  // Slice tries in installation order, and per safe-character level j the
  // admitted-token masks 2j (levels 1..j) and 2j + 1 (those and every
  // whitespace token); slice_trie.cc installs them.
  SharedSliceTries llg_slice_leftovers;
  SharedWordArrays llg_master_admitted_words;
  SharedU32s llg_master_residual_ops;
  std::uint16_t llg_master_max_safe_chars = 0;
  // Per node of the master slice's trie, its token marker (empty without a
  // master slice); the master route clears rejected tokens with it.
  SharedU64s llg_master_node_token_markers = std::make_shared<const std::vector<std::uint64_t>>();
  // Prepared master proofs (master_proof_tables.h).
  PreparedMasterProofs prepared_master;
  // The tables came from a saved form (master_proof_artifact.h): the
  // preparation after the slices keeps them instead of computing them.
  bool prepared_master_restored = false;
  // When the preparation left the slices out: the same record with its
  // slices (and master proofs), built once by the first walk that looks
  // for a master, shared by every copy. Null when nothing is to be built.
  std::shared_ptr<SharedOnce<DynamicMaskVocab>> lazy_master_vocab;

  // Finished masks by state key (result_cache.h), shared by every copy of
  // the record; a new record (and `fresh_runtime_instance`) starts with an
  // empty cache of its own.
  std::shared_ptr<DynamicMaskCache> mask_cache = std::make_shared<DynamicMaskCache>();
  // Walk memos that outlive one request (vocab_memos.h), the dense walker's
  // subset tables among them; shared the same way.
  std::shared_ptr<DynamicMaskMemos> memos = std::make_shared<DynamicMaskMemos>();
  // The lazy union table's cache (lazy_union_table.h), shared the same way:
  // one lazy union walk at a time holds it.
  std::shared_ptr<lazy_union::LazyUnionCacheCell> lazy_union_cache =
      std::make_shared<lazy_union::LazyUnionCacheCell>();
  // The cache's hold when no other walk has it; none, without waiting,
  // when one does.
  std::optional<lazy_union::LazyUnionCacheGuard> try_lock_lazy_union_cache() const {
    return lazy_union_cache->try_lock();
  }
  // Waits for the hold (only to clear the cache after a stale walk).
  lazy_union::LazyUnionCacheGuard lock_lazy_union_cache() const { return lazy_union_cache->lock(); }
  // Slice repeat-radius answers, shared the same way.
  std::shared_ptr<SliceProofMemos> slice_proof_memos;
  // Consumes the record and caps its (still empty) result cache.
  static DynamicMaskVocab with_mask_cache_entry_cap(DynamicMaskVocab vocab, std::uint64_t cap);
  // Result-cache operations against this record's all-tokens words.
  void cache_mask(DynamicMaskStateKey state, std::uint64_t hash, std::span<const std::uint32_t> mask,
                  bool cheap) const;
  bool copy_cached_mask_with_predicate(std::uint64_t hash, DynamicMaskCache::Predicate matches,
                                       std::span<std::uint32_t> out) const;
  bool has_cached_mask_with_predicate(std::uint64_t hash, DynamicMaskCache::Predicate matches) const;

  std::optional<DynamicMaskVocabSource> pending_source;
  bool initialized = false;
  bool grammar_quotiented = false;
  std::optional<std::array<std::uint8_t, 32>> source_vocab_digest;

  // ---- Mask tokenizer and projection.

  std::shared_ptr<const tokenizer::Tokenizer> mask_tokenizer;
  std::shared_ptr<const tokenizer::Tokenizer> mask_determinized_tokenizer;
  SharedU32s mask_projection_to_determinized;
  std::optional<FullWalkFlatTables> mask_tokenizer_fast_transitions;
  SharedU32s full_to_mask_state;
  Shared<std::vector<SharedU32s>> mask_state_source_subsets;
  Shared<SourceSubsetMap> mask_source_subset_to_state;
  // TODO: the finite projections of virtual residual, repeat-intersection
  // and unit-repeat runtimes come with the virtual-runtime mask lexers.

  // ---- Single-terminal proof data (projected_quotients.h).

  std::shared_ptr<const DynamicBoundedObservationSets> bounded_observation_sets =
      std::make_shared<const DynamicBoundedObservationSets>();
  // Sorted by terminal, one row per terminal; read by the result-cache key.
  Shared<TerminalObservationRows> terminal_observation_classes = std::make_shared<const TerminalObservationRows>();
  Shared<TerminalQuotients> projected_terminal_quotients = std::make_shared<const TerminalQuotients>();
  std::shared_ptr<RuntimeProjectedQuotientList> runtime_projected_terminal_quotients =
      std::make_shared<RuntimeProjectedQuotientList>();
  std::shared_ptr<RuntimeProjectedQuotientMemo> runtime_projected_terminal_quotient_cache =
      std::make_shared<RuntimeProjectedQuotientMemo>();
  bool projected_terminal_quotients_prepared = false;

  // The quotient of `terminal` when it covers lexer state `state`.
  SharedQuotient projected_terminal_quotient(std::uint32_t terminal, std::uint32_t state) const;
  // Builds the run-time list once: every terminal whose byte support holds
  // `bytes`, under `state_cap` (edge cap state_cap x 256) when given.
  void prepare_runtime_projected_terminal_quotients(const tokenizer::Tokenizer& tok, U8Set bytes,
                                                    std::optional<std::uint64_t> state_cap) const;
  // Fills the memo for one terminal under the demand caps.
  void prepare_runtime_projected_terminal_quotient(const tokenizer::Tokenizer& tok, std::uint32_t terminal) const;
  // Installers (exclusive): sorted by terminal, first of equal ids kept.
  void set_projected_terminal_quotients(std::vector<std::pair<std::uint32_t, tokenizer::TerminalProjectedQuotient>> list);
  void set_terminal_observation_classes(TerminalObservationRows classes);
  // Deep copies for the saved forms; the run-time tiers are never saved.
  std::vector<std::pair<std::uint32_t, tokenizer::TerminalProjectedQuotient>> projected_terminal_quotients_for_artifact()
      const;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> terminal_observation_classes_for_artifact() const;

  // The aliases of every trie token under master-trie node `node`.
  std::span<const std::uint32_t> subtree_original_tokens(std::uint32_t node) const;

  // The mask state of a full-tokenizer state: through `full_to_mask_state`
  // when the state lies inside it, else the state itself.
  std::uint32_t mask_projection_state(std::uint32_t state) const;
  // The projection of state 0, through the determinization map.
  std::uint32_t mask_runtime_state() const;
  // The walk-table state of lexer state `state`: its mask projection, then
  // the determinized state of that projection where one exists.
  std::uint32_t mask_walk_state(std::uint32_t state) const;
  // The mask runtime state standing for a set of full-tokenizer states.
  std::optional<std::uint32_t> mask_runtime_state_for_source_states(
      const tokenizer::Tokenizer& tokenizer, std::span<const std::uint32_t> source_states) const;
  // The mask runtime state standing for the union of mask runtime states.
  std::optional<std::uint32_t> mask_projection_state_for_projection_states(
      std::span<const std::uint32_t> states) const;

  // ---- Direct-regular terminal support (direct_regular_support.h).

  // Built by the run-time preparation for a constraint that runs directly
  // on its direct-regular automaton; the empty support otherwise. Shared
  // by every copy of the record; never null.
  std::shared_ptr<const DirectRegularTerminalSupport> direct_regular_terminal_support =
      empty_direct_regular_terminal_support();
  // Installer (exclusive): wraps the value and releases the previous one.
  void set_direct_regular_terminal_support(DirectRegularTerminalSupport support);

  // ---- Installers (exclusive access).

  // Replaces the slice tries: each description gets its markers and
  // subtree tables from this record's canonical tables.
  void set_llg_slice_leftovers(std::vector<DynamicMaskSliceDescription> slices);
  void set_llg_master_admitted_words(std::uint16_t max_safe_chars, std::vector<std::vector<std::uint32_t>> words);
  // Recomputes the master slice's residual operation counts and node
  // markers (both empty without a master slice or when grammar-quotiented).
  void rebuild_llg_master_residual_ops_from_master_trie();
  // Takes `other`'s slices except the master slice, its admitted words and
  // its safe-character cap; the residual counts become empty. The prepared
  // master proofs are left alone.
  void inherit_llg_vocab_acceleration_without_master_from(const DynamicMaskVocab& other);

  // Installs a quotient of the full tokenizer: its flat tables, the map,
  // and resets the determinization and the source subsets.
  void set_mask_tokenizer_quotient(tokenizer::Tokenizer tokenizer, std::vector<std::uint32_t> map);
  // One subset per state of the mask runtime tokenizer, or nothing is kept.
  void set_mask_tokenizer_source_subsets(std::vector<std::vector<std::uint32_t>> subsets);
  // A copy of the mask tokenizer and its state map for saving; none
  // without a mask tokenizer.
  std::optional<std::pair<tokenizer::Tokenizer, std::vector<std::uint32_t>>>
  mask_tokenizer_quotient_for_transfer() const;
  // Copies the lexer-side group (mask tokenizers, tables, state maps,
  // observation classes and every quotient tier, the run-time ones shared)
  // of `other` into this record.
  void inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other);

  // "DynamicMaskVocab { trie: .., token_aliases: .., ... }".
  std::string debug_string() const;
};

}  // namespace kestrum::mask_vocab
