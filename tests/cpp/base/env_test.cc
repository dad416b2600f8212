#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/invariant.h"

namespace kestrum {
namespace {

constexpr const char* kVar = "KESTRUM_TEST_ENV_SWITCH";

// Sets or unsets kVar for one case; restores unset afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(kVar, v->c_str(), 1);
    else
      ::unsetenv(kVar);
  }
  void TearDown() override { ::unsetenv(kVar); }
};

// One row per value: the answer of every boolean rule. nullopt value means
// unset; `strict` nullopt means env_flag fails (default false is used).
struct BoolCase {
  std::optional<std::string> value;
  bool true_only;
  bool on_unless_false;
  bool set_means_on;
  bool enabled;
  bool enabled_by_default;
  std::optional<bool> strict;
};

TEST_F(EnvTest, BooleanRulesTable) {
  const BoolCase cases[] = {
      {std::nullopt, false, true, false, false, true, false},
      {"", false, true, true, false, false, std::nullopt},
      {"   ", false, true, true, false, false, std::nullopt},
      {"1", true, true, true, true, true, true},
      {"on", true, true, true, true, true, true},
      {"YES", true, true, true, true, true, true},
      {" True\t", true, true, true, true, true, true},
      {"0", false, false, true, false, false, false},
      {"OFF", false, false, true, false, false, false},
      {"  No ", false, false, true, false, false, false},
      {"False", false, false, true, false, false, false},
      {"2", false, true, true, true, true, std::nullopt},
      {"none", false, true, true, true, true, std::nullopt},
      {"enabled", false, true, true, true, true, std::nullopt},
      // Unicode whitespace (NBSP, ideographic space) is trimmed too.
      {"\xc2\xa0yes\xe3\x80\x80", true, true, true, true, true, true},
      // Only ASCII letters are lowered: a Turkish dotted I stays as it is.
      {"\xc4\xb0", false, true, true, true, true, std::nullopt},
      // Invalid UTF-8 counts as unset (except for set-means-on).
      {"\xff", false, true, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "value '" + *c.value + "'" : std::string("unset"));
    set(c.value);
    EXPECT_EQ(env_true_only(kVar), c.true_only);
    EXPECT_EQ(env_on_unless_false(kVar), c.on_unless_false);
    EXPECT_EQ(env_set_means_on(kVar), c.set_means_on);
    EXPECT_EQ(env_flag_enabled(kVar), c.enabled);
    EXPECT_EQ(env_flag_enabled_by_default(kVar), c.enabled_by_default);
    EXPECT_EQ(try_env_flag(kVar, false), c.strict);
    if (c.strict) {
      EXPECT_EQ(env_flag(kVar, false), *c.strict);
    } else {
      EXPECT_THROW(env_flag(kVar, false), InternalInvariantViolation);
    }
  }
}

TEST_F(EnvTest, StrictDefaultAndMessages) {
  set(std::nullopt);
  EXPECT_TRUE(env_flag(kVar, true));
  EXPECT_FALSE(env_flag(kVar, false));

  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"2",
       "invalid KESTRUM_TEST_ENV_SWITCH=\"2\"; expected one of 1/0, "
       "true/false, yes/no, or on/off"},
      {"",
       "invalid KESTRUM_TEST_ENV_SWITCH=\"\"; expected one of 1/0, "
       "true/false, yes/no, or on/off"},
      // Normalised value: trimmed and lowered.
      {" Maybe",
       "invalid KESTRUM_TEST_ENV_SWITCH=\"maybe\"; expected one of 1/0, "
       "true/false, yes/no, or on/off"},
      {"a\"b\\",
       "invalid KESTRUM_TEST_ENV_SWITCH=\"a\\\"b\\\\\"; expected one of 1/0, "
       "true/false, yes/no, or on/off"},
  };
  for (const auto& c : cases) {
    set(std::string(c.value));
    try {
      env_flag(kVar, true);
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(e.message, c.message);
    }
    std::string error;
    EXPECT_EQ(try_env_flag(kVar, true, &error), std::nullopt);
    EXPECT_EQ(error, c.message);
  }
}

TEST(EnvParseTest, UnsignedNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"4", 4},
      {" 4 ", 4},
      {"+4", 4},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-2", std::nullopt},
      {"++4", std::nullopt},
      {"four", std::nullopt},
      {"4x", std::nullopt},
      {"4 4", std::nullopt},
      {"1.5", std::nullopt},
      {"\xff" "4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_u64(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(EnvParseTest, SignedNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"-2", -2},
      {"+3", 3},
      {" 9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"- 5", std::nullopt},
      {"-+5", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_i64(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST_F(EnvTest, NumericDefaults) {
  set(std::nullopt);
  EXPECT_EQ(env_u64(kVar, 10), 10u);
  EXPECT_EQ(env_i64(kVar, -1), -1);
  set(std::string("junk"));
  EXPECT_EQ(env_u64(kVar, 10), 10u);
  set(std::string("0"));
  EXPECT_EQ(env_u64(kVar, 10), 0u);
  EXPECT_EQ(env_u64(kVar, 10, EnvZero::UseDefault), 10u);
  EXPECT_EQ(env_u64_opt(kVar, EnvZero::UseDefault), std::nullopt);
  set(std::string(" 64 "));
  EXPECT_EQ(env_u64(kVar, 10, EnvZero::UseDefault), 64u);
  set(std::string("-7"));
  EXPECT_EQ(env_i64(kVar, 0), -7);
}

TEST_F(EnvTest, ReadsFreshEachCallAndCachesOnRequest) {
  auto cached = [] { return KESTRUM_ENV_ONCE(env_flag_enabled(kVar)); };
  set(std::string("1"));
  EXPECT_TRUE(env_flag_enabled(kVar));
  EXPECT_TRUE(cached());
  set(std::string("0"));
  EXPECT_FALSE(env_flag_enabled(kVar));  // fresh read
  EXPECT_TRUE(cached());                 // first value kept
}

TEST_F(EnvTest, ConcurrentReaders) {
  set(std::string(" yes "));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (!env_flag_enabled(kVar) || !env_flag(kVar, false)) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrum
