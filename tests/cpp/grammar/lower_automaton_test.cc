// Automaton rule bodies: the exact rules of small automata, the
// direct-regular edge expansion state by state, the error table, the
// profile lines, and random automata lowered in every mode compared with a
// brute-force reading of the automaton (all terminal strings up to a
// length).
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "grammar/expr_nfa.h"
#include "grammar/lower.h"
#include "gtest/gtest.h"
#include "support/named_language.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using namespace grammar_test;  // NOLINT: builders and the reference
using ::kestrum::test_support::ScopedEnv;

struct NoProfile {
  ScopedEnv a{"KESTRUM_PROFILE_COMPILE", nullptr};
  ScopedEnv b{"KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr};
};

std::string render_rules(const GrammarDef& d) {
  std::vector<std::string> out;
  for (const Rule& r : d.rules) {
    std::vector<std::string> rhs;
    for (Symbol s : r.rhs) rhs.push_back(absl::StrCat(s.is_terminal() ? "t" : "n", s.id));
    out.push_back(absl::StrCat("n", r.lhs, " ->", rhs.empty() ? "" : " ", absl::StrJoin(rhs, " ")));
  }
  return absl::StrJoin(out, "; ");
}

// "0: e[1] t0[2]; 1: A" (A marks an accepting state).
std::string render_dr(const DirectRegularAutomaton& a) {
  std::vector<std::string> out;
  for (size_t i = 0; i < a.states.size(); ++i) {
    const DirectRegularState& s = a.states[i];
    std::string line = absl::StrCat(i, ":");
    if (s.is_accepting) absl::StrAppend(&line, " A");
    if (!s.epsilons.empty()) absl::StrAppend(&line, " e[", absl::StrJoin(s.epsilons, ","), "]");
    for (const auto& [t, targets] : s.transitions) {
      absl::StrAppend(&line, " t", t, "[", absl::StrJoin(targets, ","), "]");
    }
    out.push_back(line);
  }
  return absl::StrJoin(out, "; ");
}

GrammarExpr automaton(ExprNFA n) { return GrammarExpr::expr_nfa(std::move(n)); }

// Two states, one edge 0 -> 1 under `label`, 1 accepting.
ExprNFA one_edge(GrammarExpr label, bool direct = false, bool direct_regular = false) {
  ExprNfaBuilder b;
  const uint32_t end = b.add_state();
  b.add_transition(0, std::move(label), end);
  b.nfa().states[end].is_accepting = true;
  ExprNFA n = std::move(b).build();
  n.direct = direct;
  n.direct_regular = direct_regular;
  return n;
}

TEST(ExprNfaEmission, OneAcceptingStartStateWithoutEdges) {
  NoProfile np;
  ExprNfaBuilder b;
  b.nfa().states[0].is_accepting = true;
  for (bool direct : {false, true}) {
    ExprNFA n = ExprNfaBuilder(b).build();
    n.direct = direct;
    Result<GrammarDef> d = lower(make_grammar({nt("S", automaton(std::move(n)))}, "S"));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(render_rules(*d), "n1 ->; n0 -> n1") << "direct " << direct;
  }
}

TEST(ExprNfaEmission, LeftLinearRulesOfATwoEdgeChain) {
  NoProfile np;
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state(), s2 = b.add_state();
  b.add_transition(0, lit("a"), s1);
  b.add_transition(s1, lit("b"), s2);
  b.nfa().states[s2].is_accepting = true;
  ExprNFA direct = ExprNfaBuilder(b).build();
  direct.direct = true;
  Result<GrammarDef> d = lower(make_grammar({nt("S", automaton(std::move(direct)))}, "S"));
  ASSERT_TRUE(d.ok()) << d.error();
  // P = n1 n2 n3; one rule per edge; S -> P[accepting].
  EXPECT_EQ(render_rules(*d), "n1 ->; n2 -> n1 t0; n3 -> n2 t1; n0 -> n3");
}

// Chain of `states` states: x-edges, then one edge labelled a b c into
// the accepting last state.
ExprNFA chain_with_sequence_label(size_t states) {
  ExprNfaBuilder b;
  for (size_t i = 1; i < states; ++i) b.add_state();
  for (size_t i = 0; i + 2 < states; ++i) b.add_transition(uint32_t(i), lit("x"), uint32_t(i + 1));
  b.add_transition(uint32_t(states - 2), seq({lit("a"), lit("b"), lit("c")}),
                   uint32_t(states - 1));
  b.nfa().states[states - 1].is_accepting = true;
  return std::move(b).build();
}

// Whether some rule reads P[q] followed by the three terminals a b c.
bool has_flattened_edge(const GrammarDef& d) {
  for (const Rule& r : d.rules) {
    if (r.rhs.size() == 4 && r.rhs[0].is_nonterminal() && r.rhs[1].is_terminal() &&
        r.rhs[3].is_terminal()) {
      return true;
    }
  }
  return false;
}

TEST(ExprNfaEmission, SequenceLabelsFlattenFrom512StatesAndInTheDirectMode) {
  NoProfile np;
  struct Case {
    size_t states;
    bool direct;
    bool flattened;
  };
  for (const Case& c : {Case{511, false, false}, Case{512, false, true}, Case{4, true, true},
                        Case{4, false, false}}) {
    ExprNFA n = chain_with_sequence_label(c.states);
    n.direct = c.direct;
    Result<GrammarDef> d = lower(make_grammar({nt("S", automaton(std::move(n)))}, "S"));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(has_flattened_edge(*d), c.flattened) << c.states << " direct " << c.direct;
  }
}

TEST(ExprNfaEmission, EmptySequenceLabelInTheDirectModeIsAUnitRule) {
  NoProfile np;
  Result<GrammarDef> d =
      lower(make_grammar({nt("S", automaton(one_edge(seq({}), /*direct=*/true)))}, "S"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(render_rules(*d), "n1 ->; n2 -> n1; n0 -> n2");
}

// A chain of `edges` x-edges; every edge carries the same label.
ExprNFA x_chain(size_t edges) {
  ExprNfaBuilder b;
  for (size_t i = 0; i < edges; ++i) b.add_transition(uint32_t(i), lit("x"), b.add_state());
  b.nfa().states[edges].is_accepting = true;
  return std::move(b).build();
}

TEST(ExprNfaEmission, ProfileLinesFrom64EdgesAndAlwaysInTheDirectMode) {
  ScopedEnv on("KESTRUM_PROFILE_COMPILE", "1");
  struct Case {
    size_t edges;
    bool direct;
    std::string expect;  // empty: no line
  };
  const Case cases[] = {
      {63, false, ""},
      {64, false,
       "[kestrum/profile][expr_nfa_emit] dfa_states=65 transitions=64 symbols=1 "
       "reusable_cache_hits=63 emitted_rules=66"},
      {2, true,
       "[kestrum/profile][expr_nfa_direct_emit] states=3 labeled_edges=2 epsilon_edges=0 "
       "symbols=1 emitted_rules=4"},
  };
  for (const Case& c : cases) {
    ExprNFA n = x_chain(c.edges);
    n.direct = c.direct;
    ::testing::internal::CaptureStderr();
    Result<GrammarDef> d = lower(make_grammar({nt("S", automaton(std::move(n)))}, "S"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d.ok()) << d.error();
    const bool has_emit = err.find("[expr_nfa_") != std::string::npos;
    EXPECT_EQ(has_emit, !c.expect.empty()) << err;
    if (!c.expect.empty()) EXPECT_NE(err.find(c.expect + "\n"), std::string::npos) << err;
  }
}

TEST(ExprNfaEmission, ErrorTable) {
  NoProfile np;
  auto with_label = [](int32_t label, bool direct, bool direct_regular) {
    ExprNfaBuilder b;
    b.add_symbol(lit("a"));
    const uint32_t end = b.add_state();
    b.add_labeled_transition(0, label, end);
    b.nfa().states[end].is_accepting = true;
    ExprNFA n = std::move(b).build();
    n.direct = direct;
    n.direct_regular = direct_regular;
    return n;
  };
  ExprNFA no_start = one_edge(lit("a"), true);
  no_start.nfa.start_states.clear();
  ExprNFA bad_start = one_edge(lit("a"), true);
  bad_start.nfa.start_states = {7};
  ExprNFA bad_eps = one_edge(lit("a"), true);
  bad_eps.nfa.states[0].epsilons.push_back(9);
  // A determinized automaton whose cached form names a missing state is
  // emitted without the edge; the same automaton determinized afresh is not
  // (the edge never reaches the cached form there).
  struct Case {
    std::string name;
    std::vector<NamedRule> rules;
    std::string message;  // empty: lowers
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::vector<NamedRule> rules, std::string msg) {
    cases.push_back({std::move(name), std::move(rules), std::move(msg)});
  };
  add("negative label, direct", {nt("S", automaton(with_label(-1, true, false)))},
      "ExprNFA transition label -1 is negative");
  add("negative label, direct regular", {nt("S", automaton(with_label(-1, true, true)))},
      "ExprNFA transition label -1 is negative");
  add("negative label, deterministic", {nt("S", automaton(with_label(-1, false, false)))},
      "ExprNFA transition label -1 is not a valid symbol index");
  add("label past the symbols, direct", {nt("S", automaton(with_label(3, true, false)))},
      "ExprNFA transition label 3 is not a valid symbol index");
  add("label past the symbols, deterministic", {nt("S", automaton(with_label(3, false, false)))},
      "ExprNFA transition label 3 is not a valid symbol index");
  add("no start state", {nt("S", automaton(std::move(no_start)))},
      "ExprNFA direct emission requires at least one start state");
  add("start state out of range", {nt("S", automaton(std::move(bad_start)))},
      "ExprNFA start state 7 is out of range for 2 states");
  add("epsilon out of range", {nt("S", automaton(std::move(bad_eps)))},
      "ExprNFA epsilon transition from state 0 targets out-of-range state 9");
  add("two direct regular automata",
      {nt("S", automaton(one_edge(lit("a"), true, true))),
       nt("R", automaton(one_edge(lit("b"), true, true)))},
      "multiple direct regular parser automata in one grammar");
  add("direct regular edge to a nonterminal",
      {nt("S", automaton(one_edge(ref("R"), true, true))), nt("R", lit("b"))},
      "direct regular edge references nonterminal rule R");
  add("direct regular edge to an unknown name",
      {nt("S", automaton(one_edge(ref("Q"), true, true)))},
      "direct regular edge references nonterminal rule Q");
  add("direct regular separated sequence",
      {nt("S", automaton(one_edge(GrammarExpr::separated_sequence({{lit("a"), std::nullopt}},
                                                                  lit(","), false),
                                  true, true)))},
      "unsupported nested expression in direct regular edge");
  for (Case& c : cases) {
    Result<GrammarDef> d = lower(make_grammar(std::move(c.rules), "S"));
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind(), Error::Kind::GrammarParse) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
}

TEST(ExprNfaEmission, CachedAcyclicFormSkipsEdgesToMissingStates) {
  NoProfile np;
  ExprNFA n = one_edge(lit("a")).into_determinized_and_minimized();
  ASSERT_TRUE(n.minimized_dfa.has_value());
  const uint32_t start = n.minimized_dfa->start_state;
  n.minimized_dfa->states[start].transitions[0] = 9;  // label "a", no such state
  n.minimized_dfa->states[start].is_accepting = true;
  Result<GrammarDef> d = lower(make_grammar({nt("S", automaton(std::move(n)))}, "S"));
  ASSERT_TRUE(d.ok()) << d.error();
  // Only the start state remains: P -> e, S -> P.
  EXPECT_EQ(render_rules(*d), "n1 ->; n0 -> n1");
}

// ---- Direct-regular edge expansion, state by state. Terminal a is t0.

TEST(DirectRegularEdges, ExpandEachShape) {
  NoProfile np;
  const GE a = lit("a");
  struct Case {
    GE label;
    std::string expect;  // states 0 (p) and 1 (q, accepting) first
  };
  const Case cases[] = {
      {seq({a, lit("b"), lit("c")}), "0: t0[2]; 1: A; 2: t1[3]; 3: t2[1]"},
      {rep(a, Quantifier::zero_or_more()), "0: e[1] t0[2]; 1: A; 2: e[0]"},
      {rep(a, Quantifier::one_or_more()), "0: t0[2]; 1: A; 2: e[0,1]"},
      {rep(a, Quantifier::optional()), "0: e[1] t0[1]; 1: A"},
      {rep(a, Quantifier::range(2, 4)), "0: t0[2]; 1: A; 2: t0[3]; 3: e[1] t0[4]; 4: e[1] t0[1]"},
      {rep(a, Quantifier::range(2, std::nullopt)), "0: t0[2]; 1: A; 2: t0[3]; 3: e[1] t0[4]; 4: e[3]"},
      {rep(a, Quantifier::range(0, 0)), "0: e[1]; 1: A"},
      {rep(a, Quantifier::range(3, 3)), "0: t0[2]; 1: A; 2: t0[3]; 3: t0[1]"},
      {alt({}), "0:; 1: A"},
      {seq({}), "0: e[1]; 1: A"},
      {GE::group(alt({a, lit("b")})), "0: t0[1] t1[1]; 1: A"},
  };
  for (const Case& c : cases) {
    Result<GrammarDef> d =
        lower(make_grammar({nt("S", automaton(one_edge(c.label, true, true)))}, "S"));
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_TRUE(d->direct_regular_automaton.has_value());
    EXPECT_EQ(render_dr(*d->direct_regular_automaton), c.expect) << c.label.debug_string();
    EXPECT_EQ(d->direct_regular_automaton->start_states, std::vector<uint32_t>{0});
  }
}

TEST(DirectRegularEdges, ATerminalRuleListedLaterKeepsItsId) {
  NoProfile np;
  Result<GrammarDef> d = lower(make_grammar({nt("S", automaton(one_edge(ref("T"), true, true))),
                                        nt("R", lit("x")), term("T", lit("t"))},
                                       "S"));
  ASSERT_TRUE(d.ok()) << d.error();
  // T is registered by the edge (t0) and its own rule reuses that id.
  EXPECT_EQ(render_dr(*d->direct_regular_automaton), "0: t0[1]; 1: A");
  EXPECT_EQ(d->terminal_names.at(0), "T");
  bool t_rule = false;
  for (const Rule& r : d->rules) {
    t_rule |= r.rhs == std::vector<Symbol>{Symbol::terminal(0)} && r.lhs == 2;
  }
  EXPECT_TRUE(t_rule) << render_rules(*d);
}

// ---- Random automata against the reference.

class RandomAutomaton {
 public:
  explicit RandomAutomaton(uint32_t seed) : rng_(seed) {}

  ExprNFA build(bool with_epsilons) {
    const size_t states = 1 + pick(5);
    ExprNfaBuilder b;
    for (size_t i = 1; i < states; ++i) b.add_state();
    const size_t edges = pick(3 * states + 1);
    for (size_t e = 0; e < edges; ++e) {
      b.add_transition(uint32_t(pick(states)), label(), uint32_t(pick(states)));
    }
    if (with_epsilons) {
      for (size_t e = pick(3); e > 0; --e) b.add_epsilon(uint32_t(pick(states)), uint32_t(pick(states)));
    }
    for (size_t i = 0; i < states; ++i) b.nfa().states[i].is_accepting = pick(3) == 0;
    if (pick(3) == 0) b.nfa().start_states.push_back(uint32_t(pick(states)));
    return std::move(b).build();
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  GE label() {
    switch (pick(7)) {
      case 0: return lit("a");
      case 1: return lit("b");
      case 2: return seq({lit("a"), lit("b")});
      case 3: return ref("T");
      case 4: return alt({lit("c"), ref("T")});
      case 5: return rep(lit("a"), Quantifier::range(0, 2));
      default: return ref("R");
    }
  }
  std::mt19937 rng_;
};

TEST(ExprNfaEmission, RandomAutomataKeepTheirLanguageInEveryMode) {
  NoProfile np;
  enum Mode { Determinize, CachedForm, Direct, DirectRegular };
  constexpr size_t kMaxLen = 5;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    for (Mode mode : {Determinize, CachedForm, Direct, DirectRegular}) {
      SCOPED_TRACE(absl::StrCat("seed ", seed, " mode ", int(mode)));
      ExprNFA n = RandomAutomaton(seed).build(mode != CachedForm);
      if (mode == CachedForm) n = std::move(n).into_determinized_and_minimized();
      n.direct = mode == Direct || mode == DirectRegular;
      n.direct_regular = mode == DirectRegular;
      // The reference reads R as a nonterminal; direct-regular edges take
      // terminals only, so R is a terminal rule there.
      NamedGrammar g = make_grammar({nt("S", automaton(std::move(n))), term("T", lit("t"))}, "S");
      g.rules.push_back(mode == DirectRegular ? term("R", lit("r"))
                                              : nt("R", alt({lit("r"), seq({lit("r"), ref("R")})})));
      NamedLanguage named(g, kMaxLen);
      Result<GrammarDef> d = lower(g);
      ASSERT_TRUE(d.ok()) << d.error();
      if (mode == DirectRegular) {
        ASSERT_TRUE(d->direct_regular_automaton.has_value());
        EXPECT_EQ(direct_regular_language(*d, kMaxLen),
                  named.langs().at("S"));
      } else {
        EXPECT_EQ(flat_languages(*d, kMaxLen)[0], named.langs().at("S")) << render_rules(*d);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::grammar
