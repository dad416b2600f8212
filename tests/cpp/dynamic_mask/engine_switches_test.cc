// Parse rules of the dynamic engine's switches, by table; the process-wide
// values themselves are checked in the runs of tests/cpp/CMakeLists.txt
// that set their variables (the oracle under each route switch, and the
// profile selector below).
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "dynamic_mask/engine_switches.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

TEST(EngineSwitches, EnvFlagRule) {
  const char* name = "KESTRUM_TEST_DYNAMIC_ENV_FLAG";
  {
    test_support::ScopedEnv unset(name, nullptr);
    EXPECT_TRUE(env_flag(name, true));
    EXPECT_FALSE(env_flag(name, false));
  }
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", false}, {" Off ", false}, {"no", false}, {"FALSE", false}, {"0", false},
      {"2", true}, {"on", true},     {"x", true},   {" 1 ", true},
  };
  for (const auto& [value, want] : cases) {
    test_support::ScopedEnv env(name, value);
    EXPECT_EQ(env_flag(name, true), want) << "[" << value << "]";
    EXPECT_EQ(env_flag(name, false), want) << "[" << value << "]";
  }
}

TEST(EngineSwitches, NumericAndListRules) {
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> budget = {
      {nullptr, 4}, {"1", 32}, {"TRUE", 32}, {"False", std::nullopt}, {"", std::nullopt}, {"0", std::nullopt},
      {"100", 100}, {"-3", 32}, {" 7 ", 7}, {"99999999999", 32},
  };
  for (const auto& [raw, want] : budget)
    EXPECT_EQ(config_scalar_conditioned_budget_rule(raw), want) << (raw ? raw : "(unset)");

  EXPECT_EQ(clamped_decimal_rule("0", 1, 256, 64), 1u);
  EXPECT_EQ(clamped_decimal_rule("1000", 1, 256, 64), 256u);
  EXPECT_EQ(clamped_decimal_rule("x", 1, 256, 64), 64u);
  EXPECT_EQ(clamped_decimal_rule(" 5", 1, 256, 64), 64u) << "no trimming";
  EXPECT_EQ(clamped_decimal_rule(nullptr, 1, 2, 2), 2u);
  EXPECT_EQ(clamped_decimal_rule("+1", 1, 2, 2), 1u);

  EXPECT_EQ(dynamic_mask_cache_min_store_us_rule("abc"), 20u);
  EXPECT_EQ(dynamic_mask_cache_min_store_us_rule("0"), 0u);
  EXPECT_EQ(dynamic_mask_cache_min_store_us_rule(nullptr), 20u);
  EXPECT_EQ(dynamic_mask_cache_min_store_us_rule("18446744073709551616"), 20u) << "overflow is unparsable";

  EXPECT_FALSE(exact_rule("TRUE"));
  EXPECT_FALSE(exact_rule(" 1"));
  EXPECT_FALSE(exact_rule(nullptr));
  EXPECT_TRUE(exact_rule("true"));
  EXPECT_TRUE(exact_rule("1"));

  EXPECT_EQ(profile_relevant_terminals_rule(" 3, x,7 ,+2"), (std::vector<std::uint32_t>{3, 7, 2}));
  EXPECT_EQ(profile_relevant_terminals_rule(nullptr), std::nullopt);
  EXPECT_EQ(profile_relevant_terminals_rule("\xFF"), std::nullopt) << "not valid UTF-8";
  EXPECT_EQ(closed_support_profile_generations_rule("1,2, 3,x,"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(closed_support_profile_generations_rule(nullptr).empty());
  // Optional decimals (the generations of the dense hot-lane lines).
  const struct {
    const char* raw;
    std::optional<std::uint64_t> want;
  } optional_decimals[] = {{nullptr, std::nullopt}, {"", std::nullopt},        {"+12", 12},
                           {" 12", std::nullopt},   {"-12", std::nullopt},     {"0", 0},
                           {"18446744073709551615", UINT64_MAX},                {"18446744073709551616", std::nullopt}};
  for (const auto& c : optional_decimals)
    EXPECT_EQ(optional_decimal_rule(c.raw), c.want) << (c.raw ? c.raw : "(unset)");
}

// Runs with KESTRUM_PROFILE_DYNAMIC_MASK_GENERATION=7 only.
TEST(EngineSwitches, ProfileSelectorNamesOneGeneration) {
  const auto raw = env_raw("KESTRUM_PROFILE_DYNAMIC_MASK_GENERATION");
  if (!raw || *raw != "7" || env_present("KESTRUM_PROFILE_DYNAMIC_MASK")) GTEST_SKIP() << "needs the selector run";
  EXPECT_TRUE(dynamic_mask_profile_enabled(7));
  EXPECT_FALSE(dynamic_mask_profile_enabled(8));
  EXPECT_FALSE(dynamic_mask_profile_enabled(0));
  // Read once: a later change has no effect.
  test_support::ScopedEnv later("KESTRUM_PROFILE_DYNAMIC_MASK_GENERATION", "8");
  EXPECT_TRUE(dynamic_mask_profile_enabled(7));
  EXPECT_FALSE(dynamic_mask_profile_enabled(8));
}

}  // namespace
}  // namespace kestrum::dynamic_mask
