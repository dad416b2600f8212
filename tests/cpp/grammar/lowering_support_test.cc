#include "grammar/lowering_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/env.h"
#include "grammar/expr_nfa.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using G = GrammarExpr;

// A chain automaton of `n` states over labels 0 and 1 (with a back edge
// when `cyclic`).
ExprNFA chain(uint32_t n, bool cyclic) {
  ExprNfaBuilder b;
  for (uint32_t i = 1; i < n; ++i) {
    b.add_state();
    b.add_transition(i - 1, G::ref(i % 2 ? "a" : "b"), i);
  }
  if (cyclic) b.add_transition(n - 1, G::ref("a"), 0);
  b.nfa().states[n - 1].is_accepting = true;
  return std::move(b).build();
}

NamedRule nt(std::string name, G body) { return {std::move(name), std::move(body), false, false}; }

using ::kestrum::test_support::ScopedEnv;

TEST(LoweringSupport, CandidatesSkipTerminalsDirectAndMinimalAcyclic) {
  NamedGrammar g;
  g.rules.push_back(nt("plain", G::expr_nfa(chain(3, false))));
  g.rules.push_back({"term", G::expr_nfa(chain(3, false)), true, false});
  ExprNFA direct = chain(3, false);
  direct.direct = true;
  g.rules.push_back(nt("direct", G::expr_nfa(std::move(direct))));
  g.rules.push_back(nt("minimal", G::expr_nfa(chain(3, false).into_determinized_and_minimized())));
  g.rules.push_back(nt("minimal_cyclic", G::expr_nfa(chain(3, true).into_determinized_and_minimized())));
  g.rules.push_back(nt("wrapped", G::group(G::expr_nfa(chain(3, false)))));
  const auto c = collect_expr_dfa_candidates(g);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].rule_index, 0u);
  EXPECT_EQ(c[1].rule_index, 4u);
  // 3 states + 2 label groups, then 3 states + 3 label groups.
  EXPECT_EQ(expr_dfa_work_estimate(c), 11u);

  NamedGrammar none;
  none.rules.push_back(nt("x", G::literal("a")));
  EXPECT_TRUE(precompute_expr_nfa_dfas(none).empty());
}

TEST(LoweringSupport, ParallelDecision) {
  struct Case {
    size_t threads, candidates;
    uint64_t work, min_candidates, min_work;
    bool parallel;
  };
  const Case cases[] = {
      {8, 3, 100, 4, 512, false},  // few and small
      {8, 4, 100, 4, 512, true},   // enough candidates
      {8, 1, 600, 4, 512, true},   // one big automaton
      {1, 100, 100000, 0, 0, false},  // a one-thread pool never goes parallel
      {8, 1, 1, 0, 512, true},     // threshold 0
      {8, 0, 0, 0, 0, false},      // nothing to do
  };
  for (const Case& c : cases)
    EXPECT_EQ(expr_dfa_should_run_parallel(c.threads, c.candidates, c.work, c.min_candidates,
                                           c.min_work),
              c.parallel)
        << c.threads << " " << c.candidates << " " << c.work;
}

TEST(LoweringSupport, ThresholdVariablesParse) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  const Case cases[] = {{" 8 ", 8},       {"+8", 8},  {"0", 0},   {"-8", 4}, {"8x", 4},
                        {"", 4},          {"+", 4},   {nullptr, 4},
                        {"99999999999999999999", 4}};
  for (const Case& c : cases) {
    ScopedEnv env(kExprDfaParallelMinCandidatesVar, c.value);
    EXPECT_EQ(env_u64(kExprDfaParallelMinCandidatesVar, kDefaultExprDfaParallelMinCandidates),
              c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(LoweringSupport, SequentialAndParallelMapsAgree) {
  NamedGrammar g;
  std::mt19937 rng(9);
  for (int i = 0; i < 12; ++i) {
    ExprNfaBuilder b;
    const uint32_t n = 2 + rng() % 8;
    for (uint32_t s = 1; s < n; ++s) b.add_state();
    for (int k = 0; k < 14; ++k)
      b.add_transition(rng() % n, G::ref(std::string(1, static_cast<char>('a' + rng() % 3))),
                       rng() % n);
    b.nfa().states[rng() % n].is_accepting = true;
    g.rules.push_back(nt("r" + std::to_string(i), G::expr_nfa(std::move(b).build())));
  }
  const auto c = collect_expr_dfa_candidates(g);
  const ExprDfaMap seq = precompute_expr_nfa_dfas(c, false);
  const ExprDfaMap par = precompute_expr_nfa_dfas(c, true);
  EXPECT_EQ(seq.size(), 12u);
  EXPECT_EQ(seq, par);
  for (const auto& [index, dfa] : seq)
    EXPECT_EQ(dfa, g.rules[index].expr.get_if<G::ExprNFA>()->nfa->determinize_and_minimize());
  // The environment-driven entry gives the same map.
  ScopedEnv env(kExprDfaParallelMinCandidatesVar, "0");
  EXPECT_EQ(precompute_expr_nfa_dfas(g), seq);
}

TEST(LoweringSupport, RuleTablesTakeTheLastRuleOfAName) {
  NamedGrammar g;
  g.rules.push_back(nt("x", G::literal("first")));
  g.rules.push_back({"T", G::literal("t"), true, false});
  g.rules.push_back({"x", G::literal("second"), true, false});
  const RuleTables t = build_rule_tables(g);
  EXPECT_EQ(t.bodies.size(), 2u);
  EXPECT_EQ(*t.bodies.at("x"), G::literal("second"));
  EXPECT_TRUE(t.terminal_flags.at("x"));
  EXPECT_EQ(t.rules_by_name.at("x"), &g.rules[2]);
  EXPECT_FALSE(t.nullability_seed.at("T"));
  EXPECT_EQ(t.nullability_seed.size(), 2u);
}

TEST(LoweringSupport, ListConversionStopsAtTheFirstError) {
  const std::vector<int> items = {1, -2, -3, 4};
  int calls = 0;
  auto r = convert_all<int, int>(std::span<const int>(items), [&](int x) -> Result<int> {
    ++calls;
    if (x < 0) return Error::grammar_parse("bad " + std::to_string(x));
    return x * 10;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad -2");
  EXPECT_EQ(calls, 2);
  const std::vector<int> good = {1, 2};
  auto ok = convert_all<int, int>(std::span<const int>(good),
                                  [](int x) -> Result<int> { return x + 1; });
  EXPECT_EQ(*ok, (std::vector<int>{2, 3}));
}

TEST(LoweringSupport, LiteralsAndNames) {
  EXPECT_EQ(literal_pattern_text(""), "");
  EXPECT_EQ(literal_pattern_text("a.b"), "a\\.b");
  EXPECT_EQ(literal_pattern_text(std::string("\n\x01", 2)), "\\n\\x01");

  const std::vector<Terminal> ts = {Terminal::literal(0, "if"), Terminal::pattern(1, "if", false),
                                    Terminal::literal(2, "if"), Terminal::literal(3, "else")};
  EXPECT_EQ(literal_terminal_ids(ts, "if"), (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(literal_terminal_ids(ts, "then").empty());

  const absl::flat_hash_map<std::string, uint32_t> ids = {
      {"expr", 0}, {"_term", 1}, {"__helper_3", 2}};
  EXPECT_EQ(nonterminal_display_names(ids),
            (std::map<uint32_t, std::string>{{0, "expr"}, {1, "_term"}}));

  std::map<std::string, lexer::Expr> resolved;
  resolved.emplace("A", lexer::Expr::u8seq(std::string_view("a")));
  const ResolvedTerminalCache shared = share_resolved_terminal_exprs(std::move(resolved));
  EXPECT_EQ(*shared.at("A"), lexer::Expr::u8seq(std::string_view("a")));
}

}  // namespace
}  // namespace kestrum::grammar
