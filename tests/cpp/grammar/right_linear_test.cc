// Right-linear compression and macro discovery: macros and their counts,
// which bodies compile, the full and partial rewrites with their switches,
// and the languages of compressed grammars against the brute-force
// reference of the original grammar (all strings up to a length).
#include "grammar/right_linear.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar/lower.h"
#include "gtest/gtest.h"
#include "support/named_language.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using namespace grammar_test;  // NOLINT: builders and the reference
using ::kestrum::test_support::ScopedEnv;

GE opt(GE x) { return rep(std::move(x), Quantifier::optional()); }
GE star(GE x) { return rep(std::move(x), Quantifier::zero_or_more()); }

// Macros of a grammar whose start is "s".
MacroMap macros_of(const NamedGrammar& g) {
  RuleMap rules;
  NameSet terminals;
  std::vector<std::string> parser;
  for (const NamedRule& r : g.rules) {
    rules.insert_or_assign(r.name, &r);
    if (r.is_terminal) {
      terminals.insert(r.name);
    } else {
      parser.push_back(r.name);
    }
  }
  return discover_macros(rules, terminals, parser, g.start);
}

// A choice of `n` literals: 1 + n nodes.
GE wide(size_t n) {
  std::vector<GE> v;
  for (size_t i = 0; i < n; ++i) v.push_back(lit("w"));
  return alt(std::move(v));
}

TEST(RightLinearMacros, WhichRulesAreMacros) {
  const NamedGrammar g = make_grammar(
      {nt("s", seq({ref("kw"), ref("outer")})), nt("kw", seq({ref("A"), ref("B")})),
       nt("outer", seq({ref("kw"), lit("x")})), nt("fits", wide(63)), nt("over", wide(64)),
       nt("on_over", seq({ref("over")})), nt("self", seq({lit("x"), ref("self")})),
       nt("p", ref("q")), nt("q", ref("p")), nt("to_start", ref("s")), nt("undef", ref("nope")),
       nt("eps", GE::eps()), nt("none", alt({})),
       nt("sep", GE::separated_sequence({{lit("a"), std::nullopt}}, lit(","), false)),
       term("A", lit("a")), term("B", lit("b"))},
      "s");
  const MacroMap m = macros_of(g);
  std::vector<std::string> names;
  for (const auto& [name, macro] : m) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"eps", "fits", "kw", "none", "outer"}));
  EXPECT_EQ(m.at("kw").node_count, 3u);
  EXPECT_EQ(m.at("kw").expansion, seq({ref("A"), ref("B")}));
  // The outer expansion holds the inner one in full.
  EXPECT_EQ(m.at("outer").node_count, 5u);
  EXPECT_EQ(m.at("outer").expansion, seq({seq({ref("A"), ref("B")}), lit("x")}));
  EXPECT_EQ(m.at("fits").node_count, 64u);
  EXPECT_EQ(m.at("eps").node_count, 1u);
  EXPECT_EQ(m.at("none").node_count, 1u);
  const NameSet terminals{"A", "B"};
  EXPECT_EQ(rewrite_macros(seq({lit("y"), ref("kw"), ref("A")}), terminals, m),
            seq({lit("y"), seq({ref("A"), ref("B")}), ref("A")}));
}

TEST(RightLinearMacros, DependenciesLookEverywhere) {
  ExprNfaBuilder b;
  b.add_transition(0, ref("in_nfa"), b.add_state());
  const GE x = seq({ref("A"), GE::expr_nfa(std::move(b).build()),
                    GE::separated_sequence({{ref("item"), std::nullopt}}, ref("sep"), true)});
  EXPECT_EQ(nonterminal_dependencies(x, NameSet{"A"}), (NameSet{"in_nfa", "item", "sep"}));
  EXPECT_TRUE(nonterminal_dependencies(seq({ref("A"), lit("x")}), NameSet{"A"}).empty());
}

TEST(RightLinearBuilder, WhatCompiles) {
  const NameSet region{"a", "b"};
  ExprNfaBuilder nb;
  nb.add_transition(0, lit("q"), nb.add_state());
  struct Case {
    GE body;
    bool compiles;
  };
  const Case cases[] = {
      {seq({lit("x"), ref("b")}), true},
      {seq({ref("b"), lit("x")}), false},
      {seq({lit("x"), opt(ref("b"))}), true},
      {seq({lit("x"), star(ref("b"))}), false},
      {seq({lit("x"), rep(ref("b"), Quantifier::one_or_more())}), false},
      {seq({lit("x"), rep(ref("b"), Quantifier::range(0, 1))}), false},
      {alt({seq({lit("x"), ref("b")}), lit("y")}), true},
      {alt({}), true},
      {seq({}), true},
      {GE::group(seq({lit("x"), GE::group(ref("a"))})), true},
      {ref("not_a_rule"), true},
      {GE::separated_sequence({{lit("a"), std::nullopt}}, lit(","), false), false},
      {GE::expr_nfa(std::move(nb).build()), false},
      {GE::exclude(ref("b"), lit("x")), false},
  };
  for (const Case& c : cases) {
    std::optional<RightLinearBuilder> b = RightLinearBuilder::create(region, "a");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->compile(c.body, b->state_of("a"), b->accept_state()), c.compiles)
        << c.body.debug_string();
  }
  EXPECT_FALSE(RightLinearBuilder::create(region, "c").has_value());
  // States: the start 0, the others ascending, then the accepting state.
  std::optional<RightLinearBuilder> b = RightLinearBuilder::create(NameSet{"z", "m", "a"}, "z");
  EXPECT_EQ(b->state_of("z"), 0u);
  EXPECT_EQ(b->state_of("a"), 1u);
  EXPECT_EQ(b->state_of("m"), 2u);
  EXPECT_EQ(b->accept_state(), 3u);
}

// `n` chained right-linear rules r0..r{n-1} over terminals T0..T4: each
// reads one terminal (and, every third rule, a macro) and moves to the
// next; the last one goes back to r0 or ends with "z".
std::vector<NamedRule> chain(size_t n, const std::string& prefix = "r") {
  std::vector<NamedRule> rules;
  for (size_t i = 0; i < n; ++i) {
    const std::string next = absl::StrCat(prefix, (i + 1) % n);
    std::vector<GE> items{ref(absl::StrCat("T", i % 5))};
    if (i % 3 == 0) items.push_back(ref(absl::StrCat("m", i % 2)));
    items.push_back(ref(next));
    rules.push_back(nt(absl::StrCat(prefix, i), alt({seq(std::move(items)), lit("z")})));
  }
  return rules;
}

std::vector<NamedRule> terminals_and_macros() {
  std::vector<NamedRule> rules;
  for (int i = 0; i < 5; ++i) rules.push_back(term(absl::StrCat("T", i), lit(absl::StrCat("t", i))));
  rules.push_back(nt("m0", seq({ref("T0"), ref("T1")})));
  rules.push_back(nt("m1", opt(ref("T2"))));
  return rules;
}

NamedGrammar chain_grammar(size_t n) {
  std::vector<NamedRule> rules = chain(n);
  for (NamedRule& r : terminals_and_macros()) rules.push_back(std::move(r));
  return make_grammar(std::move(rules), "r0");
}

TEST(RightLinearCompression, FullCompressionFrom32RulesKeepsTheLanguage) {
  ScopedEnv p1("KESTRUM_PROFILE_COMPILE", nullptr), p2("KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr);
  // 30 chain rules + 2 macros = 32 nonterminal rules (macros count).
  NamedGrammar g = chain_grammar(30);
  const NamedGrammar original = g;
  ASSERT_TRUE(compress_right_linear_grammar_impl(g, kRightLinearMinRules, false));
  ASSERT_EQ(g.rules.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.rules[i].name, absl::StrCat("T", i));
  const NamedRule& top = g.rules[5];
  EXPECT_EQ(top.name, "r0");
  EXPECT_FALSE(top.is_terminal);
  const auto* nfa = top.expr.get_if<GE::ExprNFA>();
  ASSERT_NE(nfa, nullptr);
  EXPECT_TRUE(nfa->nfa->direct);
  EXPECT_TRUE(nfa->nfa->direct_regular);
  EXPECT_FALSE(nfa->nfa->determinized);
  EXPECT_FALSE(nfa->nfa->state_names.has_value());
  // The lowering turns it into the direct-regular automaton: same strings.
  Result<GrammarDef> d = lower(g);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d->direct_regular_automaton.has_value());
  EXPECT_EQ(direct_regular_language(*d, 6), NamedLanguage(original, 6).langs().at("r0"));

  // 29 + 2 = 31: declined, grammar untouched.
  NamedGrammar small = chain_grammar(29);
  const NamedGrammar before = small;
  EXPECT_FALSE(compress_right_linear_grammar_impl(small, kRightLinearMinRules, false));
  ASSERT_EQ(small.rules.size(), before.rules.size());
  for (size_t i = 0; i < small.rules.size(); ++i) EXPECT_EQ(small.rules[i].expr, before.rules[i].expr);
}

TEST(RightLinearCompression, DeclinesOnLexerSettingsNonRightLinearRulesAndRepeatedNames) {
  NamedGrammar with_ignore = chain_grammar(40);
  with_ignore.ignore = "T4";
  NamedGrammar with_partition = chain_grammar(40);
  with_partition.literal_lexer_partitions["z"] = "p";
  NamedGrammar not_linear = chain_grammar(40);
  not_linear.rules[3].expr = seq({ref("r5"), lit("x")});
  NamedGrammar repeated = chain_grammar(40);
  repeated.rules.push_back(nt("r7", lit("extra")));
  for (NamedGrammar* g : {&with_ignore, &with_partition, &not_linear, &repeated}) {
    const size_t n = g->rules.size();
    EXPECT_FALSE(compress_right_linear_grammar_impl(*g, kRightLinearMinRules, false));
    EXPECT_EQ(g->rules.size(), n);
  }
}

TEST(RightLinearCompression, ProfileLineOnlyWhenAskedAndCompressed) {
  ScopedEnv on("KESTRUM_PROFILE_COMPILE", "");
  // 33 chain rules + 2 macros = 35 nonterminal rules, 5 terminals.
  struct Case {
    size_t chain;
    bool profile;
    bool line;
  };
  for (const Case& c : {Case{33, true, true}, Case{33, false, false}, Case{20, true, false}}) {
    NamedGrammar g = chain_grammar(c.chain);
    ::testing::internal::CaptureStderr();
    compress_right_linear_grammar_impl(g, kRightLinearMinRules, c.profile);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_EQ(err.rfind("[kestrum/profile][right_linear_compression] selected=true input_rules=40 "
                          "parser_rules=35 macros=2 nfa_states=",
                          0),
                0u)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(RightLinearCompression, SwitchesOfTheEntry) {
  ScopedEnv p1("KESTRUM_PROFILE_COMPILE", nullptr), p2("KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr);
  struct Case {
    const char* table;
    const char* disable;
    bool compressed;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},   {" LALR ", nullptr, false}, {"core-lac", nullptr, false},
      {"lr1", nullptr, true},     {nullptr, "Yes", false},    {nullptr, "", true},
      {nullptr, "2", true},
  };
  for (const Case& c : cases) {
    ScopedEnv a("KESTRUM_GLR_TABLE_CONSTRUCTION", c.table);
    ScopedEnv b("KESTRUM_DISABLE_RIGHT_LINEAR_COMPRESSION", c.disable);
    NamedGrammar g = chain_grammar(40);
    EXPECT_EQ(compress_large_right_linear_grammar(g), c.compressed)
        << (c.table ? c.table : "-") << " / " << (c.disable ? c.disable : "-");
  }
}

// start = a | b; a is not right-linear (a = "(" a ")" | "x"); b leads into
// a right-linear region of `region` rules; u is reached only through b.
NamedGrammar partial_grammar(size_t region, bool name_taken = false) {
  std::vector<NamedRule> rules{
      nt("start", alt({ref("a"), ref("b")})),
      nt("a", alt({seq({lit("("), ref("a"), lit(")")}), lit("x")})),
      nt("b", seq({lit("b"), ref("q0")})),
  };
  for (NamedRule& r : chain(region - 1, "q")) rules.push_back(std::move(r));
  rules.back().expr = alt({seq({ref("u"), ref("q0")}), lit("z")});
  rules.push_back(nt("u", lit("u")));  // a macro
  for (NamedRule& r : terminals_and_macros()) rules.push_back(std::move(r));
  if (name_taken) rules.push_back(nt("__kestrum_regular_region_0", lit("taken")));
  return make_grammar(std::move(rules), "start");
}

TEST(RightLinearCompression, PartialCompressionOfOneStartAlternative) {
  ScopedEnv p1("KESTRUM_PROFILE_COMPILE", nullptr), p2("KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr);
  for (bool taken : {false, true}) {
    NamedGrammar g = partial_grammar(40, taken);
    const NamedGrammar original = g;
    ASSERT_TRUE(compress_large_right_linear_grammar(g));
    const std::string region = taken ? "__kestrum_regular_region_1" : "__kestrum_regular_region_0";
    EXPECT_EQ(g.rules[0].expr, alt({ref("a"), ref(region)}));
    const NamedRule& last = g.rules.back();
    EXPECT_EQ(last.name, region);
    EXPECT_TRUE(last.is_internal);
    const auto* nfa = last.expr.get_if<GE::ExprNFA>();
    ASSERT_NE(nfa, nullptr);
    EXPECT_TRUE(nfa->nfa->direct);
    EXPECT_FALSE(nfa->nfa->direct_regular);
    // b, the q rules, u and the macros are gone; a and the terminals stay.
    std::vector<std::string> names;
    for (const NamedRule& r : g.rules) names.push_back(r.name);
    std::vector<std::string> expect{"start", "a", "T0", "T1", "T2", "T3", "T4", region};
    EXPECT_EQ(names, expect);
    Result<GrammarDef> d = lower(g);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(flat_languages(*d, 6)[0], NamedLanguage(original, 6).langs().at("start"));
  }
  // A region of 31 rules (b and 30 q rules) is too small; 32 is enough.
  NamedGrammar small = partial_grammar(31);
  EXPECT_FALSE(compress_large_right_linear_grammar(small));
  NamedGrammar enough = partial_grammar(32);
  EXPECT_TRUE(compress_large_right_linear_grammar(enough));
}

TEST(RetainReachableRules, FollowsReferencesFromTheStart) {
  NamedGrammar g = make_grammar({nt("x", ref("T")), nt("s", seq({ref("x"), lit("q")})), term("T", lit("t")),
                            term("U", lit("u")), nt("lonely", ref("U"))},
                           "s");
  retain_reachable_rules(g);
  std::vector<std::string> names;
  for (const NamedRule& r : g.rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "s", "T"}));
  NamedGrammar alone = make_grammar({nt("s", lit("q")), nt("other", lit("o"))}, "s");
  retain_reachable_rules(alone);
  EXPECT_EQ(alone.rules.size(), 1u);
}

}  // namespace
}  // namespace kestrum::grammar
