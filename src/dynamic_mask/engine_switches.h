// Switches and profiling of the dynamic mask engine.
//
// Parse rules: presence (set, whatever the value, is on), absence (unset is
// on), `env_flag` (unset or invalid text: the default; trimmed and
// lower-cased, "", "0", "no", "off" and "false" are off, anything else on),
// exact (on only for "1" or "true" as written) and unsigned decimal (an
// optional "+" then digits, nothing else, no overflow). Process-wide values
// are read once on first use and kept; concurrent first users wait for the
// one read, and later changes of the environment have no effect. Each
// numeric or list rule is also exposed as a pure function of the raw value
// (`*_rule`, nullptr for unset) so that it can be checked without the
// process-wide value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum::dynamic_mask {

bool env_flag(const char* name, bool default_value);
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view raw);

// A walker choice of this thread (an enum whose default is `Selected`)
// that tests and benchmarks set for a scope without touching the process
// environment: the value set while alive, the previous one restored after.
template <class Choice>
class ScopedThreadChoice {
 public:
  explicit ScopedThreadChoice(Choice c) : previous_(current()) { current() = c; }
  ~ScopedThreadChoice() { current() = previous_; }
  ScopedThreadChoice(const ScopedThreadChoice&) = delete;
  ScopedThreadChoice& operator=(const ScopedThreadChoice&) = delete;

  // The choice in force on this thread.
  static Choice& current() {
    thread_local Choice choice = Choice::Selected;
    return choice;
  }

 private:
  Choice previous_;
};

// ---- Profiling.

// KESTRUM_PROFILE_DYNAMIC_MASK (presence) or the generation named by
// KESTRUM_PROFILE_DYNAMIC_MASK_GENERATION (unsigned decimal).
bool dynamic_mask_profile_enabled(std::uint64_t generation);
// KESTRUM_PROFILE_DYNAMIC_PREWALK_PHASES set.
bool dynamic_mask_prewalk_profile_enabled();
// KESTRUM_PROFILE_DYNAMIC_PROOF_PHASES set.
bool dynamic_mask_proof_profile_enabled();
// KESTRUM_PROFILE_DYNAMIC_FLAT16_PHASES set.
bool dynamic_mask_flat16_profile_enabled();
// KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS set: walks and scan caches
// keep their work counters and print them.
bool config_transitions_profile_enabled();
// KESTRUM_PROFILE_DYNAMIC_RELEVANT_TERMINALS, read at every call: the
// value split at ",", each piece trimmed and parsed as a u32, unparsable
// pieces skipped; none when unset or not valid UTF-8.
std::optional<std::vector<std::uint32_t>> profile_relevant_terminals();
std::optional<std::vector<std::uint32_t>> profile_relevant_terminals_rule(const char* raw);

// KESTRUM_PREPARE_TOKEN_SLICES set (read once per process): the run-time
// preparation installs the token slices and the master admitted-word table.
// On a 128k-token vocabulary they cost a few hundred ms and several MB per
// constraint, so by default the master route (their only reader) builds
// them on its first use instead.
bool token_slices_enabled();
// KESTRUM_DISABLE_LAZY_TOKEN_SLICES (presence, once per process): without
// eager slices, the master route does not build them on its first use
// either (and so never runs).
bool lazy_token_slices_disabled();

// ---- Result cache.

// KESTRUM_DISABLE_DYNAMIC_MASK_CACHE unset.
bool dynamic_mask_cache_enabled();
// KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY set: key formed, no
// lookup, no store.
bool dynamic_mask_cache_key_only();
// KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY set: never store.
bool dynamic_mask_cache_lookup_only();
// KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US (unsigned decimal,
// default 20; 0 turns the timing off).
std::uint64_t dynamic_mask_cache_min_store_us();
std::uint64_t dynamic_mask_cache_min_store_us_rule(const char* raw);
// KESTRUM_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY, `env_flag` (on),
// read at every call.
bool dynamic_virtual_dense_cache_key();

// ---- Root seeding and walks.

// KESTRUM_DISABLE_ROOT_ADMISSION_MEMO unset.
bool root_admission_memo_enabled();
// KESTRUM_ASSERT_ROOT_ADMISSION_MEMO set: memo answers are recomputed and
// compared.
bool root_admission_memo_verify();
// KESTRUM_DISABLE_RAW_TERMINAL_RADIUS unset.
bool raw_terminal_radius_enabled();
// KESTRUM_DYNAMIC_USE_CACHED_TOPOLOGY exactly "1" or "true".
bool dynamic_use_cached_topology();
bool exact_rule(const char* raw);
// KESTRUM_DISABLE_FULL_WALK_ACCELERATION not "1", "on", "yes" or "true"
// (trimmed, any case).
bool full_walk_acceleration_enabled();
// KESTRUM_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT set: a single root inside
// its one admitted terminal walks as a direct lane (direct_residual.h).
bool physical_first_match_direct_enabled();
// The word route of a single root with a virtual residual coordinate
// (word_route.h). KESTRUM_DISABLE_DIRECT_RESIDUAL_WORD_SLICE unset
// (presence turns it off), read once.
bool direct_residual_word_slice_enabled();
// KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE, read once: the
// value with white space trimmed at both ends, unsigned decimal; 500 when
// unset, not UTF-8 or unparsable (0 is a value).
std::uint64_t direct_residual_word_route_permille();
std::uint64_t direct_residual_word_route_permille_rule(const char* raw);
// KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT, read at
// every word-route proof, same rule, default 8192 (0 is a value).
std::uint64_t direct_residual_word_slice_work_limit();
std::uint64_t direct_residual_word_slice_work_limit_rule(const char* raw);
// KESTRUM_PROFILE_WORD_ROUTE set, read at every cost test.
bool word_route_profile_enabled();
// The word route for tests that check the walk over the word trie on
// states whose word tokens are all allowed, without a residual runtime to
// prove it: Selected leaves the route to its coordinate, cost test and
// proof; Forced walks the word trie for every single-root generic walk of
// a vocabulary with a word slice, unproven. Never forced outside tests.
enum class WordRoute : std::uint8_t { Selected, Forced };
inline WordRoute word_route_choice() { return ScopedThreadChoice<WordRoute>::current(); }
using ScopedWordRoute = ScopedThreadChoice<WordRoute>;
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET: unset 4; "", "0",
// "false" none; "1", "true" 32; a u32 that number; anything else 32.
std::optional<std::uint32_t> config_scalar_conditioned_budget();
std::optional<std::uint32_t> config_scalar_conditioned_budget_rule(const char* raw);

// ---- Modes of the generic walk (walk_driver.h).

// KESTRUM_DISABLE_SINGLE_BYTE_ROOT_WALK unset (presence turns it off, read
// once): a single root of the generic walk that can take at most eight
// first bytes walks only the root subtrees of those bytes; a dense walk
// from one bare root whose lexer state has one live byte walks only that
// byte's root subtree. The thread's SingleByteRootWalk choice below
// overrides it (Off: never, Forced: always).
bool single_byte_root_walk_enabled();

// The prefix probe of one walk: after a single bare branch steps to a
// coordinate where no terminal ends, ask whether its stacks still admit a
// terminal the lexer can complete from there; a blocked branch dies (and,
// with dead skip, its subtree is skipped at once). Probing stops for the
// rest of the walk after `budget` probes in a row that removed no token.
struct PrefixProbeSettings {
  bool enabled = false;
  bool dead_skip = false;
  std::optional<std::uint32_t> budget;
};
// The settings of a walk of a state at commit generation `generation`:
// the budget is the one of config_scalar_conditioned_budget(); probes with
// dead skip run when it is some or
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP is set, probes
// without it when only KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED is set;
// none with KESTRUM_PROFILE_SKIP_PREFIX_PROBES, nor after generation 0 with
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY. With no
// variable set: probes with dead skip, budget 4. This thread's
// PrefixProbes choice overrides the switches.
PrefixProbeSettings prefix_probe_settings_for(std::uint64_t generation);

// For callers that compare the walk's modes on one state (tests,
// benchmarks) without touching the process environment: Selected leaves
// the probes to the switches; Off turns them off; Unbudgeted probes every
// plain step with dead skip; NoDeadSkip probes every plain step and walks a
// blocked edge on as dead.
enum class PrefixProbes : std::uint8_t { Selected, Off, Unbudgeted, NoDeadSkip };
inline PrefixProbes prefix_probes_choice() { return ScopedThreadChoice<PrefixProbes>::current(); }
using ScopedPrefixProbes = ScopedThreadChoice<PrefixProbes>;

// The single-byte root walk for the same callers: Selected leaves it to
// its switch, Off never takes it, Forced takes it for every root it
// applies to, whatever the number of first bytes and the share of the
// trie they cover.
enum class SingleByteRootWalk : std::uint8_t { Selected, Off, Forced };
inline SingleByteRootWalk single_byte_root_walk_choice() { return ScopedThreadChoice<SingleByteRootWalk>::current(); }
using ScopedSingleByteRootWalk = ScopedThreadChoice<SingleByteRootWalk>;

// ---- The generic walk's hot-scalar lane (hot_scalar_edges.h), each read
// once per process.

// `env_flag`(KESTRUM_EXPERIMENT_HOT_SCALAR_CACHE, on): the configuration
// table keeps hot-scalar slots (walk_tables.h) and the lane may run.
bool hot_scalar_cache_enabled();
// `env_flag`(KESTRUM_EXPERIMENT_HOT_SCALAR_PERSIST, off): the configuration
// table's hot-scalar cache outlives its walk in a per-thread store
// (hot_scalar_cache.h).
bool hot_scalar_persist_enabled();
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED set.
bool config_scalar_conditioned();
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP set.
bool config_scalar_conditioned_dead_skip();
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY set.
bool config_scalar_conditioned_initial_only();
// KESTRUM_PROFILE_SKIP_PREFIX_PROBES set.
bool skip_prefix_probes();
// KESTRUM_PROFILE_HOT_SCALAR_CACHE set.
bool hot_scalar_cache_profile_enabled();
// KESTRUM_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE present (any value,
// the empty one included): virtual lexer states with one dense key share
// a row of configuration cells (virtual_dense_rows.h).
bool virtual_dense_cell_cache_enabled();

// Whether the hot-scalar gate is open, for callers that compare the lane
// with the walk on one state (tests, benchmarks) without touching the
// process environment: Selected leaves it to the switches and the root,
// Off closes it, Forced opens it for every root the lane can carry.
enum class HotScalarGate : std::uint8_t { Selected, Off, Forced };
inline HotScalarGate hot_scalar_gate_choice() { return ScopedThreadChoice<HotScalarGate>::current(); }
using ScopedHotScalarGate = ScopedThreadChoice<HotScalarGate>;

// ---- Walker choice.

// KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK unset (presence turns it off),
// read at every call: lexers whose start state dispatches to fixed roots
// by epsilon moves walk over a cached subset table (subset_walk.h).
bool scalar_dispatch_full_walk_enabled();
// KESTRUM_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER set (presence), read at
// every call: walks ask no precollapse master decision.
bool precollapse_master_disabled();
// KESTRUM_DISABLE_GENERIC_MASTER_PROOF unset (presence turns it off), read
// once per process: dense walks (flat, subset and lazy union tables) look
// for a master before walking and walk the master trie under one.
bool dense_master_proof_enabled();

// KESTRUM_DISABLE_DENSE_FULL_WALK unset (presence turns it off): the dense
// walk serves flat tables of trie depth bound up to 254.
bool dense_full_walk_enabled();
// KESTRUM_DISABLE_DENSE_HOT_LANE unset (presence turns it off).
bool dense_hot_lane_enabled();
// KESTRUM_EXPERIMENT_DENSE_HOT_NEGATIVE set: the hot lane starts from every
// token and clears the rejected ones.
bool dense_hot_negative_enabled();
// KESTRUM_DISABLE_LIVE_BRANCH_WITNESS unset or false-like (empty, 0, no,
// off, false; any case, blanks trimmed); read once.
bool live_branch_witness_enabled();
// KESTRUM_DISABLE_COMPACT_BOUNDARY_ROWS unset or false-like (empty, 0, no,
// off, false; any case) keeps the compact boundary rows; read once.
bool compact_boundary_rows_enabled();
// KESTRUM_DISABLE_ROW_LIVENESS, same rule: on makes every boundary question
// of the walk's parser cache go through the admitted sets instead of the
// top parser state's rows; read once.
bool row_liveness_enabled();
// KESTRUM_EXPERIMENT_DENSE_ROW_INTERNING set (presence, read once): with
// acceleration, the dense walk's parser cache reuses an entry whose stacks
// equal a new child's (walk_parser_cache.h). Off by default: keying every
// child past 32 entries cost more than the shared memos saved (C-like
// grammar over Llama 3, dense walk: median step about 15 % slower). A
// thread may override it (ScopedDenseRowInterning) to compare both on one
// state.
enum class DenseRowInterning : std::uint8_t { Selected, Off, On };
using ScopedDenseRowInterning = ScopedThreadChoice<DenseRowInterning>;
bool dense_row_interning_enabled();
// KESTRUM_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS (unsigned decimal, read once,
// 4096 when unset or unparsable): a single-byte root range of at least this
// many ops still starts with the hot lane over the whole trie; a smaller
// one is walked without it.
std::uint64_t dense_hot_min_root_ops();
std::uint64_t dense_hot_min_root_ops_rule(const char* raw);
// KESTRUM_EXPERIMENT_DENSE_HOT_ROOT_RANGE set (presence, read once): a
// dense walk narrowed to one root byte's subtree whose first op is that
// byte's root edge runs the hot lane over that range alone.
bool dense_hot_root_range_enabled();
// KESTRUM_DISABLE_PARSER_NARROW_HOT absent (presence, read once): a bounded
// root-range lane tests every step when its one root's parser row admits a
// single terminal while the root lexer state can still end others.
bool parser_narrow_hot_enabled();
// KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE set (presence, read once): such a
// range is checked before the lane runs and reported (root_range_assert);
// KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION (unsigned decimal, read
// once, none when unset or unparsable) names a generation whose every
// report is printed, beside the first report of the process.
bool dense_hot_root_range_assert_enabled();
std::optional<std::uint64_t> dense_hot_root_range_assert_generation();
// KESTRUM_PROFILE_DENSE_HOT_SELECTION_GENERATION (unsigned decimal, read
// once): the generation whose dense walks print their hot-lane selection.
std::optional<std::uint64_t> dense_hot_selection_generation();
// The optional unsigned decimal rule of the two above (nullptr for unset).
std::optional<std::uint64_t> optional_decimal_rule(const char* raw);
// KESTRUM_EXPERIMENT_DENSE_OUTPUT_MODES set (presence, read once): the
// dense walk picks its output mode per walk (dense_output.h: deferred
// when no ignore terminal and no guard, positive for a singleton or
// two-terminal root, else negative from every token); otherwise it always
// writes positive. Off by default: walks that are not positive lose the hot
// lane (JSON over Llama 3: median step about three times slower). A thread
// may override it (ScopedDenseOutputModes).
enum class DenseOutputModes : std::uint8_t { Selected, Off, On };
using ScopedDenseOutputModes = ScopedThreadChoice<DenseOutputModes>;
bool dense_output_modes_enabled();
// Read once, each by presence, for the output-mode choice above:
// KESTRUM_EXPERIMENT_FORCE_POSITIVE_REBUILD (positive without an ignore
// terminal or guard), KESTRUM_DISABLE_SINGLETON_POSITIVE_REBUILD and
// KESTRUM_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD (turn off the
// singleton and effective-singleton positive starts).
bool force_positive_rebuild();
bool singleton_positive_rebuild_enabled();
bool effective_singleton_positive_rebuild_enabled();
// KESTRUM_EXPERIMENT_NARROWED_RESTARTS (set means on, off by default): the
// configuration walk restarts its lexer after a terminal in the start
// configuration narrowed to the terminals the new stacks may shift, and
// settles boundary questions with at most 16 futures by shifting them;
// read once. Off by default: on the C-like benchmark the walk is about 20%
// slower with it (the narrowed copies are configurations of their own, with
// rows of their own, and keep branches apart that would share one).
bool narrowed_restarts_enabled();
// KESTRUM_DISABLE_MANY_TRANSITION_CACHE (env_flag_enabled: set and not a
// false word turns it off): the generic walk interns its branch sets and
// remembers their byte transitions (FullWalkManyTransitionCache, at most
// 2048 sets per walk), so a step taken before from an equal set is one
// table read; read once. A thread may override it
// (ScopedManyTransitionCache).
enum class ManyTransitionCache : std::uint8_t { Selected, Off, On };
using ScopedManyTransitionCache = ScopedThreadChoice<ManyTransitionCache>;
bool many_transition_cache_enabled();
// KESTRUM_EXPERIMENT_PROJECTION_UNIONS (set means on, off by default): the
// configuration walk carries guard-less branches of one parser entry as one
// branch on the union configuration; read once. Off by default for the
// same reason.
bool projection_unions_enabled();
// Whether the dense walk of a state of `generation` prints its kernel
// lines: KESTRUM_PROFILE_DYNAMIC_KERNEL_GENERATION, read at every call, is
// that generation in decimal (an optional '+' then digits, no blanks).
bool dense_kernel_profile_enabled(std::uint64_t generation);

// Which walker serves flat tables, for callers that compare or time the
// walkers on one state (tests, benchmarks) without touching the process
// environment. Selected leaves the choice to the switches above. The last
// two run the dense walk's hot lane in its other forms (testing liveness
// only at token ends; one lane per root byte's range of the trie).
enum class FlatWalker : std::uint8_t {
  Selected,
  Generic,
  Dense,
  DenseWithoutHotLane,
  DenseLaneUntested,
  DenseLaneByRootRanges
};
// The choice in force on this thread.
inline FlatWalker flat_walker_choice() { return ScopedThreadChoice<FlatWalker>::current(); }
// Sets the choice for this thread while alive; restores the previous one.
using ScopedFlatWalker = ScopedThreadChoice<FlatWalker>;

// ---- Lazy union walks (lazy_union_walk.h).

// KESTRUM_DISABLE_LAZY_UNION_WALK unset (presence turns it off, read once):
// dense walks from several lexer states over one parser entry walk the
// vocabulary's shared lazy union table, and so do the roots of a scalar
// dispatch without a cached subset table. Off, no walk touches that cache.
bool lazy_union_walk_enabled();
// KESTRUM_EXPERIMENT_LAZY_UNION_DISPATCH set (read once): lexers with
// epsilon moves whose moves leave only states no byte reaches walk their
// roots' physical state sets over the lazy union table instead of the
// configuration table also where the scalar dispatch does not run.
bool lazy_union_dispatch_enabled();
// The lazy union walks for callers that compare or time them on one state
// (tests, benchmarks): Selected leaves them to the switches above, Off
// never takes them, On takes both roads wherever they apply.
enum class LazyUnionWalk : std::uint8_t { Selected, Off, On };
inline LazyUnionWalk lazy_union_walk_choice() { return ScopedThreadChoice<LazyUnionWalk>::current(); }
using ScopedLazyUnionWalk = ScopedThreadChoice<LazyUnionWalk>;

// ---- Prepared vocabularies.

enum class PreparedVocabularyPolicy : std::uint8_t { Eager, LazyOnly, DeadHeadPreflight };
// `env_flag`(KESTRUM_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT, on) gives
// DeadHeadPreflight; else `env_flag`(KESTRUM_PREPARED_VOCAB_DEFER_ONLY, off)
// gives LazyOnly, otherwise Eager.
PreparedVocabularyPolicy prepared_vocabulary_policy();
// KESTRUM_BOUNDARY_PACKED_VOCAB, `env_flag` (on).
bool prepared_vocabulary_packed();
// KESTRUM_PREPARED_VOCAB_BORROW_BYTES, exact.
bool prepared_vocabulary_borrow_bytes();
// KESTRUM_BOUNDARY_PRUNED_FIXED_VOCABULARY, `env_flag` (on).
bool prepared_vocabulary_pruned_fixed();
// KESTRUM_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES: unsigned decimal clamped
// to 1..2; unparsable 2.
std::size_t prepared_vocabulary_preflight_prefix_bytes();
// KESTRUM_PREPARED_VOCAB_VIEW_CAPACITY: unsigned decimal clamped to
// 1..256; unparsable 64.
std::size_t prepared_vocabulary_view_capacity();
// An unsigned decimal clamped to lo..hi; unset or unparsable: `fallback`.
std::size_t clamped_decimal_rule(const char* raw, std::size_t lo, std::size_t hi, std::size_t fallback);

// ---- Recursive provider (one process-wide copy per caller).

// KESTRUM_CLOSED_ADMISSION_SUPPORT and KESTRUM_EPSILON_ONLY_RESETS,
// `env_flag` (on), read at every call: callers keep their own copy.
bool closed_admission_support_rule();
bool epsilon_only_resets_rule();
// KESTRUM_PROFILE_CLOSED_SUPPORT: split at ",", each piece an unsigned
// decimal (not trimmed), unparsable pieces skipped; unset is empty.
std::vector<std::uint64_t> closed_support_profile_generations_rule(const char* raw);

}  // namespace kestrum::dynamic_mask
