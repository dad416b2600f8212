#include "grammar_normalize/null_inline.h"

#include <gtest/gtest.h>

#include "language_reference.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

std::vector<Rule> inline_ok(const std::vector<Rule>& rules, std::uint32_t count) {
  Result<std::vector<Rule>> r = inline_null_productions(rules, count);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : std::vector<Rule>{};
}

// S=0 -> a B C d; B=1 -> b | eps; C=2 -> c | eps. a0 b1 c2 d3.
const std::vector<Rule> kExample = {{0, {T(0), N(1), N(2), T(3)}}, {1, {T(1)}}, {1, {}},
                                    {2, {T(2)}}, {2, {}}};

TEST(NullInline, WorkedExampleBothStages) {
  const std::vector<Rule> stage1 = compress_nullable_runs_with_optional_tree(kExample, 3);
  EXPECT_EQ(stage1, (std::vector<Rule>{{3, {T(1)}},
                                       {4, {T(2)}},
                                       {5, {N(3)}},
                                       {5, {N(4)}},
                                       {5, {N(3), N(4)}},
                                       {6, {N(5)}},
                                       {6, {}},
                                       {0, {T(0), N(6), T(3)}},
                                       {1, {T(1)}},
                                       {1, {}},
                                       {2, {T(2)}},
                                       {2, {}}}));
  EXPECT_EQ(inline_ok(kExample, 3), (std::vector<Rule>{{3, {T(1)}},
                                                      {4, {T(2)}},
                                                      {5, {N(3)}},
                                                      {5, {N(4)}},
                                                      {5, {N(3), N(4)}},
                                                      {6, {N(5)}},
                                                      {0, {T(0), T(3)}},
                                                      {0, {T(0), N(6), T(3)}},
                                                      {1, {T(1)}},
                                                      {2, {T(2)}}}));
}

TEST(NullInline, Cases) {
  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::uint32_t count;
    std::vector<Rule> want;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, 1, {}},
      // No empty production: an exact copy, duplicates included.
      {"nothing nullable", {{0, {T(0)}}, {0, {T(0)}}, {0, {N(1)}}}, 2,
       {{0, {T(0)}}, {0, {T(0)}}, {0, {N(1)}}}},
      // A lone nullable position: the variant without it, then the rule.
      {"single nullable position", {{0, {T(0), N(1)}}, {1, {}}}, 2,
       {{0, {T(0)}}, {0, {T(0), N(1)}}}},
      // A run deriving only the empty string vanishes, no fresh nonterminal.
      {"empty-only run", {{0, {T(0), N(1), N(2), T(1)}}, {1, {}}, {2, {}}}, 3,
       {{0, {T(0), T(1)}}}},
      // The start loses its empty derivation and gains no rule.
      {"nullable start", {{0, {}}, {0, {T(0)}}}, 1, {{0, {T(0)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_ok(c.in, c.count), c.want);
  }
}

TEST(NullInline, FindRuns) {
  const std::set<std::uint32_t> nullable = {1, 2};
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(find_nullable_runs({}, nullable), Runs{});
  EXPECT_EQ(find_nullable_runs(std::vector<Symbol>{N(1), N(2)}, {}), Runs{});
  EXPECT_EQ(find_nullable_runs(std::vector<Symbol>{N(1), T(0), N(2), N(1), N(3), N(1), N(2),
                                                   N(2)},
                               nullable),
            (Runs{{2, 3}, {5, 7}}));
  EXPECT_EQ(find_nullable_runs(std::vector<Symbol>{T(1), N(1), T(0)}, nullable), Runs{});
}

TEST(NullInline, NonemptyProductive) {
  // 0 -> eps (P only); 1 -> 0 0 (P only); 2 -> 1 x; 3 -> 3 (never); 4 -> 2;
  // 9 -> x ignored (out of range).
  const std::vector<Rule> rules = {{0, {}}, {1, {N(0), N(0)}}, {2, {N(1), T(0)}},
                                   {3, {N(3)}}, {4, {N(2)}}, {9, {T(0)}}};
  EXPECT_EQ(compute_nonempty_productive(rules, 5), (std::set<std::uint32_t>{2, 4}));
}

// Reference: repeated passes over the rules until nothing is added.
std::set<std::uint32_t> nonempty_by_passes(const std::vector<Rule>& rules, std::uint32_t n) {
  std::set<std::uint32_t> p, e;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      if (r.lhs >= n) continue;
      bool usable = true, nonempty = false;
      for (const Symbol& s : r.rhs) {
        if (s.is_terminal()) {
          nonempty = true;
        } else if (!p.contains(s.id)) {
          usable = false;
          break;
        } else if (e.contains(s.id)) {
          nonempty = true;
        }
      }
      if (!usable) continue;
      changed |= p.insert(r.lhs).second;
      if (nonempty) changed |= e.insert(r.lhs).second;
    }
  }
  return e;
}

TEST(NullInline, NonemptyProductiveMatchesPassesOnRandomGrammars) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 500; ++iter) {
    const std::uint32_t n = 1 + rng() % 6;
    std::vector<Rule> rules;
    const int count = rng() % 12;
    for (int i = 0; i < count; ++i) {
      Rule r{static_cast<std::uint32_t>(rng() % (n + 1)), {}};
      const int len = rng() % 4;
      for (int j = 0; j < len; ++j)
        r.rhs.push_back(rng() % 3 ? N(rng() % (n + 1)) : T(0));
      rules.push_back(std::move(r));
    }
    ASSERT_EQ(compute_nonempty_productive(rules, n), nonempty_by_passes(rules, n))
        << "iteration " << iter;
  }
}

TEST(NullInline, SelfReferentialTwinTerminates) {
  // A=0 -> A B | a | eps; B=1 -> b | eps; S=2 -> A B c (a run of two).
  const std::vector<Rule> rules = {{0, {N(0), N(1)}}, {0, {T(0)}}, {0, {}}, {1, {T(1)}},
                                   {1, {}}, {2, {N(0), N(1), T(2)}}};
  const std::vector<Rule> out = inline_ok(rules, 3);
  for (const Rule& r : out) EXPECT_FALSE(r.rhs.empty());
}

TEST(NullInline, PowerSetLimit) {
  // k separated nullable positions (no runs): 2^k variants of the rule, or
  // a refusal past 20.
  auto rule_with = [](std::uint32_t k) {
    Rule r{0, {}};
    for (std::uint32_t i = 0; i < k; ++i) {
      r.rhs.push_back(N(1));
      r.rhs.push_back(T(0));
    }
    return std::vector<Rule>{r, {1, {}}, {1, {T(1)}}};
  };
  Result<std::vector<Rule>> ok = inline_null_productions(rule_with(12), 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().size(), (std::size_t{1} << 12) + 1);
  Result<std::vector<Rule>> bad = inline_null_productions(rule_with(21), 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "Compilation error: production for NT 0 has 21 nullable positions; refusing "
            "power-set");
}

TEST(NullInline, DeeplyNestedTwins) {
  // i -> (i+1) (i+1) | eps down a chain; each twin's tree needs the next
  // twin, 20000 levels deep.
  constexpr std::uint32_t len = 20000;
  std::vector<Rule> rules = {{len + 1, {N(0), N(0), T(0)}}};
  for (std::uint32_t i = 0; i < len; ++i) {
    rules.push_back({i, {N(i + 1), N(i + 1)}});
    rules.push_back({i, {}});
  }
  rules.push_back({len, {T(1)}});
  const std::vector<Rule> out = inline_ok(rules, len + 2);
  ASSERT_FALSE(out.empty());
  for (const Rule& r : out) EXPECT_FALSE(r.rhs.empty());
  // The start rule keeps its place last among the start's rules.
  EXPECT_EQ(out.back().lhs, len);
}

TEST(NullInline, LongRunsGrowLinearly) {
  // A run of 200 nullable nonterminals: a tree of 2k - 3 nonterminals, and
  // no power set.
  std::vector<Rule> rules;
  Rule s{0, {}};
  for (std::uint32_t i = 1; i <= 200; ++i) {
    s.rhs.push_back(N(i));
    rules.push_back({i, {T(i % 3)}});
    rules.push_back({i, {}});
  }
  rules.insert(rules.begin(), s);
  const std::vector<Rule> out = inline_ok(rules, 201);
  EXPECT_LT(out.size(), 2000u);
  for (const Rule& r : out) EXPECT_FALSE(r.rhs.empty());
}

TEST(NullInline, ProfileLines) {
  ::setenv("KESTRUM_PROFILE_COMPILE", "", 1);
  testing::internal::CaptureStderr();
  (void)inline_ok(kExample, 3);
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRUM_PROFILE_COMPILE");
  const std::vector<std::string> stages = {
      "compress_compute_nullable", "compress_run_scan", "compress_compute_nonempty_productive",
      "compress_build_by_lhs", "compress_tree_build_and_emit", "compress_final_dedup_rules",
      "compress_nullable_runs_with_optional_tree", "exhaustive_compute_nullable",
      "exhaustive_nullable_position_scan", "exhaustive_powerset_emit_and_dedup",
      "inline_null_productions_exhaustive", "inline_null_productions"};
  std::size_t pos = 0;
  for (const std::string& st : stages) {
    const std::string head = "[kestrum-profile] inline_null_productions stage=" + st + " ms=";
    pos = err.find(head, pos);
    ASSERT_NE(pos, std::string::npos) << st << "\n" << err;
    pos += head.size();
  }
  EXPECT_NE(err.find("rules_before=5 rules_after=12 nullable_count=2 run_count=1 "
                     "max_run_len=2 output_rules=12 fresh_nt_upper_bound=7\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stage=inline_null_productions ms="), std::string::npos);
  EXPECT_NE(err.find("rules_before=5 rules_after=10 preprocessed_rules=12 output_rules=10\n"),
            std::string::npos)
      << err;
}

// ---- Language preservation by brute force.

using test_support::Str;
using test_support::languages;

// Every original nonterminal keeps exactly its non-empty strings, and no
// empty production survives; random grammars with plenty of empty rules,
// adjacent nullable runs and recursion through nullable nonterminals.
TEST(NullInline, PreservesNonEmptyLanguagesOnRandomGrammars) {
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 400; ++iter) {
    const std::uint32_t n = 1 + rng() % 5;
    std::vector<Rule> rules;
    for (std::uint32_t a = 0; a < n; ++a) {
      const int count = 1 + rng() % 3;
      for (int i = 0; i < count; ++i) {
        Rule r{a, {}};
        const int len = rng() % 5;
        for (int j = 0; j < len; ++j)
          r.rhs.push_back(rng() % 3 ? N(rng() % n) : T(rng() % 2));
        rules.push_back(std::move(r));
      }
    }
    const std::vector<Rule> out = inline_ok(rules, n);
    for (const Rule& r : out) ASSERT_FALSE(r.rhs.empty()) << "iteration " << iter;
    const auto before = languages(rules, 6);
    const auto after = languages(out, 6);
    for (std::uint32_t a = 0; a < n; ++a) {
      std::set<Str> want;
      if (auto it = before.find(a); it != before.end()) want = it->second;
      want.erase(Str{});
      std::set<Str> got;
      if (auto it = after.find(a); it != after.end()) got = it->second;
      ASSERT_EQ(got, want) << "iteration " << iter << " nonterminal " << a;
    }
  }
}

}  // namespace
}  // namespace kestrum::grammar_normalize
