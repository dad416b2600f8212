// Switches and profiling of the dynamic mask engine.
//
// Parse rules: presence (set, whatever the value, is on), absence (unset is
// on), `env_flag` (unset or invalid text: the default; trimmed and
// lower-cased, "", "0", "no", "off" and "false" are off, anything else on),
// exact (on only for "1" or "true" as written) and unsigned decimal (an
// optional "+" then digits, nothing else, no overflow). Process-wide values
// are read once on first use and kept; concurrent first users wait for the
// one read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::dynamic_mask {

bool env_flag(const char* name, bool default_value);
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view raw);

// KESTRUM_PROFILE_DYNAMIC_MASK (presence) or the generation named by
// KESTRUM_PROFILE_DYNAMIC_MASK_GENERATION.
bool dynamic_mask_profile_enabled(std::uint64_t generation);
// KESTRUM_DISABLE_ROOT_ADMISSION_MEMO unset.
bool root_admission_memo_enabled();
// KESTRUM_DYNAMIC_USE_CACHED_TOPOLOGY exactly "1" or "true".
bool dynamic_use_cached_topology();
// KESTRUM_PROFILE_DYNAMIC_PREWALK_PHASES set.
bool dynamic_mask_prewalk_profile_enabled();
// KESTRUM_DISABLE_FULL_WALK_ACCELERATION not "1", "on", "yes" or "true"
// (trimmed, any case).
bool full_walk_acceleration_enabled();
// KESTRUM_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET: unset 4; "", "0",
// "false" none; "1", "true" 32; a u32 that number; anything else 32.
std::optional<std::uint32_t> config_scalar_conditioned_budget();
std::optional<std::uint32_t> config_scalar_conditioned_budget_rule(const char* raw);

}  // namespace kestrum::dynamic_mask
