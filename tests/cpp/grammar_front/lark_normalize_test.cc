// Lark normalization and the terminal graph step: reference and cycle
// checks, the terminal-start wrapper, graph roots, internal flags, removal
// of unused terminals, and compiling a compressed terminal graph.
#include "grammar_front/lark_normalize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "grammar/expr_nfa.h"
#include "grammar_front/lark.h"
#include "grammar_front/lark_compress.h"
#include "grammar_front/lark_parse.h"
#include "lexer/lexer_dfa.h"
#include "support/scoped_env.h"

namespace kestrum::grammar_front::lark {
namespace {

std::string render_grammar(const NamedGrammar& g) {
  std::string out;
  for (const NamedRule& r : g.rules) {
    out += r.name;
    if (r.is_terminal) out += "[t]";
    if (r.is_internal) out += "[i]";
    out += ": " + r.expr.debug_string() + "\n";
  }
  out += "start=" + g.start;
  if (g.ignore) out += " ignore=" + *g.ignore;
  return out;
}

std::string normalized(std::string_view text) {
  auto g = parse_lark_to_named_uncompressed(text);
  if (!g.ok()) return "error: " + g.error().message();
  return render_grammar(*g);
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(LarkNormalizeTest, ReferenceAndCycleErrors) {
  const Case cases[] = {
      {"start: a", "unknown Lark rule reference a"},
      // The last reference in the text is examined first.
      {"start: x y", "unknown Lark rule reference y"},
      {"start: NUMBER\nNUMBER: digit+\ndigit: '0'", "terminal rule NUMBER references nonterminal digit"},
      {"start: NUMBER\nNUMBER: DIGIT+", "terminal rule NUMBER references undefined rule DIGIT"},
      {"X: /a/ i", "terminal rule X references undefined rule i"},
      {"start: 'a'\n%ignore WS", "terminal rule __IGNORE references undefined rule WS"},
      {"start: 'a'\n%ignore ws\nws: ' '", "terminal rule __IGNORE references nonterminal ws"},
      // Rules are checked in grammar order.
      {"start: A\nA: b\nb: 'x'\nc: d", "terminal rule A references nonterminal b"},
      {"start: A\nA: B\nB: A", "cyclic Lark terminal definition involving A"},
      {"start: A\nA: 'x' A", "cyclic Lark terminal definition involving A"},
      {"start: C\nC: A\nA: B\nB: C", "cyclic Lark terminal definition involving A"},
      // Children in ascending order; the greatest child closing a cycle is
      // the one named.
      {"start: A\nA: B C\nB: 'b'\nC: A", "cyclic Lark terminal definition involving A"},
      {"start: A\nA: Z Y\nY: A\nZ: A", "cyclic Lark terminal definition involving A"},
      {"start: B\nA: 'a'\nB: A C\nC: D\nD: C", "cyclic Lark terminal definition involving C"},
      {"start: S\nS: P Q\nP: Q\nQ: S", "cyclic Lark terminal definition involving Q"},
      // A reference fault is reported before a cycle.
      {"start: A\nA: B\nB: A\nc: nope", "unknown Lark rule reference nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalized(c.text), std::string("error: ") + c.expected) << c.text;
}

TEST(LarkNormalizeTest, AcceptedGrammars) {
  const Case cases[] = {
      // Recursion through nonterminals is fine.
      {"expr: expr '+' term | term\nterm: 'x'",
       "expr: Choice([Sequence([Ref(\"expr\"), Literal(\"+\"), Ref(\"term\")]), Ref(\"term\")])\n"
       "term: Literal(\"x\")\nstart=expr"},
      // Shared sub-terminals are no cycle; B and C are only used inside A.
      {"start: A\nA: B C\nB: C\nC: 'c'",
       "start: Ref(\"A\")\nA[t]: Sequence([Ref(\"B\"), Ref(\"C\")])\nB[t][i]: Ref(\"C\")\nC[t][i]: Literal(\"c\")\nstart=start"},
      // A terminal start gets a wrapper terminal rule "start" in front.
      {"WORD: /[a-z]+/",
       "start[t]: Ref(\"WORD\")\nWORD[t][i]: Pattern(\"[a-z]+\")\nstart=start"},
      {"NUMBER: DIGIT+\nDIGIT: '0'..'9'",
       "start[t]: Ref(\"NUMBER\")\nNUMBER[t][i]: Repeat(Ref(\"DIGIT\"), +)\nDIGIT[t][i]: CharClass(\"0-9\", utf8)\nstart=start"},
      // Only the start wrapper's graph survives; DIGIT reaches nothing
      // from it here and is dropped (the first rule is the start).
      {"DIGIT: '0'..'9'\nNUMBER: DIGIT+",
       "start[t]: Ref(\"DIGIT\")\nDIGIT[t][i]: CharClass(\"0-9\", utf8)\nstart=start"},
      // A root referenced by a nonterminal and by another terminal stays
      // non-internal; unused terminals disappear.
      {"start: DIGIT NUMBER\nDIGIT: '0'..'9'\nNUMBER: DIGIT+\nUNUSED: 'u'\nALSO_UNUSED: UNUSED",
       "start: Sequence([Ref(\"DIGIT\"), Ref(\"NUMBER\")])\nDIGIT[t]: CharClass(\"0-9\", utf8)\n"
       "NUMBER[t]: Repeat(Ref(\"DIGIT\"), +)\nstart=start"},
      // The ignore terminal is a root: what it references survives.
      {"start: 'a'\n%ignore WS\nWS: (SP | TAB)+\nSP: ' '\nTAB: '\\t'",
       "start: Literal(\"a\")\nWS[t][i]: Repeat(Choice([Ref(\"SP\"), Ref(\"TAB\")]), +)\nSP[t][i]: Literal(\" \")\n"
       "TAB[t][i]: Literal(\"\\t\")\n__IGNORE[t]: Ref(\"WS\")\nstart=start ignore=__IGNORE"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalized(c.text), c.expected) << c.text;
}

TEST(LarkNormalizeTest, ClearsPartitionSettings) {
  auto raw = parse_lark_raw("start: A\nA: 'a'");
  ASSERT_TRUE(raw.ok());
  raw->catch_all_lexer_partition = "rest";
  raw->literal_lexer_partitions["a"] = "p";
  raw->terminal_lexer_partitions["A"] = "q";
  auto g = normalize_lark_named(std::move(raw).value());
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_FALSE(g->catch_all_lexer_partition.has_value());
  EXPECT_TRUE(g->literal_lexer_partitions.empty());
  EXPECT_EQ(g->terminal_lexer_partitions, (std::map<std::string, std::string>{{"A", "q"}}));
}

TEST(LarkNormalizeTest, CycleCheckHandlesLongChainsWithoutRecursion) {
  // A chain of 100000 terminals, then closing it into a cycle.
  std::string text = "start: T0\n";
  constexpr int kLen = 100'000;
  for (int i = 0; i + 1 < kLen; ++i) {
    text += "T" + std::to_string(i) + ": 'x' T" + std::to_string(i + 1) + "\n";
  }
  auto ok = parse_lark_raw(text + "T" + std::to_string(kLen - 1) + ": 'end'\n");
  ASSERT_TRUE(ok.ok());
  auto g = normalize_lark_named(std::move(ok).value());
  ASSERT_TRUE(g.ok()) << g.error();
  // The chain is right-linear: it compiles into one lexer DFA for T0.
  ASSERT_EQ(g->rules.size(), 2u);
  EXPECT_EQ(g->rules[1].name, "T0");
  EXPECT_EQ(g->rules[1].expr.kind(), GrammarExpr::Kind::LexerDfa);

  auto cyclic = parse_lark_raw(text + "T" + std::to_string(kLen - 1) + ": T0\n");
  ASSERT_TRUE(cyclic.ok());
  auto bad = normalize_lark_named(std::move(cyclic).value());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cyclic Lark terminal definition involving T0");
}

// A terminal graph of `n` terminals below root R: R -> N0 -> N1 -> ... with
// each N also using the leaf L, written as Lark text.
std::string chain_grammar(int n) {
  std::string text = "start: R\nR: N0\n";
  for (int i = 0; i < n; ++i) {
    text += "N" + std::to_string(i) + ": L";
    if (i + 1 < n) text += " N" + std::to_string(i + 1);
    text += "\n";
  }
  return text + "L: 'l'\n";
}

TEST(LarkCompressTest, IndexAndReachability) {
  auto g = parse_lark_raw("start: A\nA: B C B\nB: C\nC: 'c'\nD: 'd'");
  ASSERT_TRUE(g.ok());
  // A second rule of one name (Lark text refuses it; named grammars allow it).
  g->rules.push_back(NamedRule{"A", GrammarExpr::ref("D"), true, false});
  const LarkTerminalGraphIndex index(*g);
  // The last rule of a name is the one indexed.
  EXPECT_EQ(index.edges.at("A"), (std::vector<std::string>{"D"}));
  EXPECT_EQ(index.edges.at("B"), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(index.edges.at("C").empty());
  EXPECT_FALSE(index.edges.contains("start"));
  EXPECT_TRUE(index.is_leaf("C"));
  EXPECT_TRUE(index.is_leaf("nope"));
  EXPECT_FALSE(index.is_leaf("B"));
  auto r = reachable_lark_terminal_rules(index, "B");
  EXPECT_EQ(std::set<std::string>(r.begin(), r.end()), (std::set<std::string>{"B", "C"}));
  r = reachable_lark_terminal_rules(index, "missing");
  EXPECT_EQ(std::set<std::string>(r.begin(), r.end()), (std::set<std::string>{"missing"}));
}

TEST(LarkCompressTest, LargeGraphThatIsNotRightLinearKeepsItsTerminals) {
  // 40 reachable terminals, each N referencing the next before L: not
  // right-linear, so right-linear compression declines and every terminal
  // stays as a rule.
  std::string text = "start: R\nR: N0\n";
  for (int i = 0; i < 38; ++i) {
    text += "N" + std::to_string(i) + ":";
    if (i + 1 < 38) text += " N" + std::to_string(i + 1);
    text += " L\n";
  }
  auto g = parse_lark_to_named_uncompressed(text + "L: 'l'\n");
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->rules.size(), 1u + 1u + 38u + 1u);
  for (const NamedRule& r : g->rules) {
    EXPECT_NE(r.expr.kind(), GrammarExpr::Kind::LexerDfa) << r.name;
    if (r.name == "R") {
      EXPECT_FALSE(r.is_internal);
    } else if (r.is_terminal) {
      EXPECT_TRUE(r.is_internal) << r.name;
    }
  }
}

bool dfa_accepts(const lexer::DFA& dfa, std::string_view input);

TEST(LarkCompressTest, LargeRightLinearGraphCompilesIntoOneDfa) {
  // R -> N0 -> ... -> N37, each N reading L first: right-linear. R becomes
  // one lexer DFA for exactly 38 l's; the graph below it is dropped.
  auto g = parse_lark_to_named_uncompressed(chain_grammar(38));
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->rules.size(), 2u);
  const auto* dfa = g->rules[1].expr.get_if<GrammarExpr::LexerDfa>();
  ASSERT_NE(dfa, nullptr);
  EXPECT_EQ(g->rules[1].name, "R");
  EXPECT_TRUE(dfa_accepts(*dfa->dfa, std::string(38, 'l')));
  EXPECT_FALSE(dfa_accepts(*dfa->dfa, std::string(37, 'l')));
  EXPECT_FALSE(dfa_accepts(*dfa->dfa, std::string(39, 'l')));
}

// Whether the DFA reaches an accepting state after reading `input`.
bool dfa_accepts(const lexer::DFA& dfa, std::string_view input) {
  if (dfa.num_states() == 0) return false;
  const uint32_t start[1] = {0};
  auto cur = dfa.epsilon_closure(start);
  for (char ch : input) {
    if (cur.empty()) return false;
    cur = dfa.step_all(std::span<const uint32_t>(cur.data(), cur.size()), static_cast<uint8_t>(ch));
  }
  for (uint32_t s : cur) {
    if (!dfa.states()[s].finalizers.is_empty()) return true;
  }
  return false;
}

TEST(LarkCompressTest, CompilesACompressedGraphIntoOneDfa) {
  // The grammar as the step sees it: leaves A ('a') and B ('b'+).
  auto entry = parse_lark_raw("start: R\nR: A B\nA: 'a'\nB: 'b'+");
  ASSERT_TRUE(entry.ok());
  // What right-linear compression makes of R: an automaton reading A, then
  // B or the literal "c", then accepting; R is a nonterminal there.
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  const uint32_t s2 = b.add_state();
  b.add_transition(0, GrammarExpr::ref("A"), s1);
  b.add_transition(s1, GrammarExpr::ref("B"), s2);
  b.add_transition(s1, GrammarExpr::literal("c"), s2);
  b.nfa().states[s2].is_accepting = true;
  NamedGrammar compressed;
  compressed.start = "R";
  compressed.rules.push_back({"R", GrammarExpr::literal("decoy"), /*is_terminal=*/true, false});
  compressed.rules.push_back({"R", GrammarExpr::expr_nfa(std::move(b).build()), false, false});

  auto dfa = compile_compressed_lark_terminal_graph(*entry, "R", compressed);
  ASSERT_TRUE(dfa.ok()) << dfa.error();
  for (const char* yes : {"ab", "abbb", "ac"}) EXPECT_TRUE(dfa_accepts(**dfa, yes)) << yes;
  for (const char* no : {"", "a", "b", "abc", "acc", "bb"}) EXPECT_FALSE(dfa_accepts(**dfa, no)) << no;
}

TEST(LarkCompressTest, CompileErrors) {
  auto entry = parse_lark_raw("start: R\nR: A\nA: 'a'");
  ASSERT_TRUE(entry.ok());
  NamedGrammar compressed;
  compressed.rules.push_back({"R", GrammarExpr::ref("A"), false, false});
  auto r = compile_compressed_lark_terminal_graph(*entry, "R", compressed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "internal error compressing Lark terminal graph rooted at R");

  // A symbol that cannot become a lexer expression.
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, GrammarExpr::ref("missing"), s1);
  b.nfa().states[s1].is_accepting = true;
  compressed.rules.clear();
  compressed.rules.push_back({"R", GrammarExpr::expr_nfa(std::move(b).build()), false, false});
  r = compile_compressed_lark_terminal_graph(*entry, "R", compressed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::GrammarParse);
  EXPECT_NE(r.error().message().find("missing"), std::string::npos) << r.error();
}

using ::kestrum::test_support::ScopedEnv;

TEST(LarkEntryTest, RightLinearSwitch) {
  const char* kVar = "KESTRUM_ENABLE_RIGHT_LINEAR_COMPRESSION";
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"", false},   {"  Off ", false}, {"0", false},  {"no", false},
      {"FALSE", false}, {"1", true},  {"yes", true},     {"maybe", true}, {"on", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env(kVar, value);
    EXPECT_EQ(lark_right_linear_compression_enabled(), on) << (value ? value : "(unset)");
    // Either way the import succeeds and, until whole-grammar compression
    // exists, returns the normalized grammar unchanged.
    auto full = parse_lark_to_named("start: A\nA: 'a'");
    auto plain = parse_lark_to_named_uncompressed("start: A\nA: 'a'");
    ASSERT_TRUE(full.ok() && plain.ok());
    EXPECT_EQ(render_grammar(*full), render_grammar(*plain));
  }
}

}  // namespace
}  // namespace kestrum::grammar_front::lark
