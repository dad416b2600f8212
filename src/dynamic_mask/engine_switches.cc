// Dynamic engine switches. Entry: engine_switches.h.
#include "dynamic_mask/engine_switches.h"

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
}  // namespace

bool dynamic_mask_profile_enabled(std::uint64_t generation) {
  const ProfileSelector& s = KESTRUM_ENV_ONCE(read_selector());
  return s.all || (s.generation && *s.generation == generation);
}

bool root_admission_memo_enabled() {
  return KESTRUM_ENV_ONCE(!env_present("KESTRUM_DISABLE_ROOT_ADMISSION_MEMO"));
}

bool dynamic_use_cached_topology() {
  return KESTRUM_ENV_ONCE([] {
    const auto v = env_raw("KESTRUM_DYNAMIC_USE_CACHED_TOPOLOGY");
    return v && (*v == "1" || *v == "true");
  }());
}

bool dynamic_mask_prewalk_profile_enabled() {
  return KESTRUM_ENV_ONCE(env_present("KESTRUM_PROFILE_DYNAMIC_PREWALK_PHASES"));
}

bool full_walk_acceleration_enabled() {
  return KESTRUM_ENV_ONCE(!env_true_only("KESTRUM_DISABLE_FULL_WALK_ACCELERATION"));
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

}  // namespace kestrum::dynamic_mask
