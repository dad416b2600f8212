// Constraint: the compiled, immutable record that pairs one grammar with one
// token vocabulary. Everything commit, mask filling and the dynamic engine
// read per generation step lives here.
//
// Built mutably by the compile pipeline's assembly or by load, finished by
// the runtime cache rebuild (`rebuild_runtime_caches_impl`), then shared as
// `std::shared_ptr<const Constraint>` across threads and sequences; a
// `ConstraintState` refers to it without holding a count (its owner keeps
// the constraint alive). Once shared the record never changes, except that
// its once-initialised cells fill on first use and the seed fallback cache
// (field 85, behind its own mutex, shared by every copy) gains entries.
//
// The 111 fields below keep their declaration order (the debug print and
// the copy follow it). Shared fields hold reference-counted immutable
// values; a copy (`clone`) shares those, duplicates the rest, carries filled
// once-cells as filled and empty ones as empty, and shares field 85.
//
// Query groups and the files that implement them:
//   token space, internal TSIDs        token_space.cc
//   token queries, mask length          token_queries.cc
//   configuration queries, start_dynamic config_queries.cc, constraint_state.cc
//   parser-backend access               parser_backend.cc
//   runtime cache rebuild               runtime_rebuild.cc
//   direct-regular frontiers            direct_regular_frontiers.cc
//   record form                         constraint_serde.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "constraint/fast_tokenizer_transitions.h"
#include "constraint/once_cell.h"
#include "constraint/original_token_map.h"
#include "constraint/record_parts.h"
#include "constraint/token_bytes.h"
#include "grammar/grammar_def.h"
#include "lexer/expr.h"
#include "tokenizer/tokenizer.h"
#include "vocab/vocab.h"
#include "weight/range_set.h"
#include "weight/weight.h"

namespace kestrum::constraint {

class ConstraintState;
class ParserStateMap;

// The run-time seed-mask cache shared by every copy of a record.
struct SeedTerminalDenseFallback {
  std::mutex mutex;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, SharedU64s> map;
};

// The three-valued answer of the possible-match emptiness query.
enum class PossibleMatchEmptiness : std::uint8_t { DefinitelyEmpty, NotEmpty, Unknown };

// The LR-table guard message: a run-time read of a parse table that the
// constraint does not hold.
inline constexpr const char* kLrRuntimeAccessForbidden =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; "
    "route this operation through native parser programs";
inline constexpr const char* kLrTableMutationForbidden =
    "LR CONSTRAINT TABLE MUTATION IS FORBIDDEN: this parser has no retained LR table";

// The public enumeration that selects a boundary-trigger builder.
enum class BoundaryTriggerDetail : std::uint8_t { None = 0, Tokens = 1, Exact = 2 };

class Constraint {
 public:
  Constraint();
  // A copy: see the file comment. Copying is explicit (`clone`) because it
  // duplicates the parse table, the automaton and every mask row.
  Constraint clone() const;
  Constraint(Constraint&&) noexcept;
  Constraint& operator=(Constraint&&) noexcept;
  // "Constraint { end_tokens: .., runtime_backend: .., ... }": all 111
  // fields by name in declaration order.
  std::string debug_string() const;

  // ---- Token space (token_space.cc).
  std::span<const std::uint32_t> original_token_map() const;
  std::size_t internal_token_count() const;
  // One ascending group of original ids per internal id; none in the
  // identity token space.
  const std::vector<std::vector<std::uint32_t>>* internal_token_groups() const;
  RangeSetU32 internal_token_universe() const;
  std::optional<std::uint32_t> final_internal_token_for_original(std::uint32_t id) const;
  ParserStateMap initial_state_map() const;
  PossibleMatchEmptiness possible_match_original_tokens_definitely_empty(
      std::uint32_t state, std::uint32_t terminal) const;
  bool visit_possible_match_original_tokens(std::uint32_t state, std::uint32_t terminal,
                                            absl::FunctionRef<void(std::uint32_t)> visit) const;
  std::optional<std::uint32_t> static_exclusion_state(std::uint32_t state) const;

  // ---- Internal TSID space (token_space.cc).
  std::span<const std::uint32_t> internal_tsids_for_state(std::uint32_t state) const;
  std::size_t internal_tsid_count() const;
  const std::vector<std::vector<std::uint32_t>>& internal_tsid_groups() const;
  std::optional<std::uint32_t> runtime_product_state_for_source_subset(
      std::span<const std::uint32_t> sources) const;
  // The lexer state in which a new token starts.
  std::uint32_t tokenizer_start_state() const;
  bool can_defer_internal_tsid_inverse() const;

  // ---- Token queries (token_queries.cc).
  std::optional<std::uint32_t> body_max_original_token_id() const;
  std::size_t max_token_byte_len() const;
  // Calls f(id, bytes) over the token bytes in ascending id order: the
  // packed table when present, else the owned table.
  void for_each_token_bytes(absl::FunctionRef<void(std::uint32_t, TokenBytesView)> f) const;
  std::vector<std::pair<std::uint32_t, TokenBytesView>> token_bytes_iter() const;
  // The bytes of one token id, or none when it has no byte string here.
  std::optional<TokenBytesView> token_bytes_for(std::uint32_t id) const;
  bool token_bytes_match_vocab(const Vocab& vocab) const;
  bool has_special_token_id(std::uint32_t id) const;
  std::uint32_t mask_len() const;

  // ---- Configuration queries (config_queries.cc).
  bool table_has_ambiguity() const;
  // Installs the end tokens (sorted); "duplicate end-token ID" (Compilation)
  // on a repeated id, leaving the record unchanged.
  Result<void> with_end_tokens(std::span<const std::uint32_t> ids);
  // Binds the concrete vocabulary; the error's message is the plain text.
  Result<void> bind_vocab_exact(const Vocab& vocab);
  Result<void> build_boundary_trigger(BoundaryTriggerDetail detail);
  // The boundary token scan of one token over the boundary terminals.
  bool boundary_token_scan(std::span<const std::uint8_t> bytes, const BitSet& boundary,
                           std::span<const std::uint32_t> all_states) const;
  // Ids (token order) of every token of at least 2 bytes.
  std::vector<std::uint32_t> exact_boundary_trigger_candidates() const;
  // Special tokens that only the placeholder terminals `slots` use and that
  // have no byte string; repeats possible.
  std::vector<std::uint32_t> placeholder_only_special_tokens(
      const std::set<std::uint32_t>& slot_terminals) const;
  ConstraintState start_dynamic() const;
  ConstraintState start() const;
  void prime_initial_commit_hot_path() const;
  bool uses_sparse_direct_regular_runtime() const;
  bool uses_compact_segmented_parser_runtime() const;

  // ---- Direct-regular frontiers (direct_regular_frontiers.cc).
  // The advances of `frontier` (values s + 1): per terminal any state of
  // its epsilon closure reads, the sorted distinct successor values; a
  // successor equal to the frontier shares `frontier`. Empty without an
  // automaton, for a frontier holding the start marker 0, or when a state
  // or target lies outside the automaton.
  DirectRegularAdvances direct_regular_frontier_advances(const SharedU32s& frontier) const;
  // The hot-frontier record of `frontier` with `advances` (kept as given);
  // the terminal set spans the template parser's terminal count, else the
  // retained table's.
  DirectRegularDynamicHotFrontier direct_regular_dynamic_hot_frontier_summary(
      SharedU32s frontier, DirectRegularAdvances advances) const;
  // At most two hot frontiers of a constraint that runs directly on an
  // automaton of at least kHotFrontierMinAutomatonStates states: the
  // frontier of the state with the largest (support count, work) pair and
  // the widest frontier it advances to (at least kHotFrontierMinWork
  // entries). Support counts come from `support` (0 where it has none).
  // Empty for every other constraint, an epsilon cycle, or too little
  // work. Prints the dynamic_hot_frontiers profile line under
  // KESTRUM_PROFILE_COMPILE or KESTRUM_PROFILE_COMPILE_SUMMARY.
  std::vector<DirectRegularDynamicHotFrontier> compute_direct_regular_dynamic_hot_frontiers(
      const mask_vocab::DirectRegularTerminalSupport& support) const;
  // The stored hot frontier whose values are the top values of `g`, a set
  // of one-value stacks; none for deeper stacks, a set that also holds the
  // empty stack, or with a template parser. Matches a set built from a
  // stored frontier by node identity before comparing values.
  const DirectRegularDynamicHotFrontier* direct_regular_dynamic_hot_frontier_for_gss(const glr::ParseGss& g) const;

  // ---- Parser-backend access (parser_backend.cc).
  // The retained LR table; stops with kLrRuntimeAccessForbidden when none.
  const parse_table::GLRTable& retained_lr_table() const;
  const BitSet* parser_advance_row(std::uint32_t state) const;
  bool parser_advance_row_intersects(std::uint32_t state, const BitSet& terminals) const;
  bool parser_has_controls() const;
  std::set<std::uint32_t> parser_control_terminals() const;
  bool parser_is_control_terminal(std::uint32_t terminal) const;

  // ---- Runtime cache rebuild (runtime_rebuild.cc).
  void rebuild_runtime_caches_impl(
      bool keep_loaded_packed_dwa_dense_cache,
      std::optional<std::vector<std::shared_ptr<const FastCommitTemplateDfas>>>
          prebuilt_fast_template_dfas);
  FastTokenizerTransitions compute_tokenizer_fast_transitions() const;
  static FastTokenizerTransitions compute_tokenizer_fast_transitions_for(
      const tokenizer::Tokenizer& tokenizer);

  // ---- Fields, in declaration order (1 to 111).

  SharedU32s end_tokens;                                                            // 1
  ConstraintRuntimeBackend runtime_backend = ConstraintRuntimeBackend::Static;      // 2
  std::optional<StaticDynamicOverlayMetadata> static_dynamic_overlay;               // 3
  BoundaryTrigger boundary_trigger;                                                 // 4
  OnceCell<BoundaryCandidateSummary> boundary_candidate_summary;                    // 5
  std::vector<LateGrammarSlot> late_grammar_slots;                                  // 6
  OnceCell<Vocab> late_bind_vocab;                                                  // 7
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>
      scoped_ignore_only_tokens;                                                    // 8
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>
      scoped_ignore_prefix_fusions;                                                 // 9
  DWA parser_dwa;                                                                   // 10
  std::shared_ptr<const PackedRuntimeDwa> packed_parser_dwa;                        // 11
  std::optional<Weight> parser_start_final_override;                                // 12
  std::map<std::int32_t, Weight> parser_top_accept;                                 // 13
  std::map<std::int32_t, std::vector<Weight>> parser_top_accept_parts;              // 14
  std::map<std::uint32_t, Weight> direct_regular_l1_complete_by_terminal;           // 15
  std::shared_ptr<const PackedNonDwaWeights> packed_non_dwa_weights;                // 16
  std::vector<DirectRegularWideFrontierAcceptance>
      direct_regular_wide_frontier_acceptance;                                      // 17
  std::vector<DirectRegularDynamicHotFrontier> direct_regular_dynamic_hot_frontiers;  // 18
  std::vector<DirectRegularParserStateAcceptance>
      direct_regular_parser_state_acceptance;                                       // 19
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;          // 20
  ParserTableStorage table;                                                         // 21
  std::vector<std::string> terminal_display_names;                                  // 22
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;                                // 23
  std::shared_ptr<const PreparedCompletion> boundary_completion_index;              // 24
  bool tokenizer_has_epsilon_transitions = false;                                   // 25
  std::optional<std::uint32_t> ignore_terminal;                                     // 26
  std::vector<SpecialTokenTerminal> special_token_terminals;                        // 27
  DynamicMaskVocab dynamic_mask_vocab;                                              // 28
  OnceCell<DynamicMaskVocab> lazy_dynamic_mask_vocab;                               // 29
  SharedU32s empty_byte_token_ids;                                                  // 30
  std::map<std::uint32_t, Weight> possible_matches;                                 // 31
  bool possible_matches_complete = false;                                           // 32
  std::vector<std::uint32_t> state_to_internal_tsid;                                // 33
  std::vector<std::vector<std::uint32_t>> internal_tsid_to_states;                  // 34
  OnceCell<std::vector<std::vector<std::uint32_t>>> deferred_internal_tsid_to_states;  // 35
  std::vector<std::vector<std::uint32_t>> composition_reset_tokens_by_terminal;     // 36
  std::map<std::string, std::uint32_t> unbound_grammar_placeholders;                // 37
  std::vector<std::optional<fa::DFA>> composition_parser_templates_by_terminal;     // 38
  std::vector<std::optional<TerminalCharacterization>>
      composition_parser_characterizations_by_terminal;                             // 39
  std::optional<CompositionGrammarSummary> composition_grammar_summary;             // 40
  std::vector<std::vector<std::uint32_t>> terminal_live_states;                     // 41
  std::vector<std::uint32_t> state_internal_tsid_offsets;                           // 42
  std::vector<std::uint32_t> state_internal_tsids;                                  // 43
  std::optional<std::uint32_t> runtime_source_state_offset;                         // 44
  std::vector<std::uint32_t> runtime_product_source_offsets;                        // 45
  std::vector<std::uint32_t> runtime_product_source_states;                         // 46
  std::vector<std::uint32_t> runtime_product_exact_source_states;                   // 47
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t>
      runtime_product_state_by_source_subset;                                       // 48
  std::vector<std::shared_ptr<const CommitTemplateDfas>> template_dfas_by_terminal;  // 49
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>>
      fast_template_dfas_by_terminal;                                               // 50
  std::shared_ptr<const TemplateParser> template_parser;                            // 51
  std::vector<std::uint32_t> original_token_to_internal;                            // 52
  std::shared_ptr<const PackedOriginalTokenMap> packed_original_token_to_internal;  // 53
  OnceCell<std::vector<std::uint32_t>> deferred_original_token_to_internal;         // 54
  std::vector<std::vector<std::uint32_t>> internal_token_to_tokens;                 // 55
  OnceCell<std::vector<std::vector<std::uint32_t>>> deferred_internal_token_to_tokens;  // 56
  TokenBytesMap token_bytes;                                                        // 57
  std::shared_ptr<const PackedTokenBytes> packed_token_bytes;                       // 58
  std::map<std::uint32_t, std::vector<std::uint8_t>> internal_token_bytes;          // 59
  std::vector<std::optional<std::vector<std::uint8_t>>> token_bytes_dense;          // 60
  std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>>
      internal_token_buf_masks;                                                     // 61
  std::vector<std::vector<std::uint32_t>> word_group_buf_masks;                     // 62
  DenseBufMaskRows pair_word_group_buf_masks;                                       // 63
  DenseBufMaskRows quad_word_group_buf_masks;                                       // 64
  DenseBufMaskRows super_word_group_buf_masks;                                      // 65
  DenseBufMaskRows mega_word_group_buf_masks;                                       // 66
  DenseBufMaskRows giga_word_group_buf_masks;                                       // 67
  std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>>
      word_group_sparse_masks;                                                      // 68
  DenseBufMaskRows word_group_prefix_buf_masks;                                     // 69
  std::vector<std::size_t> word_group_sparse_prefix_entries;                        // 70
  std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>>
      quad_group_sparse_masks;                                                      // 71
  std::vector<std::optional<std::vector<std::uint32_t>>> quad_group_dense_masks;    // 72
  std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>>
      byte_group_sparse_masks;                                                      // 73
  std::vector<std::optional<std::vector<std::uint32_t>>> byte_group_dense_masks;    // 74
  std::size_t word_group_sparse_total_entries = 0;                                  // 75
  std::size_t word_group_sparse_max_entries = 0;                                    // 76
  std::vector<std::uint32_t> all_tokens_buf_mask;                                   // 77
  std::size_t internal_token_dense_words = 0;                                       // 78
  absl::flat_hash_map<std::size_t, SharedU64s> weight_token_dense_masks;            // 79
  PackedDwaDenseWeightMaskCache packed_dwa_token_dense_masks;                       // 80
  absl::flat_hash_map<std::size_t, std::vector<std::uint32_t>> weight_token_buf_masks;  // 81
  absl::flat_hash_map<std::size_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>>
      weight_token_sparse_buf_masks;                                                // 82
  absl::flat_hash_set<std::size_t> direct_sparse_weight_token_sets;                 // 83
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, SharedU64s>
      seed_terminal_dense;                                                          // 84
  std::shared_ptr<SeedTerminalDenseFallback> seed_terminal_dense_fallback;          // 85
  SharedU64s seed_universe_dense;                                                   // 86
  FastDwaTransitions dwa_fast_transitions;                                          // 87
  bool parser_runtime_caches_prebuilt = false;                                      // 88
  std::vector<IndexedDagDenseTransitionRow> indexed_dag_dense_transitions;          // 89
  std::vector<IndexedDagDenseTransitionMasks> indexed_dag_dense_finals;             // 90
  FastTokenizerTransitions tokenizer_fast_transitions;                              // 91
  std::vector<std::optional<std::vector<std::uint32_t>>> heavy_token_dense_masks;   // 92
  std::vector<PackedInternalTokenBufMask> internal_token_buf_flat;                  // 93
  std::optional<BackedInternalTokenBufMasks> backed_internal_token_buf_flat;        // 94
  std::vector<std::uint32_t> internal_token_buf_offsets;                            // 95
  std::size_t total_internal_buf_cost = 0;                                          // 96
  std::vector<std::size_t> heavy_token_indices;                                     // 97
  std::size_t heavy_total_cost = 0;                                                 // 98
  std::size_t light_avg_cost_x256 = 0;                                              // 99
  std::vector<std::size_t> internal_token_buf_op_costs;                             // 100
  std::vector<std::size_t> word_group_buf_op_costs;                                 // 101
  FinalMaskMapping final_mask_mapping;                                              // 102
  std::vector<std::int32_t> parser_state_domain_labels;                             // 103
  std::optional<lexer::Expr> ignore_expr;                                           // 104
  std::shared_ptr<const std::vector<std::uint8_t>> serialized_artifact_cache;       // 105
  std::optional<DeferredTerminalExprBytes> deferred_terminal_exprs_blob;            // 106
  OnceCell<std::shared_ptr<const std::vector<lexer::Expr>>> deferred_terminal_exprs;  // 107
  std::optional<DeferredCompositionMetadataBytes> deferred_composition_metadata_blob;  // 108
  bool composition_link_metadata_materialized = false;                              // 109
  std::optional<DeferredRuleBytes> deferred_table_rules_blob;                       // 110
  OnceCell<std::shared_ptr<const std::vector<grammar::Rule>>> deferred_table_rules;  // 111

 private:
  Constraint(const Constraint&) = default;
};

// Special-token terminals of a flat grammar's terminal list, sorted by
// (token id, terminal id); equal pairs all kept.
std::vector<SpecialTokenTerminal> collect_special_token_terminals(
    std::span<const grammar::Terminal> terminals);

// The token ids of the set bits of output-mask words, ascending, when
// there are at most 16; none from the 17th on.
std::optional<std::vector<std::uint32_t>> initial_commit_prime_token_ids(
    std::span<const std::uint32_t> words);

// Which parser backend the dynamic compile uses.
enum class DynamicParserBackend : std::uint8_t { OrdinaryDynamic, TemplateDfa };
// Reads KESTRUM_DYNAMIC_TEMPLATE_DFA on every call: "1", "on", "yes" or
// "true" (trimmed, exact case) select the template-DFA backend.
DynamicParserBackend ordinary_dynamic();

}  // namespace kestrum::constraint
