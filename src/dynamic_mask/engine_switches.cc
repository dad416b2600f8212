// Dynamic engine switches. Entry: engine_switches.h.
#include "dynamic_mask/engine_switches.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/env.h"

namespace kestrum::dynamic_mask {

bool env_flag(const char* name, bool default_value) {
  const std::optional<std::string> v = env_normalized(name);
  if (!v) return default_value;
  return !(v->empty() || *v == "0" || *v == "no" || *v == "off" || *v == "false");
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view raw) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// A thread's override of an on/off switch, through a choice whose values
// are Selected (none: the switch decides), Off and one that turns it on.
template <class Choice>
std::optional<bool> thread_override(Choice c) {
  if (c == Choice::Selected) return std::nullopt;
  return c != Choice::Off;
}

struct ProfileSelector {
  std::optional<std::uint64_t> generation;
  bool all = false;
};

ProfileSelector read_selector() {
  ProfileSelector s;
  s.all = env_present("KESTRUM_PROFILE_DYNAMIC_MASK");
  if (auto raw = env_raw("KESTRUM_PROFILE_DYNAMIC_MASK_GENERATION")) s.generation = parse_unsigned_decimal(*raw);
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

template <class F>
void split_commas(std::string_view s, F f) {
  for (;;) {
    const std::size_t comma = s.find(',');
    f(s.substr(0, comma));
    if (comma == std::string_view::npos) return;
    s.remove_prefix(comma + 1);
  }
}

const char* raw_or_null(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

// An unsigned decimal after trimming Unicode white space at both ends;
// `fallback` when unset, not UTF-8 or unparsable.
std::uint64_t trimmed_unsigned_or(const char* raw, std::uint64_t fallback) {
  if (raw == nullptr) return fallback;
  return parse_env_u64(raw).value_or(fallback);
}

}  // namespace

bool dynamic_mask_profile_enabled(std::uint64_t generation) {
  const ProfileSelector& s = KESTRUM_ENV_ONCE(read_selector());
  return s.all || (s.generation && *s.generation == generation);
}

bool dynamic_mask_prewalk_profile_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_DYNAMIC_PREWALK_PHASES"));
}

bool dynamic_mask_proof_profile_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_DYNAMIC_PROOF_PHASES"));
}

bool dynamic_mask_flat16_profile_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_DYNAMIC_FLAT16_PHASES"));
}

bool config_transitions_profile_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS"));
}

std::optional<std::vector<std::uint32_t>> profile_relevant_terminals_rule(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  if (!normalize_env_value(raw)) return std::nullopt;  // not valid UTF-8
  std::vector<std::uint32_t> out;
  split_commas(raw, [&](std::string_view piece) {
    const std::string_view t = trim_ascii(piece);
    if (auto n = parse_unsigned_decimal(t); n && *n <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(*n));
  });
  return out;
}

std::optional<std::vector<std::uint32_t>> profile_relevant_terminals() {
  const std::optional<std::string> raw = env_raw("KESTRUM_PROFILE_DYNAMIC_RELEVANT_TERMINALS");
  return profile_relevant_terminals_rule(raw_or_null(raw));
}

bool dynamic_mask_cache_enabled() {
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_DYNAMIC_MASK_CACHE"));
}

bool dynamic_mask_cache_key_only() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY"));
}

bool dynamic_mask_cache_lookup_only() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY"));
}

std::uint64_t dynamic_mask_cache_min_store_us_rule(const char* raw) {
  if (raw == nullptr) return 20;
  return parse_unsigned_decimal(raw).value_or(20);
}

std::uint64_t dynamic_mask_cache_min_store_us() {
  return KESTRUM_ENV_ONCE(dynamic_mask_cache_min_store_us_rule(
      raw_or_null(env_raw("KESTRUM_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US"))));
}

bool dynamic_virtual_dense_cache_key() { return env_flag("KESTRUM_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY", true); }

bool root_admission_memo_enabled() {
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_ROOT_ADMISSION_MEMO"));
}

bool root_admission_memo_verify() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_ASSERT_ROOT_ADMISSION_MEMO")); }

bool raw_terminal_radius_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_RAW_TERMINAL_RADIUS")); }

bool exact_rule(const char* raw) {
  if (raw == nullptr) return false;
  const std::string_view v(raw);
  return v == "1" || v == "true";
}

bool dynamic_use_cached_topology() {
  return KESTRUM_ENV_ONCE(exact_rule(raw_or_null(env_raw("KESTRUM_DYNAMIC_USE_CACHED_TOPOLOGY"))));
}

bool full_walk_acceleration_enabled() {
  return KESTRUM_ENV_ONCE(!env_true_only("KESTRUM_DISABLE_FULL_WALK_ACCELERATION"));
}

bool token_slices_enabled() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_PREPARE_TOKEN_SLICES")); }
bool lazy_token_slices_disabled() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_DISABLE_LAZY_TOKEN_SLICES")); }

bool direct_residual_word_slice_enabled() {
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_DIRECT_RESIDUAL_WORD_SLICE"));
}
std::uint64_t direct_residual_word_route_permille_rule(const char* raw) {
  return trimmed_unsigned_or(raw, 500);
}
std::uint64_t direct_residual_word_route_permille() {
  return KESTRUM_ENV_ONCE(direct_residual_word_route_permille_rule(
      raw_or_null(env_raw("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE"))));
}
std::uint64_t direct_residual_word_slice_work_limit_rule(const char* raw) { return trimmed_unsigned_or(raw, 8192); }
std::uint64_t direct_residual_word_slice_work_limit() {
  return direct_residual_word_slice_work_limit_rule(
      std::getenv("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT"));
}
bool word_route_profile_enabled() { return env_present("KESTRUM_PROFILE_WORD_ROUTE"); }

bool physical_first_match_direct_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT"));
}

bool scalar_dispatch_full_walk_enabled() { return !env_present("KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK"); }
bool precollapse_master_disabled() { return env_present("KESTRUM_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER"); }
bool dense_master_proof_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_GENERIC_MASTER_PROOF")); }
bool dense_full_walk_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_DENSE_FULL_WALK")); }
bool dense_hot_lane_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_DENSE_HOT_LANE")); }
bool dense_hot_negative_enabled() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DENSE_HOT_NEGATIVE")); }
bool live_branch_witness_enabled() {
  return KESTRUM_ENV_ONCE(!env_flag_enabled("KESTRUM_DISABLE_LIVE_BRANCH_WITNESS"));
}
bool compact_boundary_rows_enabled() {
  return KESTRUM_ENV_ONCE(!env_flag_enabled("KESTRUM_DISABLE_COMPACT_BOUNDARY_ROWS"));
}
bool dense_kernel_profile_enabled(std::uint64_t generation) {
  const std::optional<std::string> raw = env_raw("KESTRUM_PROFILE_DYNAMIC_KERNEL_GENERATION");
  if (!raw || raw->empty() || trim_ascii(*raw).size() != raw->size()) return false;
  const std::optional<std::uint64_t> g = parse_env_u64(*raw);
  return g && *g == generation;
}
bool dense_row_interning_enabled() {
  if (const std::optional<bool> o = thread_override(ScopedDenseRowInterning::current())) return *o;
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DENSE_ROW_INTERNING"));
}
bool single_byte_root_walk_enabled() {
  if (const std::optional<bool> o = thread_override(ScopedSingleByteRootWalk::current())) return *o;
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_SINGLE_BYTE_ROOT_WALK"));
}
std::uint64_t dense_hot_min_root_ops_rule(const char* raw) {
  if (raw == nullptr) return 4096;
  return parse_unsigned_decimal(raw).value_or(4096);
}
std::uint64_t dense_hot_min_root_ops() {
  return KESTRUM_ENV_ONCE(dense_hot_min_root_ops_rule(std::getenv("KESTRUM_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS")));
}
bool dense_hot_root_range_enabled() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DENSE_HOT_ROOT_RANGE")); }
bool parser_narrow_hot_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_PARSER_NARROW_HOT")); }
bool dense_hot_root_range_assert_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE"));
}
std::optional<std::uint64_t> optional_decimal_rule(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  return parse_unsigned_decimal(raw);
}
std::optional<std::uint64_t> dense_hot_root_range_assert_generation() {
  return KESTRUM_ENV_ONCE(optional_decimal_rule(std::getenv("KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION")));
}
std::optional<std::uint64_t> dense_hot_selection_generation() {
  return KESTRUM_ENV_ONCE(optional_decimal_rule(std::getenv("KESTRUM_PROFILE_DENSE_HOT_SELECTION_GENERATION")));
}
bool dense_output_modes_enabled() {
  if (const std::optional<bool> o = thread_override(ScopedDenseOutputModes::current())) return *o;
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DENSE_OUTPUT_MODES"));
}
bool force_positive_rebuild() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_FORCE_POSITIVE_REBUILD")); }
bool singleton_positive_rebuild_enabled() {
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_SINGLETON_POSITIVE_REBUILD"));
}
bool effective_singleton_positive_rebuild_enabled() {
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD"));
}
bool row_liveness_enabled() { return KESTRUM_ENV_ONCE(!env_flag_enabled("KESTRUM_DISABLE_ROW_LIVENESS")); }
bool projection_unions_enabled() {
  return KESTRUM_ENV_ONCE(env_flag("KESTRUM_EXPERIMENT_PROJECTION_UNIONS", false));
}
bool narrowed_restarts_enabled() {
  return KESTRUM_ENV_ONCE(env_flag("KESTRUM_EXPERIMENT_NARROWED_RESTARTS", false));
}
bool many_transition_cache_enabled() {
  if (const std::optional<bool> o = thread_override(ScopedManyTransitionCache::current())) return *o;
  return KESTRUM_ENV_ONCE(!env_flag_enabled("KESTRUM_DISABLE_MANY_TRANSITION_CACHE"));
}

bool hot_scalar_cache_enabled() { return KESTRUM_ENV_ONCE(env_flag("KESTRUM_EXPERIMENT_HOT_SCALAR_CACHE", true)); }
bool hot_scalar_persist_enabled() {
  return KESTRUM_ENV_ONCE(env_flag("KESTRUM_EXPERIMENT_HOT_SCALAR_PERSIST", false));
}
bool config_scalar_conditioned() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED"));
}
bool config_scalar_conditioned_dead_skip() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP"));
}
bool config_scalar_conditioned_initial_only() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY"));
}
bool skip_prefix_probes() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_SKIP_PREFIX_PROBES")); }
bool hot_scalar_cache_profile_enabled() { return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_HOT_SCALAR_CACHE")); }
bool virtual_dense_cell_cache_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE"));
}

bool lazy_union_walk_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_LAZY_UNION_WALK")); }
bool lazy_union_dispatch_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_EXPERIMENT_LAZY_UNION_DISPATCH"));
}

std::optional<std::uint32_t> config_scalar_conditioned_budget_rule(const char* raw) {
  if (raw == nullptr) return 4;
  const std::optional<std::string> v = normalize_env_value(raw);
  if (!v) return 4;
  if (v->empty() || *v == "0" || *v == "false") return std::nullopt;
  if (*v == "1" || *v == "true") return 32;
  if (auto n = parse_unsigned_decimal(*v); n && *n <= UINT32_MAX && v->front() != '+')
    return static_cast<std::uint32_t>(*n);
  return 32;
}

std::optional<std::uint32_t> config_scalar_conditioned_budget() {
  return KESTRUM_ENV_ONCE(
      config_scalar_conditioned_budget_rule(std::getenv("KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET")));
}


PrefixProbeSettings prefix_probe_settings_for(std::uint64_t generation) {
  PrefixProbeSettings s;
  switch (prefix_probes_choice()) {
    case PrefixProbes::Off:
      return s;
    case PrefixProbes::Unbudgeted:
      s.enabled = s.dead_skip = true;
      return s;
    case PrefixProbes::NoDeadSkip:
      s.enabled = true;
      return s;
    case PrefixProbes::Selected:
      break;
  }
  s.budget = config_scalar_conditioned_budget();
  const bool dead_skip = config_scalar_conditioned_dead_skip() || s.budget.has_value();
  const bool conditioned = config_scalar_conditioned() || dead_skip;
  s.enabled = conditioned && !skip_prefix_probes() && (!config_scalar_conditioned_initial_only() || generation == 0);
  s.dead_skip = dead_skip && !skip_prefix_probes();
  return s;
}

PreparedVocabularyPolicy prepared_vocabulary_policy() {
  return KESTRUM_ENV_ONCE([] {
    if (env_flag("KESTRUM_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT", true)) return PreparedVocabularyPolicy::DeadHeadPreflight;
    return env_flag("KESTRUM_PREPARED_VOCAB_DEFER_ONLY", false) ? PreparedVocabularyPolicy::LazyOnly
                                                                : PreparedVocabularyPolicy::Eager;
  }());
}

bool prepared_vocabulary_packed() { return KESTRUM_ENV_ONCE(env_flag("KESTRUM_BOUNDARY_PACKED_VOCAB", true)); }

bool prepared_vocabulary_borrow_bytes() {
  return KESTRUM_ENV_ONCE(exact_rule(raw_or_null(env_raw("KESTRUM_PREPARED_VOCAB_BORROW_BYTES"))));
}

bool prepared_vocabulary_pruned_fixed() {
  return KESTRUM_ENV_ONCE(env_flag("KESTRUM_BOUNDARY_PRUNED_FIXED_VOCABULARY", true));
}

std::size_t clamped_decimal_rule(const char* raw, std::size_t lo, std::size_t hi, std::size_t fallback) {
  if (raw == nullptr) return fallback;
  const std::optional<std::uint64_t> n = parse_unsigned_decimal(raw);
  if (!n) return fallback;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, lo, hi));
}

std::size_t prepared_vocabulary_preflight_prefix_bytes() {
  return KESTRUM_ENV_ONCE(
      clamped_decimal_rule(raw_or_null(env_raw("KESTRUM_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES")), 1, 2, 2));
}

std::size_t prepared_vocabulary_view_capacity() {
  return KESTRUM_ENV_ONCE(
      clamped_decimal_rule(raw_or_null(env_raw("KESTRUM_PREPARED_VOCAB_VIEW_CAPACITY")), 1, 256, 64));
}

bool closed_admission_support_rule() { return env_flag("KESTRUM_CLOSED_ADMISSION_SUPPORT", true); }

bool epsilon_only_resets_rule() { return env_flag("KESTRUM_EPSILON_ONLY_RESETS", true); }

std::vector<std::uint64_t> closed_support_profile_generations_rule(const char* raw) {
  std::vector<std::uint64_t> out;
  if (raw == nullptr) return out;
  split_commas(raw, [&](std::string_view piece) {
    if (auto n = parse_unsigned_decimal(piece)) out.push_back(*n);
  });
  return out;
}

}  // namespace kestrum::dynamic_mask
