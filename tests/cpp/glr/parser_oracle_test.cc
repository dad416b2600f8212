// The parser against an independent recognizer: for small grammars (LALR and
// canonical LR(1) tables), every terminal string up to a length is fed
// terminal by terminal, and at every prefix the stacks, the may-advance and
// admissible-terminal queries and acceptance are compared with what an
// Earley recognizer says about that prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "glr/parser_concrete.h"
#include "glr/parser_profile.h"
#include "parse_table/core_merged_build.h"
#include "parse_table/direct_regular_build.h"
#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "table_optimize/same_core_merge.h"
#include "table_optimize/table_policy.h"
#include "support/lr_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
using parse_table::lr_test::make_grammar;
using parse_table::lr_test::TestGrammar;

// What the reference says about one prefix.
struct PrefixFacts {
  bool viable = false;    // some continuation completes it to a sentence
  bool accepted = false;  // it is a sentence
};

// With every nonterminal productive (checked by the caller), an Earley item
// can always be completed, so a prefix is viable exactly when its last set
// holds an item (and the empty prefix when the language is not empty).
PrefixFacts reference_facts(const grammar_normalize::AnalyzedGrammar& g,
                            const std::vector<std::uint32_t>& prefix, bool language_empty) {
  const auto sets = parse_table::lr_test::earley_sets(g, prefix);
  PrefixFacts f;
  f.viable = prefix.empty() ? !language_empty : !sets.back().empty();
  f.accepted = parse_table::lr_test::earley_set_accepts(g, sets.back());
  return f;
}

struct OracleCase {
  std::string name;
  std::string terminals;
  std::vector<std::string> rules;
  std::size_t max_len;
};

std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> out;
  for (const auto& c : parse_table::lr_test::language_cases()) {
    // Empty rules under left recursion grow the stacks without end (covered
    // by the bound test in parser_test.cc).
    if (c.name == "nullable_left_context") continue;
    out.push_back({c.name, c.terminals, c.rules, c.max_len});
  }
  out.push_back({"ambiguous_expression", "+*()i",
                 {"Z=E", "E=E+E", "E=E*E", "E=(E)", "E=i"}, 6});
  out.push_back({"ambiguous_concat", "ab", {"Z=S", "S=SS", "S=a", "S=b"}, 6});
  out.push_back({"unit_cycle", "ab", {"Z=S", "S=A", "A=S", "S=a", "A=bA"}, 5});
  out.push_back({"ambiguous_nullable", "ab", {"Z=S", "S=AB", "A=a", "A=", "B=b", "B=", "B=A"}, 4});
  // Token-level JSON (s string, n number, f literal).
  out.push_back({"json", "{}[],:snf",
                 {"Z=V", "V=s", "V=n", "V=f", "V=O", "V=A", "O={}", "O={M}", "M=P", "M=M,P", "P=s:V", "A=[]",
                  "A=[E]", "E=V", "E=E,V"},
                 4});
  // A C-like fragment: statements, blocks, if/else (dangling), assignments
  // and expressions with calls (i identifier, f if, e else, w while).
  out.push_back({"c_like", "i=;{}()+*few",
                 {"Z=L", "L=", "L=LS", "S=i=X;", "S=X;", "S={L}", "S=f(X)S", "S=f(X)SeS", "S=w(X)S", "X=X+T",
                  "X=T", "T=T*F", "T=F", "F=i", "F=i()", "F=(X)"},
                 4});
  return out;
}

// The bare constructions, and the finished tables of the construction
// policy (row merge and pruning included) for each requested construction.
enum class Build { Lalr, Lr1, Lr1RowBisim, CoreMerged, CoreMergedRowUnion, PolicyLalr, PolicyRowBisim, PolicyCoreMerged };

parse_table::GLRTable build(const TestGrammar& tg, Build b) {
  using C = parse_table::GlrTableConstruction;
  switch (b) {
    case Build::Lalr:
      return parse_table::build_lalr_table_impl(tg.g, true);
    case Build::PolicyLalr:
      return table_optimize::build_table_with_direct_regular_policy(tg.g, C::Lalr, true);
    case Build::PolicyRowBisim: {
      // Inlining is opt-in on these tables: check the path with it.
      test_support::ScopedEnv inline_units("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING", "1");
      return table_optimize::build_table_with_direct_regular_policy(tg.g, C::LegacyRowBisim, true);
    }
    case Build::PolicyCoreMerged:
      return table_optimize::build_table_with_direct_regular_policy(tg.g, C::ExperimentalCoreMerged, true);
    default:
      break;
  }
  parse_table::Lr1Automaton a = parse_table::build_lr1_item_sets(tg.g);
  if (b == Build::Lr1) return parse_table::build_lr1_table(tg.g, a.item_sets, a.transitions);
  if (b == Build::CoreMerged || b == Build::CoreMergedRowUnion) {
    test_support::ScopedEnv path("KESTRUM_DISABLE_DIRECT_CORE_TABLE", b == Build::CoreMerged ? "0" : "1");
    std::optional<parse_table::GLRTable> t =
        parse_table::build_experimental_core_merged_table(tg.g, a.item_sets, a.transitions);
    EXPECT_TRUE(t.has_value());
    if (t) return std::move(*t);
  }
  return table_optimize::build_legacy_row_bisim_table(tg.g, a.item_sets, a.transitions);
}

const char* build_name(Build b) {
  switch (b) {
    case Build::Lalr:
      return " lalr";
    case Build::Lr1:
      return " lr1";
    case Build::Lr1RowBisim:
      return " lr1-bisim";
    case Build::CoreMerged:
      return " core-merged";
    case Build::CoreMergedRowUnion:
      return " core-merged-row-union";
    case Build::PolicyLalr:
      return " policy-lalr";
    case Build::PolicyRowBisim:
      return " policy-row-bisim";
    case Build::PolicyCoreMerged:
      return " policy-core-merged";
  }
  return "";
}

// A graph with the same stacks that nobody else holds.
ParseGss private_copy(const ParseGss& g) {
  auto stacks = to_stacks(g, 1u << 16);
  if (!stacks) return g;
  if (stacks->size() == 1) return from_single_stack((*stacks)[0].first, (*stacks)[0].second);
  return from_stacks<TerminalsDisallowed>(*stacks);
}

std::string stack_text(const ParseGss& g) { return concrete_stacks_text(normalized_concrete_stacks(g)); }

std::string word_text(const std::vector<std::uint32_t>& w) {
  std::string s = "[";
  for (std::size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + std::to_string(w[i]);
  return s + "]";
}

// Walks the trie of prefixes depth first; at each prefix checks the graph
// and the queries against the reference, then advances on every terminal.
class OracleWalk {
 public:
  OracleWalk(const TestGrammar& tg, const parse_table::GLRTable& table, std::size_t max_len,
             bool language_empty, std::string label)
      : tg_(tg),
        table_(table),
        max_len_(max_len),
        language_empty_(language_empty),
        label_(std::move(label)) {}

  void run() {
    ParseGss start = from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed());
    std::vector<std::uint32_t> prefix;
    visit(close_control_stacks(table_, start), prefix);
  }

 private:
  void visit(const ParseGss& g, std::vector<std::uint32_t>& prefix) {
    const std::string where = label_ + " prefix " + word_text(prefix);
    const PrefixFacts facts = reference_facts(tg_.g, prefix, language_empty_);
    ASSERT_EQ(!is_empty(g), facts.viable) << where;
    EXPECT_EQ(stacks_finished(table_, g), facts.accepted) << where;

    const std::uint32_t n = table_.num_terminals;
    BitSet all = BitSet::all(n + 1);
    BitSet want(n + 1);
    if (facts.accepted) want.set(n);
    std::vector<PrefixFacts> next_facts(n);
    for (std::uint32_t t = 0; t < n; ++t) {
      prefix.push_back(t);
      next_facts[t] = reference_facts(tg_.g, prefix, language_empty_);
      prefix.pop_back();
      if (next_facts[t].viable) want.set(t);
      EXPECT_EQ(stack_may_advance_on(table_, g, t), next_facts[t].viable) << where << " t=" << t;
    }
    EXPECT_EQ(stack_may_advance_on(table_, g, parse_table::kEofTerminal), facts.accepted) << where;
    EXPECT_EQ(stack_admissible_terminals(table_, g, all), want) << where;
    // The sole-terminal form: the one viable terminal, if exactly one.
    std::optional<std::uint32_t> sole;
    std::uint32_t viable = 0;
    for (std::uint32_t t = 0; t < n; ++t)
      if (next_facts[t].viable) {
        sole = t;
        ++viable;
      }
    EXPECT_EQ(stack_sole_admissible_terminal(table_, g, n), viable == 1 ? sole : std::nullopt) << where;
    EXPECT_EQ(stack_may_advance_on_any(table_, g, all), !want.is_empty()) << where;
    // The set and any forms restricted to one candidate agree with the
    // single-terminal form (set form by exact simulation whatever the policy).
    for (std::uint32_t b = 0; b <= n; ++b) {
      BitSet one(n + 1);
      one.set(b);
      EXPECT_EQ(exact_admission_admissible_terminals(table_, g, one).contains(b), want.contains(b))
          << where << " bit " << b;
    }

    if (prefix.size() == max_len_) return;
    for (std::uint32_t t = 0; t < n; ++t) {
      ParseGss after = advance_stacks(table_, g, t);
      // Whatever path answered, the step equals every stack advanced on its
      // own and the union of the steps of its stacks (stops otherwise).
      run_advance_self_checks(table_, g, t, after, 3);
      // A graph the step owns alone may be advanced in place: same stacks.
      EXPECT_EQ(stack_text(advance_stacks_owned(table_, private_copy(g), t)), stack_text(after)) << where;
      // Only viable prefixes lead anywhere; a dead graph stays dead.
      if (is_empty(after)) {
        EXPECT_FALSE(next_facts[t].viable) << where << " t=" << t;
        continue;
      }
      prefix.push_back(t);
      visit(after, prefix);
      prefix.pop_back();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  const TestGrammar& tg_;
  const parse_table::GLRTable& table_;
  std::size_t max_len_;
  bool language_empty_;
  std::string label_;
};

// 300 rules: 99 precedence levels N_k -> N_k o N_(k+1) | N_(k+1) | p N_k
// whose operators o (+ * -) and prefixes p (! ~) repeat across levels, so
// a sum can be read at several levels; N_99 -> i | ( N_0 ); Z -> N_0.
TestGrammar three_hundred_rules() {
  enum : std::uint32_t { Plus, Times, Minus, Bang, Tilde, Id, Open, Close, kTerminals };
  constexpr std::uint32_t kLevels = 100;
  const std::uint32_t start = kLevels;
  auto T = [](std::uint32_t t) { return Symbol::terminal(t); };
  auto N = [](std::uint32_t n) { return Symbol::nonterminal(n); };
  std::vector<Rule> rules{Rule{start, {N(0)}}};
  const std::uint32_t ops[] = {Plus, Times, Minus};
  for (std::uint32_t k = 0; k + 1 < kLevels; ++k) {
    rules.push_back(Rule{k, {N(k), T(ops[k % 3]), N(k + 1)}});
    rules.push_back(Rule{k, {N(k + 1)}});
    rules.push_back(Rule{k, {T(k % 2 ? Tilde : Bang), N(k)}});
  }
  rules.push_back(Rule{kLevels - 1, {T(Id)}});
  rules.push_back(Rule{kLevels - 1, {T(Open), N(0), T(Close)}});
  EXPECT_EQ(rules.size(), 300u);
  std::vector<std::string> tn(kTerminals, "t"), nn(kLevels + 1, "n");
  TestGrammar tg;
  tg.terminals = "+*-!~i()";
  tg.g = grammar_normalize::AnalyzedGrammar::from_composed_rules(std::move(rules), kTerminals, tn, nn, start);
  return tg;
}

void run_oracle(const std::vector<std::pair<OracleCase, std::optional<TestGrammar>>>& all) {
  for (const auto& [c, prebuilt] : all) {
    const TestGrammar tg = prebuilt ? *prebuilt : make_grammar(c.terminals, c.rules);
    // The viability reading of Earley sets needs productive nonterminals.
    std::set<std::uint32_t> productive;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule& r : tg.g.rules) {
        bool all = true;
        for (const Symbol& sym : r.rhs) all = all && (sym.is_terminal() || productive.count(sym.id));
        if (all) changed |= productive.insert(r.lhs).second;
      }
    }
    ASSERT_EQ(productive.size(), tg.g.num_nonterminals) << c.name;
    const bool language_empty = false;
    for (Build b : {Build::Lalr, Build::Lr1, Build::Lr1RowBisim, Build::CoreMerged, Build::CoreMergedRowUnion,
                    Build::PolicyLalr, Build::PolicyRowBisim, Build::PolicyCoreMerged}) {
      const parse_table::GLRTable table = build(tg, b);
      const std::string label = c.name + build_name(b);
      const auto t0 = std::chrono::steady_clock::now();
      OracleWalk(tg, table, c.max_len, language_empty, label).run();
      if (::testing::Test::HasFatalFailure()) return;
      std::printf("%s: %.0f ms\n", label.c_str(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
}

TEST(ParserOracleTest, EveryPrefixAgreesWithEarley) {
  std::vector<std::pair<OracleCase, std::optional<TestGrammar>>> all;
  for (OracleCase& c : oracle_cases()) all.emplace_back(std::move(c), std::nullopt);
  run_oracle(all);
}

TEST(ParserOracleTest, ThreeHundredRuleGrammarAgreesWithEarley) {
  run_oracle({{OracleCase{"three_hundred_rules", "", {}, 2}, three_hundred_rules()}});
}


// Direct-regular tables (replace-top shifts, no rules) through the parser:
// every word up to length 4 against the automaton the table was read from.
TEST(ParserOracleTest, DirectRegularTablesAgreeWithTheirAutomaton) {
  std::mt19937 rng(5);
  constexpr std::uint32_t kTerminals = 3;
  for (int round = 0; round < 40; ++round) {
    grammar::DirectRegularAutomaton a;
    const std::uint32_t n = 2 + round % 5;
    a.states.resize(n);
    for (auto& st : a.states) {
      st.is_accepting = rng() % 3 == 0;
      for (std::uint32_t k = rng() % 4; k > 0; --k) st.transitions[rng() % kTerminals].push_back(rng() % n);
      for (std::uint32_t k = rng() % 2; k > 0; --k) st.epsilons.push_back(rng() % n);
    }
    a.start_states = {static_cast<std::uint32_t>(rng() % n)};
    grammar_normalize::AnalyzedGrammar g;
    g.num_terminals = kTerminals;
    g.direct_regular_automaton = a;
    const std::optional<parse_table::GLRTable> table = parse_table::try_build_direct_regular_table(g);
    ASSERT_TRUE(table);
    // Reference: the epsilon-closed automaton state set after the word.
    auto close = [&](std::set<std::uint32_t> s) {
      std::vector<std::uint32_t> work(s.begin(), s.end());
      while (!work.empty()) {
        const std::uint32_t q = work.back();
        work.pop_back();
        for (std::uint32_t e : a.states[q].epsilons)
          if (s.insert(e).second) work.push_back(e);
      }
      return s;
    };
    std::function<void(const ParseGss&, const std::set<std::uint32_t>&, std::size_t)> walk =
        [&](const ParseGss& gss, const std::set<std::uint32_t>& states, std::size_t depth) {
          bool accepting = false;
          for (std::uint32_t q : states) accepting = accepting || a.states[q].is_accepting;
          ASSERT_EQ(!is_empty(gss), !states.empty()) << a.debug_string();
          EXPECT_EQ(stacks_finished(*table, gss), accepting) << a.debug_string();
          if (depth == 4 || states.empty()) return;
          for (std::uint32_t t = 0; t < kTerminals; ++t) {
            std::set<std::uint32_t> next;
            for (std::uint32_t q : states)
              if (auto it = a.states[q].transitions.find(t); it != a.states[q].transitions.end())
                next.insert(it->second.begin(), it->second.end());
            EXPECT_EQ(stack_may_advance_on(*table, gss, t), !next.empty()) << a.debug_string();
            const ParseGss after = advance_stacks(*table, gss, t);
            run_advance_self_checks(*table, gss, t, after, 3);
            walk(after, close(next), depth + 1);
          }
        };
    walk(from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed()),
         close({a.start_states.begin(), a.start_states.end()}), 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrum::glr
