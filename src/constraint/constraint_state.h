// ConstraintState: the mutable state of one generated sequence under one
// Constraint, with its reusable commit buffers and mask scratch.
//
// Created by `Constraint::start` / `start_dynamic` (or `clone`); advanced by
// the commit engine and read by mask filling. It holds the live parse
// configurations (`ParserStateMap`: lexer state -> stack set), commit
// buffers reserved once, a mask scratch behind its own mutex, a one-entry
// mask cache stamped with the commit generation, the generation counter and
// the terminated flag. A state is rejected exactly when its map is empty;
// terminated once an end token was committed while it was accepting.
//
// One thread uses a state at a time; queries take it shared and never
// change it. The mask cache and the mask scratch each sit behind their own
// mutex so that a mask fill through a shared reference is safe; a copy of a
// state shares neither lock (nor any other mutable part) with its source,
// only the immutable stack graphs. The state refers to its constraint
// without a count: the owner keeps the constraint alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "constraint/commit_result.h"
#include "constraint/commit_scratch.h"
#include "constraint/constraint.h"
#include "constraint/parser_state_map.h"
#include "glr/gss_semantic_key.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::constraint {

// Scratch of the commit engine (see commit_scratch.h for the parts).
struct CommitBuffers {
  absl::flat_hash_map<std::pair<std::size_t, std::uint32_t>, std::pair<ParseGss, ParseGss>>
      stack_pair_cache;
  glr::GssSemanticKeyInterner<glr::TerminalsDisallowed> stack_interner;
  absl::InlinedVector<ParserAdmissionCacheEntry, 8> admission_cache;
  absl::InlinedVector<ParserRelativeMaskEqCacheEntry, 8> relative_mask_eq_cache;
  absl::flat_hash_map<std::uint32_t, ParseGss> stacks_by_state;
  absl::flat_hash_set<std::pair<std::size_t, std::uint32_t>> seen_pairs;
  absl::flat_hash_map<std::uint32_t, ParseGss> next_stacks_by_state;
  absl::flat_hash_map<std::uint32_t, tokenizer::TokenizerExecResult> exec_results_by_state;
  tokenizer::TokenizerExecResult exec_result;
  ReusableTokenizerExecScratch exec_scratch;
  ReusableTokenizerExecScratch exec_scratch_alt;
  SmallCommitQueueScratch small_queue;
  FlatFrontierScratch flat_frontier;
  std::vector<std::uint32_t> state_buffer;
  std::vector<std::uint32_t> state_buffer_alt;
  std::vector<absl::flat_hash_map<std::uint32_t, ParseGss>> stack_maps;
  TemplateAdvanceRuntime template_advance;

  // The preallocated form of a state: flat frontier for `n` entries.
  static CommitBuffers with_flat_frontier_preallocation(std::size_t n);
  // The mask-only form (reserves almost nothing).
  static CommitBuffers for_mask_only_shadow();
  // Empties the per-commit members and keeps their storage; the parser
  // caches and the template-advance state stay.
  void clear_all();
  // clear_all, then drops the parser caches and renews template advance.
  void reset_all();
};

// KESTRUM_LAZY_MASK_COMMIT_SCRATCH, read once per process: unset (or not
// valid text) is on; set, on exactly for "1" or "true" (byte for byte).
bool lazy_mask_stacks();
// Pure form of the rule above, for tests: `raw` is the variable's value.
bool lazy_mask_stacks_rule(const std::optional<std::string>& raw);

struct LockedMaskScratch;

// Scratch of mask filling, sized once for a constraint.
struct MaskScratch {
  std::vector<std::uint64_t> word_buffer;
  std::vector<std::uint64_t> word_buffer_alt;
  std::vector<std::uint32_t> output_words;
  std::vector<std::uint64_t> dense_acc;
  std::vector<std::uint64_t> dense_acc_alt;
  std::vector<std::shared_ptr<LockedMaskScratch>> component_scratches;
  std::vector<ParserStateMap> component_initial_maps;
  std::vector<std::vector<std::uint32_t>> component_initial_masks;

  static MaskScratch for_constraint(const Constraint& c);
};

// A mask scratch behind its own lock, shared only by the fills of one
// state.
struct LockedMaskScratch {
  std::mutex mutex;
  MaskScratch scratch;
};

// The one cached mask of a state.
struct MaskCacheData {
  std::vector<std::uint32_t> output_words;
  std::vector<std::uint64_t> internal_dense_words;
  std::uint64_t generation = 0;
};

// Forces, once per process and in a fixed order, the run-time switches of
// the mask and commit hot paths, so that the first commit and the first
// mask fill read no environment.
void initialize_hot_path_config();

class ConstraintState {
 public:
  ConstraintState(const Constraint& constraint, ParserStateMap states, CommitBuffers buffers);
  ConstraintState(ConstraintState&&) noexcept;
  ConstraintState& operator=(ConstraintState&&) noexcept;

  const Constraint& constraint() const { return *constraint_; }

  bool is_rejected() const { return parser_states.empty(); }
  bool is_accepting() const;
  // An independent copy: same entries (stack sets shared), generation and
  // flag; a cold mask cache, its own mask scratch and commit buffers.
  ConstraintState clone() const;
  // Per entry in key order, its stacks (bottom first) with their
  // disallowed-terminal pairs, sorted; more than 4096 stacks under one
  // entry fails with "stack enumeration exceeded explicit limit".
  Result<std::vector<std::pair<std::uint32_t,
                               std::vector<std::pair<std::vector<std::uint32_t>,
                                                     std::vector<std::pair<std::uint32_t,
                                                                           std::vector<std::uint32_t>>>>>>>>
  debug_parser_stacks() const;

  // Mask cache access for mask filling and the commit finish.
  std::optional<MaskCacheData> cached_mask() const;
  void store_cached_mask(MaskCacheData data) const;
  void clear_cached_mask() const;
  // Computes the mask of a fresh state once and stores it in the cache.
  void prefill_mask_cache() const;

  // ---- Mask filling (mask_fill.cc).
  // Writes the allowed-token mask (token t: bit t mod 32 of word t / 32)
  // into `words`, which must hold at least `mask_len` words; words past the
  // mask length become 0. Fails with "mask buffer is smaller than
  // constraint mask" (nothing written) or with an internal-invariant error
  // of the engine.
  Result<void> fill_mask(std::span<std::uint32_t> words) const;
  // A fresh mask of exactly `mask_len` words.
  Result<std::vector<std::uint32_t>> mask() const;
  // The dynamic engine's mask of the first `n` words (the body words);
  // failures unwind with InternalInvariantViolation.
  void fill_mask_dynamic(std::span<std::uint32_t> words, std::size_t n) const;

  // The generation of the cached mask, or none when nothing is cached.
  std::optional<std::uint64_t> cached_mask_generation() const;
  // Under the mask-cache lock: when the cached mask belongs to generation
  // `from`, re-stamps it with `to` and answers true.
  bool restamp_cached_mask(std::uint64_t from, std::uint64_t to) const;
  // Replaces the mask cache by a fresh empty one and the mask scratch by a
  // new one of its own (no longer shared with anything).
  void renew_mask_cache_and_scratch();

  // ---- Commits (commit_entry.cc, commit_finish.cc).
  // Advances by one token id: an end token ends the sequence (or rejects
  // it when not accepting); any other id commits its bytes and special
  // terminals. Errors are `Error::state`; an internal failure of the
  // engine rejects the state and answers `Error::internal_invariant`.
  Result<void> commit_token(std::uint32_t token_id);
  // Advances by raw bytes (no end-token meaning).
  Result<void> commit_bytes(std::span<const std::uint8_t> bytes);
  // The same two with the bare failure text (the dynamic constraint union
  // calls them on each alternative), and their bodies without the
  // resource-limit guard.
  CommitResult commit_token_raw(std::uint32_t token_id);
  CommitResult commit_bytes_raw(std::span<const std::uint8_t> bytes);
  CommitResult commit_token_raw_inner(std::uint32_t token_id);
  CommitResult commit_bytes_raw_inner(std::span<const std::uint8_t> bytes);
  EndTokenOutcome commit_end_token(std::uint32_t token_id);
  // Whether a commit of this id gets past the token lookup.
  bool knows_token_id(std::uint32_t token_id) const;
  // Rejects the state after a parser resource limit: empty map, fresh
  // commit buffers, mask cache and mask scratch; the generation moves on.
  std::string reject_control_resource_limit(std::string_view message);
  // A copy of the map when the cache holds a mask of the current
  // generation (only then can the mask be reused after the commit).
  std::optional<ParserStateMap> snapshot_current_mask_state() const;
  // Ends every commit that reached the engine: raises the generation and
  // re-stamps the cached mask when it proves the mask unchanged.
  void finish_commit_generation(std::optional<ParserStateMap> snapshot, bool success);

  // The token ids every continuation must start with (possibly none):
  // `forced_tokens` (forced_tokens.h) over this state; works on copies,
  // never changes the state (commit_forced.cc).
  std::vector<std::uint32_t> forced() const;
  // What `forced_tokens` asks of a state: the allowed-token mask words (the
  // mask engine's, else by trial commits), and commits of one byte or one
  // token (false on an error).
  std::vector<std::uint32_t> mask_for_forced(bool dynamic) const;
  // The same mask by one trial commit per vocabulary token.
  std::vector<std::uint32_t> mask_for_forced_by_commits() const;
  bool commit_forced_byte(std::uint8_t byte);
  bool commit_forced_token(std::uint32_t token_id);

  std::mutex& mask_scratch_mutex() const { return mask_scratch_->mutex; }
  MaskScratch& mask_scratch_locked() const { return mask_scratch_->scratch; }
  bool shares_mask_scratch_with(const ConstraintState& other) const {
    return mask_scratch_ == other.mask_scratch_;
  }

  // Live configurations, commit scratch, generation and flag: the commit
  // engine reads and replaces them.
  ParserStateMap parser_states;
  CommitBuffers commit_buffers;
  std::uint64_t generation = 0;
  bool terminated = false;

 private:
  const Constraint* constraint_;
  std::shared_ptr<LockedMaskScratch> mask_scratch_;
  mutable std::mutex mask_cache_mutex_;
  mutable std::optional<MaskCacheData> mask_cache_;
};

// Flat-frontier preallocation of a dynamic start or a copy: 32 for a plain
// unambiguous epsilon-free dynamic constraint, else 256. Reaching the
// ambiguity test without a retained LR table stops with the LR guard.
std::size_t dynamic_flat_frontier_preallocation(const Constraint& c);

}  // namespace kestrum::constraint
