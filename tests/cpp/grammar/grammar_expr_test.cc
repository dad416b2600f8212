#include "grammar/grammar_expr.h"

#include <gtest/gtest.h>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "grammar/expr_nfa.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::grammar {
namespace {

using G = GrammarExpr;

size_t h(const G& e) { return absl::Hash<G>{}(e); }

std::shared_ptr<const lexer::DFA> small_dfa(uint8_t byte) {
  auto d = std::make_shared<lexer::DFA>(2);
  d->add_transition(0, byte, 1);
  return d;
}

ExprNFA two_state_nfa() {
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, G::ref("x"), s1);
  b.nfa().states[s1].is_accepting = true;
  return std::move(b).build();
}

// One sample of every variant (with children where it has any).
std::vector<G> samples() {
  std::vector<G> v;
  v.push_back(G::ref("a"));
  v.push_back(G::group(G::ref("a")));
  v.push_back(G::sequence({G::ref("a"), G::literal("b")}));
  v.push_back(G::choice({G::ref("a"), G::literal("b")}));
  v.push_back(G::eps());
  v.push_back(G::exclude(G::ref("a"), G::literal("b")));
  v.push_back(G::intersect(G::ref("a"), G::literal("b")));
  v.push_back(G::repeat(G::ref("a"), Quantifier::range(2, std::nullopt)));
  v.push_back(G::literal("ab"));
  v.push_back(G::special_token(3));
  v.push_back(G::char_class("a-z", true, false));
  v.push_back(G::pattern("[0-9]+"));
  v.push_back(G::lexer_dfa(small_dfa('q')));
  v.push_back(G::any_byte());
  std::vector<G::SeparatedItem> items;
  items.push_back({G::ref("k"), Quantifier::optional()});
  items.push_back({G::ref("v"), std::nullopt});
  v.push_back(G::separated_sequence(std::move(items), G::literal(","), true));
  v.push_back(G::expr_nfa(two_state_nfa()));
  return v;
}

TEST(GrammarExpr, VariantsAreDistinctAndCopiesEqual) {
  const std::vector<G> v = samples();
  ASSERT_EQ(v.size(), G::kVariantCount);
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(v[i].kind()), i);
    const G copy = v[i].clone();
    EXPECT_EQ(copy, v[i]) << v[i].debug_string();
    EXPECT_EQ(h(copy), h(v[i]));
    for (size_t j = 0; j < v.size(); ++j)
      if (i != j) { EXPECT_NE(v[i], v[j]) << i << " vs " << j; }
  }
}

TEST(GrammarExpr, WrappersAreNotTheirChild) {
  const G x = G::ref("x");
  EXPECT_NE(G::group(x), x);
  EXPECT_NE(G::sequence({x}), x);
  EXPECT_NE(G::group(x), G::sequence({x}));
  EXPECT_NE(h(G::group(x)), h(x));
  EXPECT_NE(G::sequence({x, x}), G::sequence({x}));
  EXPECT_NE(G::exclude(x, G::ref("y")), G::exclude(G::ref("y"), x));
  EXPECT_NE(G::char_class("a", true, false), G::char_class("a", false, false));
  EXPECT_NE(G::char_class("a", false, true), G::char_class("a", false, false));
  EXPECT_NE(G::repeat(x, Quantifier::range(1, 2)), G::repeat(x, Quantifier::range(1, std::nullopt)));
  EXPECT_EQ(G::repeat(x, Quantifier::range(1, 2)), G::repeat(x, Quantifier::range(1, 2)));
  EXPECT_NE(G::literal(std::string("a\0", 2)), G::literal("a"));
}

TEST(GrammarExpr, SeparatedItemWithoutQuantifierDiffersFromExactlyOnce) {
  auto make = [](std::optional<Quantifier> q) {
    std::vector<G::SeparatedItem> items;
    items.push_back({G::ref("x"), q});
    return G::separated_sequence(std::move(items), G::literal(","), false);
  };
  EXPECT_NE(make(std::nullopt), make(Quantifier::range(1, 1)));
  EXPECT_NE(h(make(std::nullopt)), h(make(Quantifier::range(1, 1))));
  EXPECT_EQ(make(Quantifier::range(1, 1)), make(Quantifier::range(1, 1)));
}

TEST(GrammarExpr, LexerDfaComparesByContent) {
  const G a = G::lexer_dfa(small_dfa('a'));
  const G a2 = G::lexer_dfa(small_dfa('a'));  // another, equal automaton
  const G b = G::lexer_dfa(small_dfa('b'));
  EXPECT_EQ(a, a2);
  EXPECT_EQ(h(a), h(a2));
  EXPECT_NE(a, b);
  // Copies share the automaton.
  const G c = a.clone();
  EXPECT_EQ(c.get_if<G::LexerDfa>()->dfa.get(), a.get_if<G::LexerDfa>()->dfa.get());
}

TEST(GrammarExpr, ExprNfaIgnoresNamesCachedFormAndFlags) {
  ExprNFA plain = two_state_nfa();
  ExprNFA named = two_state_nfa().with_state_names({"start", "end"});
  ExprNFA minimal = two_state_nfa().into_determinized_and_minimized();
  ExprNFA flagged = two_state_nfa();
  flagged.direct = true;
  flagged.direct_regular = true;
  EXPECT_EQ(plain, named);
  EXPECT_EQ(plain, flagged);
  EXPECT_EQ(G::expr_nfa(plain), G::expr_nfa(named));
  EXPECT_EQ(h(G::expr_nfa(plain)), h(G::expr_nfa(flagged)));
  EXPECT_EQ(absl::Hash<ExprNFA>{}(plain), absl::Hash<ExprNFA>{}(named));
  // The rebuilt automaton has the same structure here, so it is equal too.
  EXPECT_TRUE(minimal.determinized);
  EXPECT_TRUE(minimal.minimized_dfa.has_value());
  // Copies keep every field.
  const G copy = G::expr_nfa(std::move(named)).clone();
  const ExprNFA& n = *copy.get_if<G::ExprNFA>()->nfa;
  ASSERT_TRUE(n.state_names.has_value());
  EXPECT_EQ((*n.state_names)[1], "end");
  // A different symbol makes them differ.
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, G::ref("y"), s1);
  b.nfa().states[s1].is_accepting = true;
  EXPECT_NE(G::expr_nfa(plain), G::expr_nfa(std::move(b).build()));
}

TEST(GrammarExpr, UsableAsHashMapKey) {
  absl::flat_hash_map<G, int, GrammarExprHash> m;
  const std::vector<G> v = samples();
  for (size_t i = 0; i < v.size(); ++i) m.emplace(v[i], static_cast<int>(i));
  const std::vector<G> again = samples();  // separately built, equal
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(m.at(again[i]), static_cast<int>(i));
}

TEST(GrammarExpr, NodeCount) {
  EXPECT_EQ(G::sequence({G::literal("a"), G::repeat(G::ref("b"), Quantifier::zero_or_more())})
                .node_count(),
            4u);
  EXPECT_EQ(G::expr_nfa(two_state_nfa()).node_count(), 1u);
  std::vector<G::SeparatedItem> items;
  items.push_back({G::ref("k"), std::nullopt});
  items.push_back({G::group(G::ref("v")), std::nullopt});
  EXPECT_EQ(G::separated_sequence(std::move(items), G::literal(","), true).node_count(), 5u);
}

// Very deep trees: no native recursion in copy, equality, hashing,
// debug text or destruction.
TEST(GrammarExpr, DeepTreesDoNotOverflowTheStack) {
  constexpr int kDepth = 300000;
  G deep = G::literal("x");
  for (int i = 0; i < kDepth; ++i) {
    switch (i % 4) {
      case 0:
        deep = G::group(std::move(deep));
        break;
      case 1: {
        // Not an initializer list: that would copy the whole tree.
        std::vector<G> items;
        items.push_back(std::move(deep));
        items.push_back(G::eps());
        deep = G::sequence(std::move(items));
        break;
      }
      case 2:
        deep = G::repeat(std::move(deep), Quantifier::optional());
        break;
      default:
        deep = G::exclude(std::move(deep), G::literal("y"));
        break;
    }
  }
  G copy = deep.clone();
  EXPECT_EQ(copy, deep);
  EXPECT_EQ(h(copy), h(deep));
  EXPECT_GT(deep.debug_string().size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(deep.node_count(), copy.node_count());
  // Self-assignment from a child: `o` lives inside the target.
  G& inner = *copy.get_if<G::Exclude>()->expr;
  copy = std::move(inner);
  EXPECT_EQ(copy.kind(), G::Kind::Repeat);
}

TEST(GrammarExpr, DebugText) {
  EXPECT_EQ(G::sequence({G::literal("a"), G::repeat(G::ref("x"), Quantifier::zero_or_more())})
                .debug_string(),
            "Sequence([Literal(\"a\"), Repeat(Ref(\"x\"), *)])");
}

NamedRule rule(std::string name, G expr, bool terminal = false, bool internal = false) {
  return NamedRule{std::move(name), std::move(expr), terminal, internal};
}

TEST(NamedGrammar, TerminalNamesSet) {
  NamedGrammar g;
  g.rules.push_back(rule("start", G::ref("A")));
  g.rules.push_back(rule("A", G::literal("a"), true));
  g.rules.push_back(rule("I", G::literal("i"), true, true));
  g.rules.push_back(rule("EOS", G::special_token(2), true));
  const auto names = g.terminal_names_set();
  EXPECT_EQ(names, (absl::flat_hash_set<std::string>{"A", "I", "EOS"}));
}

TEST(NamedGrammar, EmittedAnonymousLiterals) {
  NamedGrammar g;
  // Only inside an exclusion operand or a terminal rule: nothing.
  g.rules.push_back(rule("s", G::exclude(G::ref("x"), G::literal("no"))));
  g.rules.push_back(rule("T", G::literal("term"), true));
  g.rules.push_back(rule("i", G::intersect(G::literal("no2"), G::ref("x"))));
  EXPECT_TRUE(g.emitted_anonymous_literals().empty());

  std::vector<G::SeparatedItem> items;
  items.push_back({G::literal("item"), std::nullopt});
  ExprNfaBuilder b;
  b.add_transition(0, G::literal("fa"), b.add_state());
  g.rules.push_back(rule(
      "t", G::sequence({G::literal("b"), G::literal("ab"), G::literal(""),
                        G::choice({G::literal("a"), G::group(G::literal("b"))}),
                        G::repeat(G::literal("rep"), Quantifier::optional()),
                        G::separated_sequence(std::move(items), G::literal("sep"), true),
                        G::expr_nfa(std::move(b).build())})));
  EXPECT_EQ(g.emitted_anonymous_literals(),
            (std::set<std::string>{"a", "ab", "b", "fa", "item", "rep", "sep"}));
}

TEST(NamedGrammar, SetLiteralLexerPartition) {
  NamedGrammar g;
  g.literal_lexer_partitions = {{"a", "P"}, {"z", "Q"}};
  g.set_literal_lexer_partition("R", {"a", "b"});
  EXPECT_EQ(g.literal_lexer_partitions,
            (std::map<std::string, std::string>{{"a", "R"}, {"b", "R"}, {"z", "Q"}}));
  g.set_literal_lexer_partition("S", {});
  EXPECT_EQ(g.literal_lexer_partitions.size(), 3u);
}

}  // namespace
}  // namespace kestrum::grammar
