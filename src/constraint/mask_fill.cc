// Mask filling: the fill_mask frame and routes, the per-state cache, the
// post-steps and the switches. Entry: mask_fill.h.
#include "constraint/mask_fill.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_special.h"
#include "glr/leveled_gss.h"

namespace kestrum::constraint {

namespace {

std::atomic<DynamicMaskFillFn> g_dynamic_fill{nullptr};
thread_local std::uint32_t t_permit_depth = 0;

using Clock = std::chrono::steady_clock;
double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void set_bit(std::span<std::uint32_t> buf, std::size_t n, std::uint32_t t) {
  if (t / 32 < n && t / 32 < buf.size()) buf[t / 32] |= 1u << (t % 32);
}
void clear_bit(std::span<std::uint32_t> buf, std::size_t n, std::uint32_t t) {
  if (t / 32 < n && t / 32 < buf.size()) buf[t / 32] &= ~(1u << (t % 32));
}
bool test_bit(std::span<const std::uint32_t> buf, std::size_t n, std::uint32_t t) {
  return t / 32 < n && t / 32 < buf.size() && ((buf[t / 32] >> (t % 32)) & 1u);
}

bool is_placeholder_terminal(const Constraint& c, std::uint32_t terminal) {
  for (const LateGrammarSlot& slot : c.late_grammar_slots)
    if (slot.terminal_id == terminal) return true;
  return false;
}

bool special_token_advances(const ConstraintState& s, std::uint32_t token) {
  const std::optional<glr::ParseGss> r = advance_special_token_paths(s.constraint(), s.parser_states, token);
  return r && !glr::is_empty(*r);
}

// ---- Overlay predicates of the composed routes.

bool overlay_authoritative(const StaticDynamicOverlayMetadata& o) {
  // TODO: a set static segmented baseline also makes the overlay
  // authoritative once the overlay records one.
  return o.segmented_mask_authoritative && !o.segmented_parser_components.empty();
}

bool overlay_all_direct(const StaticDynamicOverlayMetadata& o) {
  if (!o.segmented_mask_authoritative || o.segmented_parser_components.empty()) return false;
  for (const SegmentedParserComponent& comp : o.segmented_parser_components)
    if (!comp.boundary ||
        !std::holds_alternative<SegmentedBoundaryShard::DynamicDirect>(comp.boundary->backend))
      return false;
  return true;
}

bool overlay_direct_vocabulary(const StaticDynamicOverlayMetadata& o) {
  if (env_present("KESTRUM_DISABLE_BOUNDARY_VOCAB")) return false;
  (void)o;
  // TODO: components whose direct boundary shard carries candidate tokens;
  // the overlay records none yet.
  return false;
}

// The segmented single-path fill of composed constraints.
bool try_fill_mask_segmented_single_paths(const ConstraintState&, std::span<std::uint32_t>, std::size_t) {
  // TODO: the segmented fills of composed constraints; until they exist
  // every composed fill declines to the dynamic engine.
  return false;
}

// The uncached fill of the precomputed engine.
// TODO: true once the precomputed engine fills static masks.
constexpr bool kStaticMaskEngineAvailable = false;

void fill_mask_uncached_static(const ConstraintState&, std::span<std::uint32_t>, std::size_t) {
  // TODO: the single-path direct fill, the indexed-DAG fill and the queue
  // walk of the precomputed engine; no compile produces a static
  // constraint yet.
  fail_internal_invariant("the precomputed mask engine is not available in this build");
}

void run_dynamic(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t w) {
  s.fill_mask_dynamic(buf, w);
}

void dynamic_route(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t w) {
  const bool cache_on = dynamic_mask_cache_enabled();
  bool profile = false;
  if (auto raw = env_raw("KESTRUM_PROFILE_DYNAMIC_STATE_CACHE_GENERATION"))
    if (auto g = parse_profile_generation(*raw)) profile = *g == s.generation;
  const Clock::time_point t0 = Clock::now();
  if (cache_on && try_fill_mask_from_cache(s, buf, w)) {
    const double local_us = profile ? micros_since(t0) : 0.0;
    if (profile)
      DiagLine(Channel::Profile, "dynamic_state_cache")
          .kv("generation", s.generation)
          .kv("local_hit", true)
          .kv("local_us", local_us, 1)
          .emit();
    const Clock::time_point t1 = Clock::now();
    clear_late_grammar_placeholder_mask(s, buf, w);
    if (profile)
      DiagLine(Channel::Profile, "dynamic_state_cache")
          .kv("generation", s.generation)
          .kv("clear_us", micros_since(t1), 1)
          .emit();
    return;
  }
  const double local_us = profile ? micros_since(t0) : 0.0;
  const Clock::time_point t1 = Clock::now();
  run_dynamic(s, buf, w);
  const double dynamic_us = profile ? micros_since(t1) : 0.0;
  double store_us = 0.0;
  // The cached words are the ones this fill returns: the placeholder and
  // empty-byte steps below are applied again after every hit, and they
  // only clear bits, so a hit returns exactly what this miss returns.
  if (cache_on) {
    const Clock::time_point t2 = Clock::now();
    store_mask_cache_reuse_dense(s, std::span<const std::uint32_t>(buf.data(), w));
    store_us = profile ? micros_since(t2) : 0.0;
  }
  if (profile)
    DiagLine(Channel::Profile, "dynamic_state_cache")
        .kv("generation", s.generation)
        .kv("local_hit", false)
        .kv("local_us", local_us, 1)
        .kv("dynamic_us", dynamic_us, 1)
        .kv("store_us", store_us, 1)
        .emit();
  const Clock::time_point t3 = Clock::now();
  clear_late_grammar_placeholder_mask(s, buf, w);
  if (profile)
    DiagLine(Channel::Profile, "dynamic_state_cache")
        .kv("generation", s.generation)
        .kv("clear_us", micros_since(t3), 1)
        .emit();
}

void static_route(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t w) {
  const Constraint& c = s.constraint();
  if (try_fill_mask_from_cache(s, buf, w)) {
    clear_late_grammar_placeholder_mask(s, buf, w);
    return;
  }
  // The uncached fill, the boundary step and the special-token update run
  // before the one store, so that the cached words are the words returned.
  // TODO: the lookahead-factored shadow, the two-automaton boundary step
  // (which must fail the fill at its limit rather than empty the mask), the
  // scoped-ignore experiments, the static-dynamic overlay additions and the
  // dynamic-mask equivalence assertion come with the precomputed engine.
  fill_mask_uncached_static(s, buf, w);
  update_control_special_token_mask(s, buf, w);
  store_mask_cache_reuse_dense(s, std::span<const std::uint32_t>(buf.data(), w));
  (void)c;
  clear_late_grammar_placeholder_mask(s, buf, w);
}

void fill_body_mask(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t w) {
  const Constraint& c = s.constraint();
  if (c.static_dynamic_overlay) {
    const StaticDynamicOverlayMetadata& o = *c.static_dynamic_overlay;
    const bool all_direct = overlay_all_direct(o);
    const bool direct_vocab = overlay_direct_vocabulary(o);
    if (all_direct && !direct_vocab) {
      permit_strict_static_dynamic([&] { run_dynamic(s, buf, w); });
      clear_late_grammar_placeholder_mask(s, buf, w);
      return;
    }
    if (overlay_authoritative(o)) {
      if (try_fill_mask_from_cache(s, buf, w)) {
        clear_late_grammar_placeholder_mask(s, buf, w);
        return;
      }
      bool segmented = false;
      if (all_direct && direct_vocab) {
        segmented = permit_strict_static_dynamic([&] { return try_fill_mask_segmented_single_paths(s, buf, w); });
        if (!segmented) {
          permit_strict_static_dynamic([&] { run_dynamic(s, buf, w); });
          clear_late_grammar_placeholder_mask(s, buf, w);
          return;
        }
      } else {
        segmented = try_fill_mask_segmented_single_paths(s, buf, w);
        if (!segmented) {
          if (env_present("KESTRUM_STRICT_STATIC_TRAP_DYNAMIC"))
            fail_internal_invariant(strict_static_trap_message("authoritative_segmented_projection_decline"));
          run_dynamic(s, buf, w);
          clear_late_grammar_placeholder_mask(s, buf, w);
          return;
        }
      }
      update_control_special_token_mask(s, buf, w);
      clear_late_grammar_placeholder_mask(s, buf, w);
      store_mask_cache_reuse_dense(s, std::span<const std::uint32_t>(buf.data(), w));
      return;
    }
  } else {
    (void)env_present("KESTRUM_DISABLE_BOUNDARY_VOCAB");
  }
  if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    dynamic_route(s, buf, w);
  } else {
    static_route(s, buf, w);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hook, trap and permit.

void install_dynamic_mask_fill(DynamicMaskFillFn fill) { g_dynamic_fill.store(fill, std::memory_order_release); }
bool dynamic_mask_fill_installed() { return g_dynamic_fill.load(std::memory_order_acquire) != nullptr; }

std::string strict_static_trap_message(std::string_view fallback) {
  std::string m(kStrictStaticTrap);
  const std::size_t at = m.find("{}");
  m.replace(at, 2, fallback);
  return m;
}

std::uint32_t strict_static_permit_depth() { return t_permit_depth; }
namespace mask_fill_internal {
void raise_permit() { ++t_permit_depth; }
void lower_permit() {
  if (t_permit_depth > 0) --t_permit_depth;
}
}  // namespace mask_fill_internal

std::size_t body_word_count(const Constraint& c) {
  const std::optional<std::uint32_t> b = c.body_max_original_token_id();
  return b ? std::size_t{*b} / 32 + 1 : 0;
}

// ---------------------------------------------------------------------------
// The entry.

Result<void> ConstraintState::fill_mask(std::span<std::uint32_t> buf) const {
  const Constraint& c = constraint();
  const std::size_t len = c.mask_len();
  if (buf.size() < len) return Error::state(std::string(kMaskBufferTooSmall));
  if (terminated) {
    std::fill(buf.begin(), buf.end(), 0u);
    return {};
  }
  const std::size_t w = body_word_count(c);
  if (w > buf.size()) return Error::state(std::string(kMaskBufferTooSmall));
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(w), buf.end(), 0u);
  try {
    fill_body_mask(*this, buf, w);
    enforce_empty_byte_token_domain(*this, buf, buf.size());
    if (c.end_tokens && !c.end_tokens->empty()) {
      const bool accepting = is_accepting();
      for (std::uint32_t e : *c.end_tokens) {
        if (accepting) {
          set_bit(buf, buf.size(), e);
        } else {
          clear_bit(buf, buf.size(), e);
        }
      }
    }
  } catch (InternalInvariantViolation& v) {
    return Error::internal_invariant(std::move(v.message));
  }
  return {};
}

Result<std::vector<std::uint32_t>> ConstraintState::mask() const {
  std::vector<std::uint32_t> words(constraint().mask_len(), 0u);
  KESTRUM_TRY_VOID(fill_mask(words));
  return words;
}

void ConstraintState::fill_mask_dynamic(std::span<std::uint32_t> buf, std::size_t words) const {
  const Constraint& c = constraint();
  if (c.runtime_backend == ConstraintRuntimeBackend::Static && strict_static_permit_depth() == 0 &&
      env_present("KESTRUM_STRICT_STATIC_TRAP_DYNAMIC"))
    fail_internal_invariant(strict_static_trap_message("ConstraintState::fill_mask_dynamic"));
  if (c.uses_compact_segmented_parser_runtime()) {
    // TODO: the shared recursive provider of recursive composed constraints.
    fail_internal_invariant("recursive composition declined its shared mask provider");
  }
  const DynamicMaskFillFn fill = g_dynamic_fill.load(std::memory_order_acquire);
  if (fill == nullptr) fail_internal_invariant("the dynamic mask engine is not installed");
  fill(*this, buf.first(std::min(words, buf.size())));
}

void ConstraintState::prefill_mask_cache() const {
  const Constraint& c = constraint();
  if (c.static_dynamic_overlay) {
    const StaticDynamicOverlayMetadata& o = *c.static_dynamic_overlay;
    if (!o.segmented_parser_components.empty() && env_present("KESTRUM_EXPERIMENT_SEGMENTED_PARSER_MASK"))
      return;
    if (overlay_authoritative(o)) return;
  }
  if (auto g = cached_mask_generation(); g && *g == generation) return;
  const std::size_t w = body_word_count(c);
  std::vector<std::uint32_t> words(w, 0u);
  if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    // Without an engine there is nothing to prefill; the first request
    // reports the missing engine.
    if (!dynamic_mask_fill_installed()) return;
    fill_mask_dynamic(words, w);
  } else {
    // Without the precomputed engine there is nothing to prefill; the
    // first request reports the missing engine.
    if (!kStaticMaskEngineAvailable) return;
    fill_mask_uncached_static(*this, words, w);
    update_control_special_token_mask(*this, words, w);
  }
  store_mask_cache_reuse_dense(*this, words);
}

// ---------------------------------------------------------------------------
// Cache.

bool try_fill_mask_from_cache(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n) {
  std::optional<MaskCacheData> entry = s.cached_mask();
  if (!entry || entry->generation != s.generation || entry->output_words.size() != n) return false;
  std::copy(entry->output_words.begin(), entry->output_words.end(), buf.begin());
  return true;
}

void store_mask_cache(const ConstraintState& s, std::span<const std::uint32_t> words,
                      std::span<const std::uint64_t> dense) {
  MaskCacheData d;
  d.output_words.assign(words.begin(), words.end());
  d.internal_dense_words.assign(dense.begin(), dense.end());
  d.generation = s.generation;
  s.store_cached_mask(std::move(d));
}

void store_mask_cache_reuse_dense(const ConstraintState& s, std::span<const std::uint32_t> words) {
  store_mask_cache(s, words, {});
}

// ---------------------------------------------------------------------------
// Post-steps.

void update_control_special_token_mask(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n) {
  const Constraint& c = s.constraint();
  if (c.special_token_terminals.empty()) return;
  if (!c.template_parser && !c.parser_has_controls() && !c.uses_compact_segmented_parser_runtime()) return;
  std::optional<std::uint32_t> last;
  for (const SpecialTokenTerminal& st : c.special_token_terminals) {
    if (is_placeholder_terminal(c, st.terminal_id)) continue;
    if (last && *last == st.token_id) continue;
    last = st.token_id;
    if (st.token_id / 32 < n && special_token_advances(s, st.token_id)) set_bit(buf, n, st.token_id);
  }
}

void clear_late_grammar_placeholder_mask(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n) {
  const Constraint& c = s.constraint();
  for (const SpecialTokenTerminal& st : c.special_token_terminals)
    if (is_placeholder_terminal(c, st.terminal_id)) clear_bit(buf, n, st.token_id);
  enforce_empty_byte_token_domain(s, buf, n);
}

void enforce_empty_byte_token_domain(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n) {
  const Constraint& c = s.constraint();
  if (!c.empty_byte_token_ids || c.empty_byte_token_ids->empty()) return;
  if (!c.template_parser && c.runtime_backend != ConstraintRuntimeBackend::Dynamic &&
      !c.uses_compact_segmented_parser_runtime())
    return;
  for (std::uint32_t t : *c.empty_byte_token_ids) {
    if (!test_bit(buf, n, t)) continue;
    bool keep = false;
    for (const SpecialTokenTerminal& st : c.special_token_terminals) {
      if (st.token_id != t || is_placeholder_terminal(c, st.terminal_id)) continue;
      keep = special_token_advances(s, t);
      break;
    }
    if (!keep) clear_bit(buf, n, t);
  }
}

// ---------------------------------------------------------------------------
// Switches.

bool bool_env(const char* name) { return env_true_only(name); }

bool indexed_dag_mask_enabled() { return KESTRUM_ENV_ONCE(bool_env("KESTRUM_ENABLE_INDEXED_DAG_MASK")); }
bool dynamic_mask_equivalence_assert_enabled() {
  return KESTRUM_ENV_ONCE(bool_env("KESTRUM_ASSERT_DYNAMIC_MASK_EQUIVALENCE"));
}
bool mask_queue_debug_enabled() { return KESTRUM_ENV_ONCE(bool_env("KESTRUM_DEBUG_MASK_QUEUE")); }
bool mask_delta_profile_enabled() { return KESTRUM_ENV_ONCE(bool_env("KESTRUM_PROFILE_MASK_DELTA")); }
bool mask_inner_profile_enabled() { return KESTRUM_ENV_ONCE(bool_env("KESTRUM_PROFILE_MASK_INNER")); }
bool mask_queue_merge_profile_enabled() { return KESTRUM_ENV_ONCE(bool_env("KESTRUM_PROFILE_MASK_QUEUE_MERGE")); }
bool mask_fast_conversion_profile_enabled() {
  return KESTRUM_ENV_ONCE(bool_env("KESTRUM_PROFILE_MASK_FAST_CONVERSION"));
}
bool mask_single_path_to_stacks_fallback_disabled() {
  return KESTRUM_ENV_ONCE(bool_env("KESTRUM_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK"));
}
bool dynamic_mask_cache_enabled() { return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_DYNAMIC_MASK_CACHE")); }

void initialize_runtime_config() {
  (void)mask_queue_debug_enabled();
  (void)mask_inner_profile_enabled();
  (void)mask_delta_profile_enabled();
  (void)mask_queue_merge_profile_enabled();
  (void)mask_fast_conversion_profile_enabled();
  (void)mask_single_path_to_stacks_fallback_disabled();
}

std::optional<std::uint64_t> parse_profile_generation(std::string_view raw) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void emit_line_with_optional_file(std::string_view line, const char* file_var) {
  DiagLine::raw(line).emit_to(DiagStream::Stdout, file_var);
}

}  // namespace kestrum::constraint
