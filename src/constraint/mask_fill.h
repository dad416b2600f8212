// Mask filling: the entry `ConstraintState::fill_mask`, its per-state mask
// cache, the post-steps for special, placeholder, empty-byte and end
// tokens, the run-time switches of mask filling, and the per-state entry
// into the dynamic mask engine (`ConstraintState::fill_mask_dynamic`).
//
// Output mask: u32 words, token t is bit t mod 32 of word t / 32. The body
// word count W is body_max_original_token_id / 32 + 1 (0 without a body);
// every route computes words [0, W), the frame clears the rest and sets the
// end-token bits last (exactly when the state is accepting).
//
// The dynamic engine lives in a role above this one: it registers its fill
// here (`install_dynamic_mask_fill`) when it prepares a constraint's
// run-time caches. Until some engine is registered a dynamic fill fails
// with an internal-invariant error, never a silent empty mask.
//
// One thread fills a state at a time; the cache sits behind the state's own
// mutex, taken only inside the cache operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "constraint/constraint_state.h"

namespace kestrum::constraint {

// ---- The dynamic engine hook.

// Overwrites words [0, words.size()) with the state's allowed tokens (the
// caller passes W words). Failures unwind with InternalInvariantViolation.
using DynamicMaskFillFn = void (*)(const ConstraintState& state, std::span<std::uint32_t> words);
// Registers the dynamic engine's fill; the last registration wins.
void install_dynamic_mask_fill(DynamicMaskFillFn fill);
bool dynamic_mask_fill_installed();

inline constexpr std::string_view kMaskBufferTooSmall = "mask buffer is smaller than constraint mask";
inline constexpr std::string_view kStrictStaticTrap =
    "KESTRUM_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback '{}' fired on a strict-static path";
// The trap message with the fallback's name in place.
std::string strict_static_trap_message(std::string_view fallback);

// The body word count W of the constraint.
std::size_t body_word_count(const Constraint& c);

// ---- Strict-static permit (thread-local depth).

std::uint32_t strict_static_permit_depth();
// Runs `f` with the permit depth raised by one; the depth returns to its
// previous value on every exit.
template <class F>
decltype(auto) permit_strict_static_dynamic(F&& f);

// ---- Per-state mask cache.

// Copies the entry's words into buf[0, n) when the entry belongs to the
// state's generation.
bool try_fill_mask_from_cache(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n);
void store_mask_cache(const ConstraintState& s, std::span<const std::uint32_t> words,
                      std::span<const std::uint64_t> dense);
void store_mask_cache_reuse_dense(const ConstraintState& s, std::span<const std::uint32_t> words);

// ---- Post-steps.

// Sets the bits of special tokens whose terminals the stacks can take
// (only for parsers with controls, template parsers and compact segmented
// runtimes).
void update_control_special_token_mask(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n);
// Clears late-grammar placeholder special tokens, then the empty-byte rule.
void clear_late_grammar_placeholder_mask(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n);
// Clears empty-byte tokens that the stacks cannot take as special tokens
// (dynamic constraints, template parsers, compact segmented runtimes).
void enforce_empty_byte_token_domain(const ConstraintState& s, std::span<std::uint32_t> buf, std::size_t n);

// ---- Switches.

// Trimmed, ASCII-lowered "1", "on", "yes" or "true"; unset or invalid
// UTF-8 is false.
bool bool_env(const char* name);
bool indexed_dag_mask_enabled();
bool dynamic_mask_equivalence_assert_enabled();
bool mask_queue_debug_enabled();
bool mask_delta_profile_enabled();
bool mask_inner_profile_enabled();
bool mask_queue_merge_profile_enabled();
bool mask_fast_conversion_profile_enabled();
bool mask_single_path_to_stacks_fallback_disabled();
// Presence of KESTRUM_DISABLE_DYNAMIC_MASK_CACHE turns the cache off.
bool dynamic_mask_cache_enabled();
void initialize_runtime_config();
// The generation rule of KESTRUM_PROFILE_DYNAMIC_STATE_CACHE_GENERATION:
// an optional "+" then decimal digits, no other character, no overflow.
std::optional<std::uint64_t> parse_profile_generation(std::string_view raw);
// Writes the line to standard output and, when `file_var` names a file,
// appends it there (failures ignored).
void emit_line_with_optional_file(std::string_view line, const char* file_var);

// ---------------------------------------------------------------------------

namespace mask_fill_internal {
void raise_permit();
void lower_permit();
struct PermitScope {
  PermitScope() { raise_permit(); }
  ~PermitScope() { lower_permit(); }
  PermitScope(const PermitScope&) = delete;
  PermitScope& operator=(const PermitScope&) = delete;
};
}  // namespace mask_fill_internal

template <class F>
decltype(auto) permit_strict_static_dynamic(F&& f) {
  mask_fill_internal::PermitScope scope;
  return f();
}

}  // namespace kestrum::constraint
