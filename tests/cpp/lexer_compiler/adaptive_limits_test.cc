#include "lexer_compiler/adaptive_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/regex_build.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using test_support::ScopedEnv;

std::string invariant_message(auto&& op) {
  try {
    op();
  } catch (const InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

struct NumericCase {
  const char* var;
  const char* value;  // null: unset
  size_t expected;
};

TEST(AdaptiveLimits, NumericReadersFallBackToDefaults) {
  const auto read = [](const std::string& var) -> size_t {
    if (var == "KESTRUM_ADAPTIVE_LEXER_MAX_STATES") return adaptive_lexer_state_limit();
    if (var == "KESTRUM_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES")
      return adaptive_lexer_bounded_overhead_states();
    if (var == "KESTRUM_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT") return adaptive_lexer_growth_percent();
    return adaptive_lexer_transition_growth_percent();
  };
  const NumericCase cases[] = {
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", nullptr, 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "0", 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "many", 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "+500", 500},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", " 77 ", 77},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "-5", 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "+", 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "1e3", 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_STATES", "99999999999999999999", 32768},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES", "0", 0},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES", "", 256},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT", "0", 100},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT", "250", 250},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT", nullptr, 600},
      {"KESTRUM_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT", "0", 600},
  };
  for (const NumericCase& c : cases) {
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(read(c.var), c.expected) << c.var << "=" << (c.value ? c.value : "<unset>");
  }
}

TEST(AdaptiveLimits, EnabledSwitch) {
  {
    ScopedEnv a("KESTRUM_LEXER_ADAPTIVE", nullptr);
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", nullptr);
    EXPECT_FALSE(adaptive_lexer_enabled());
  }
  {
    // Presence of the depth variable alone switches merging on, whatever its value.
    ScopedEnv a("KESTRUM_LEXER_ADAPTIVE", nullptr);
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", "");
    EXPECT_TRUE(adaptive_lexer_enabled());
  }
  {
    ScopedEnv a("KESTRUM_LEXER_ADAPTIVE", " Yes ");
    EXPECT_TRUE(adaptive_lexer_enabled());
  }
  {
    ScopedEnv a("KESTRUM_LEXER_ADAPTIVE", "off");
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", "2");
    EXPECT_FALSE(adaptive_lexer_enabled());
  }
  for (const char* bad : {"maybe", ""}) {
    ScopedEnv a("KESTRUM_LEXER_ADAPTIVE", bad);
    EXPECT_EQ(invariant_message([] { (void)adaptive_lexer_enabled(); }),
              "invalid KESTRUM_LEXER_ADAPTIVE=\"" + std::string(bad) +
                  "\"; expected one of 1/0, true/false, yes/no, or on/off");
  }
}

TEST(AdaptiveLimits, MaxDepth) {
  {
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", nullptr);
    EXPECT_EQ(adaptive_lexer_max_depth(), std::optional<size_t>(1));
  }
  for (const char* unbounded : {"FULL", " unbounded "}) {
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", unbounded);
    EXPECT_EQ(adaptive_lexer_max_depth(), std::nullopt) << unbounded;
  }
  {
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", "0");
    EXPECT_EQ(adaptive_lexer_max_depth(), std::optional<size_t>(0));
  }
  for (const char* bad : {"-1", "Deep", ""}) {
    ScopedEnv d("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", bad);
    EXPECT_EQ(invariant_message([] { (void)adaptive_lexer_max_depth(); }),
              "invalid KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH=\"" + std::string(bad) +
                  "\"; expected a byte depth or full");
  }
}

// Components (a^p)* for coprime p: each is a p-state cycle, their union
// needs the product of the cycle lengths when determinized fully.
std::vector<LexerComponent> cycle_components(std::initializer_list<int> lengths) {
  std::vector<LexerComponent> out;
  size_t t = 0;
  for (int p : lengths) {
    const std::string pattern = "(a{" + std::to_string(p) + "})*";
    out.push_back(LexerComponent{
        {t++}, compile_terminal_expr_dfa(lexer::parse_regex(pattern, false)), false});
  }
  return out;
}

size_t total_states(const std::vector<LexerComponent>& cs) {
  size_t s = 0;
  for (const auto& c : cs) s += c.dfa.num_states();
  return s;
}

TEST(AdaptiveLimits, StateCap) {
  std::vector<LexerComponent> two;
  for (size_t t = 0; t < 2; ++t) two.push_back(LexerComponent{{t}, lexer::DFA(10), false});
  EXPECT_EQ(adaptive_merge_state_cap(two, 32768, 100, 1, 256), 21u + 256u);
  EXPECT_EQ(adaptive_merge_state_cap(two, 32768, 150, std::nullopt, 256), 32u);  // 31.5 up
  EXPECT_EQ(adaptive_merge_state_cap(two, 100, 100, 1, 256), 100u);
  EXPECT_EQ(adaptive_merge_state_cap(two, 32768, 0, std::nullopt, 0), 1u);
  const std::vector<LexerComponent> one(1);
  EXPECT_EQ(adaptive_merge_state_cap(one, 32768, 100, 0, 0), 1u);  // no root, at least 1
}

TEST(AdaptiveLimits, ExplodingUnionIsRejectedWithinItsBounds) {
  std::vector<LexerComponent> cs = cycle_components({3, 5, 7, 11});
  const size_t states = total_states(cs);
  // Full determinization needs 1155 subset states; the union gives up at the cap.
  EXPECT_FALSE(try_product_union_components(cs, 64, 1u << 20, std::nullopt).has_value());
  EXPECT_FALSE(try_product_union_components(cs, 1u << 20, 64, std::nullopt).has_value());

  std::vector<LexerComponent> kept =
      adaptively_determinize_components_with_limits(std::move(cs), 32768, 100, 600, std::nullopt);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(total_states(kept), states);
  EXPECT_EQ(kept[2].terminals, std::vector<size_t>{2});

  // A generous growth allowance accepts the same union as one component.
  std::vector<LexerComponent> merged = adaptively_determinize_components_with_limits(
      cycle_components({3, 5, 7, 11}), 32768, 100000, 100000, std::nullopt);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].terminals, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_FALSE(merged[0].dfa.has_epsilon_transitions());
  EXPECT_GE(merged[0].dfa.num_states(), 1155u);
}

TEST(AdaptiveLimits, DepthBoundedUnionKeepsComponentStates) {
  // Depth 1: one determinized start plus its successors, then epsilon
  // edges back onto the original states.
  const std::vector<LexerComponent> cs = cycle_components({3, 5});
  const std::optional<lexer::DFA> u = try_product_union_components(cs, 1000, 1000, 1);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->num_states(), 2u + 3u + 5u);
  EXPECT_TRUE(u->states()[0].epsilon_targets.empty());
  EXPECT_EQ(u->states()[1].epsilon_targets.size(), 2u);
  // Depth 0 is the epsilon root itself, rebuilt.
  const std::optional<lexer::DFA> root = try_product_union_components(cs, 1000, 1000, 0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->num_states(), 1u + 3u + 5u);
  EXPECT_EQ(root->states()[0].epsilon_targets.size(), 2u);
}

TEST(AdaptiveLimits, ProtectedComponentsAreNeverMerged) {
  std::vector<LexerComponent> cs = cycle_components({2, 3, 5});
  // Terminal order 2, 0, 1 in the list; the middle one is protected.
  cs[0].terminals = {2};
  cs[1].terminals = {0};
  cs[1].protected_residual = true;
  cs[2].terminals = {1};
  std::vector<LexerComponent> out = adaptively_determinize_components_with_limits(
      std::move(cs), 32768, 100000, 100000, std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  // Sorted by first terminal: the protected {0} before the merged {2, 1}.
  EXPECT_EQ(out[0].terminals, std::vector<size_t>{0});
  EXPECT_TRUE(out[0].protected_residual);
  EXPECT_EQ(out[1].terminals, (std::vector<size_t>{2, 1}));
  EXPECT_FALSE(out[1].protected_residual);
}

}  // namespace
}  // namespace kestrum::lexer_compiler
