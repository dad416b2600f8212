// Disallowed-terminal accumulators along committed bytes: the advance of
// one accumulator, the prunes of whole stack sets, the batched prune
// against the general one, and the longest-match disallow step.
#include "constraint/commit_prune.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/commit_entry.h"
#include "constraint/commit_scan.h"
#include "constraint_fixture.h"
#include "glr/gss_single_path.h"
#include "glr/leveled_gss.h"
#include "glr/parser_lookahead_factor.h"
#include "lexer_compiler/partitioned_build.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::build_record;
using constraint_testing::lark_grammar;
using glr::TerminalsDisallowed;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* kGrammar = R"(
start: (A | B | C)+
A: /a+/
B: "ab"
C: /[ab]+c/
)";

struct Terms {
  std::uint32_t a, b, c;
};

Terms terms(const grammar::GrammarDef& def) {
  Terms t{};
  for (std::uint32_t i = 0; i < def.terminals.size(); ++i) {
    const std::string n = def.terminal_display_name(i);
    if (n == "A") t.a = i;
    if (n == "B") t.b = i;
    if (n == "C") t.c = i;
  }
  return t;
}

std::uint32_t state_after(const Constraint& c, const std::string& s) {
  const auto r = execute_tokenizer_from_state_small(c, bytes_of(s), 0);
  EXPECT_EQ(r.end_states.size(), 1u) << s;
  return r.end_states.empty() ? 0 : r.end_states[0];
}

TerminalsDisallowed acc_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  TerminalsDisallowed a;
  for (auto [s, t] : pairs) a = a.with_insert(s, t);
  return a;
}

// The fixture's record with one tokenizer component per terminal under an
// epsilon root.
Constraint partitioned_clone(const Constraint& base, const grammar::GrammarDef& def) {
  Constraint c = base.clone();
  std::vector<lexer::Expr> exprs = constraint_testing::terminal_exprs(def);
  std::vector<std::uint32_t> ids(exprs.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(
      lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
          .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared));
  c.tokenizer_has_epsilon_transitions = true;
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  return c;
}

// The end state after `s` from the start whose futures hold `t`.
std::uint32_t component_state_after(const Constraint& c, const std::string& s, std::uint32_t t) {
  const auto scan = execute_tokenizer_from_state_small(c, bytes_of(s), 0);
  for (std::uint32_t e : scan.end_states)
    if (c.tokenizer->possible_future_terminals(e).contains(t)) return e;
  ADD_FAILURE() << "no component state";
  return 0;
}

TEST(CommitPrune, AccumulatorFollowsTheLexer) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const Terms t = terms(def);
  const std::uint32_t sa = state_after(c, "a");
  const std::uint32_t sab = state_after(c, "ab");
  const std::uint32_t saa = state_after(c, "aa");
  struct Case {
    const char* what;
    TerminalsDisallowed acc;
    std::string bytes;
    std::optional<TerminalsDisallowed> want;
  };
  const Case cases[] = {
      {"empty stays empty", TerminalsDisallowed(), "zz", TerminalsDisallowed()},
      {"completing the terminal at any width kills", acc_of({{sa, t.a}}), "ax", std::nullopt},
      {"dying without completing frees", acc_of({{sa, t.b}}), "x", TerminalsDisallowed()},
      {"pairs move to the end state", acc_of({{sa, t.c}}), "b", acc_of({{sab, t.c}})},
      {"terminals that can no longer occur vanish", acc_of({{sa, t.b}, {sa, t.c}}), "a",
       acc_of({{saa, t.c}})},
      {"every key is followed", acc_of({{sa, t.c}, {0, t.c}}), "b", acc_of({{sab, t.c}, {state_after(c, "b"), t.c}})},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(advance_terminals_disallowed_over_bytes(c, k.acc, bytes_of(k.bytes), nullptr), k.want)
        << k.what;
    EXPECT_EQ(advance_uniform_disallowed_interest_only(c, k.acc, bytes_of(k.bytes)), k.want) << k.what;
  }
}

TEST(CommitPrune, PairsSplitOverTheEndStatesOfAPartitionedLexer) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto fx = build_fixture(kGrammar, {});
  // Only the component of C keeps C possible after "a".
  const Constraint c = partitioned_clone(*fx.constraint, def);
  const Terms t = terms(def);
  const auto scan = execute_tokenizer_from_state_small(c, bytes_of("a"), 0);
  ASSERT_GE(scan.end_states.size(), 2u);
  std::vector<std::uint32_t> keeps;
  for (std::uint32_t e : scan.end_states)
    if (c.tokenizer->possible_future_terminals(e).contains(t.c)) keeps.push_back(e);
  ASSERT_EQ(keeps.size(), 1u);
  EXPECT_EQ(advance_terminals_disallowed_over_bytes(c, acc_of({{0, t.c}}), bytes_of("a"), nullptr),
            acc_of({{keeps[0], t.c}}));
  // The epsilon lexer has no interest-only form.
  EXPECT_EQ(advance_uniform_disallowed_interest_only(c, acc_of({{0, t.c}}), bytes_of("a")), std::nullopt);
}

TEST(CommitPrune, StackSetPrunesDropDeadPathsOnly) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const Terms t = terms(def);
  const std::uint32_t sa = state_after(c, "a");
  std::vector<glr::StackWithAcc<TerminalsDisallowed>> stacks = {
      {{0, 1}, acc_of({{sa, t.a}})},  // killed by "a"
      {{0, 2}, acc_of({{sa, t.c}})},  // moves on
      {{0, 3}, TerminalsDisallowed()},
  };
  const glr::ParseGss g = glr::from_stacks<TerminalsDisallowed>(stacks);
  const glr::ParseGss pruned = prune_single_initial_state_for_parts(c, g, nullptr, bytes_of("a"));
  auto listed = glr::to_stacks(pruned, 16);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::vector<std::uint32_t>> left;
  for (const auto& [s, a] : *listed) left.push_back(s);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {0, 3}}));

  // The batched form agrees with the general prune: single pairs keyed by
  // lexer states of disjoint futures (two components of a partitioned
  // lexer), one killed by the bytes, one moved.
  const Constraint pc = partitioned_clone(c, def);
  ReusableTokenizerExecScratch scratch = ReusableTokenizerExecScratch::with_capacity(64);
  const std::uint32_t ka = component_state_after(pc, "a", t.a);
  const std::uint32_t kc = component_state_after(pc, "a", t.c);
  std::vector<glr::StackWithAcc<TerminalsDisallowed>> two = {
      {{0, 1}, acc_of({{ka, t.a}})},
      {{0, 2}, acc_of({{kc, t.c}})},
  };
  const glr::ParseGss g2 = glr::from_stacks<TerminalsDisallowed>(two);
  auto batched = try_prune_single_initial_state_batched_accumulators(pc, g2, bytes_of("a"), scratch);
  ASSERT_TRUE(batched.has_value());
  const glr::ParseGss general = prune_single_initial_state_for_parts(pc, g2, nullptr, bytes_of("a"));
  EXPECT_EQ(glr::semantically_eq(*batched, general, 16), std::optional<bool>(true));
  auto left2 = glr::to_stacks(*batched, 4);
  ASSERT_TRUE(left2 && left2->size() == 1);
  EXPECT_EQ((*left2)[0].first, (std::vector<std::uint32_t>{0, 2}));
  // An accumulator of two pairs makes the batch not applicable.
  two.push_back({{0, 3}, acc_of({{ka, t.b}, {kc, t.c}})});
  EXPECT_FALSE(try_prune_single_initial_state_batched_accumulators(
                   pc, glr::from_stacks<TerminalsDisallowed>(two), bytes_of("a"), scratch)
                   .has_value());
}

TEST(CommitPrune, CommittedTerminalPrune) {
  const glr::ParseGss g = glr::from_stacks<TerminalsDisallowed>(
      std::vector<glr::StackWithAcc<TerminalsDisallowed>>{{{0, 1}, acc_of({{5, 7}, {6, 8}})}});
  // Disallowed at the source state: the path goes.
  EXPECT_TRUE(glr::is_empty(prune_single_initial_state_for_terminal(g, 5, 7, 9)));
  // Allowed: the source's pairs move to the next state, the others drop.
  auto moved = glr::to_stacks(prune_single_initial_state_for_terminal(g, 5, 3, 9), 4);
  ASSERT_TRUE(moved && moved->size() == 1);
  EXPECT_EQ((*moved)[0].second, acc_of({{9, 7}}));
  auto cleared = glr::to_stacks(prune_single_initial_state_for_terminal(g, 5, 3, std::nullopt), 4);
  ASSERT_TRUE(cleared && cleared->size() == 1);
  EXPECT_TRUE((*cleared)[0].second.empty());
}

TEST(CommitPrune, FutureTerminalDisallow) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const Terms t = terms(def);
  const std::uint32_t sa = state_after(c, "a");
  const std::uint32_t saa = state_after(c, "aa");
  const std::uint32_t sab = state_after(c, "ab");
  const glr::ParseGss g = glr::from_stacks<TerminalsDisallowed>(
      std::vector<glr::StackWithAcc<TerminalsDisallowed>>{{{0, 1}, acc_of({{1, 1}})}, {{0, 2}, TerminalsDisallowed()}});
  // Nothing to record: the same stack set comes back.
  EXPECT_TRUE(apply_future_terminal_disallow_for_states(c, {}, t.a, g).root.same_node(g.root));
  const std::uint32_t only_b[] = {sab};
  EXPECT_TRUE(apply_future_terminal_disallow_for_states(c, only_b, t.a, g).root.same_node(g.root));
  EXPECT_TRUE(glr::is_empty(apply_future_terminal_disallow_for_states(c, only_b, t.a, glr::ParseGss())));
  // Every path gains one pair per state from which A can still grow.
  const std::uint32_t states[] = {sa, saa, sab};
  auto out = glr::to_stacks(apply_future_terminal_disallow_for_states(c, states, t.a, g), 8);
  ASSERT_TRUE(out && out->size() == 2);
  for (const auto& [stack, acc] : *out) {
    EXPECT_TRUE(acc.get(sa) && acc.get(sa)->contains(t.a));
    EXPECT_TRUE(acc.get(saa) && acc.get(saa)->contains(t.a));
    EXPECT_FALSE(acc.get(sab).has_value());
  }
}

// The eager lookahead-invariant normalisation after a commit is the parser's
// own normalisation of every entry, on only when the switch is set (empty
// value included) and the constraint carries overlay metadata.
TEST(CommitPrune, EagerInvariantReductionsFollowTheParser) {
  const char* grammar = "start: item+\nitem: pair \";\"\npair: \"a\" | \"a\" \"b\"\n";
  auto fx = build_fixture(grammar, {{0, "a"}, {1, "b"}, {2, ";"}});
  Constraint with_overlay = build_record(fx.grammar, fx.vocab);
  with_overlay.static_dynamic_overlay = StaticDynamicOverlayMetadata{};
  with_overlay.rebuild_runtime_caches_impl(false, std::nullopt);

  const auto run = [](const Constraint& c, bool on, const std::vector<std::uint32_t>& ids) {
    if (on) setenv("KESTRUM_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS", "", 1);
    ParserStateMap map = c.initial_state_map();
    CommitBuffers buffers;
    std::vector<ParserStateMap> after;
    for (std::uint32_t id : ids) {
      EXPECT_TRUE(commit_token_impl(c, map, buffers, id).ok());
      after.push_back(map);
    }
    unsetenv("KESTRUM_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS");
    return after;
  };
  const std::vector<std::uint32_t> ids = {0, 1, 2, 0, 2, 0};
  const auto plain = run(with_overlay, false, ids);
  const auto eager = run(with_overlay, true, ids);
  const auto no_overlay = run(*fx.constraint, true, ids);
  ASSERT_EQ(plain.size(), eager.size());
  bool changed = false;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(plain[i].size(), eager[i].size());
    ASSERT_EQ(plain[i].size(), no_overlay[i].size());
    for (std::size_t e = 0; e < plain[i].size(); ++e) {
      EXPECT_EQ(eager[i][e].first, plain[i][e].first);
      EXPECT_EQ(no_overlay[i][e].second, plain[i][e].second);
      EXPECT_EQ(eager[i][e].second,
                glr::normalize_lookahead_invariant_reductions(with_overlay.retained_lr_table(), plain[i][e].second));
      changed |= !(eager[i][e].second == plain[i][e].second);
    }
  }
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace kestrum::constraint
