// Exact subtraction over nonterminal alternatives: the in-place answer of
// the lowering (expected alternatives and errors), the named-grammar
// rewrite into helper rules (names, order, sharing), and both compared on
// random grammars: the rewritten grammar lowers to the same language as the
// original one, whose sites the lowering resolves in place.
#include "grammar/exact_subtraction.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "grammar/lower.h"
#include "gtest/gtest.h"
#include "support/named_language.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using namespace grammar_test;  // NOLINT: builders and the reference
using ::kestrum::test_support::ScopedEnv;

GE minus(GE a, GE b) { return GE::exclude(std::move(a), std::move(b)); }

// The language of S where S = `site` in a grammar of `rules`.
Result<Lang> site_language(std::vector<NamedRule> rules, GE site, size_t max_len = 4) {
  rules.insert(rules.begin(), nt("S", std::move(site)));
  KESTRUM_TRY(GrammarDef d, lower(make_grammar(std::move(rules), "S")));
  return flat_languages(d, max_len)[0];
}

Lang tokens(std::vector<std::string> literals) {
  Lang out;
  for (const std::string& l : literals) {
    Str s;
    for (char c : l) s += tok(absl::StrCat("'", std::string(1, c), "'"));
    out.insert(s);
  }
  return out;
}

// a = x | y | z over one-letter literals; b = y | z.
std::vector<NamedRule> xyz() {
  return {nt("a", alt({lit("x"), lit("y"), lit("z")})), nt("b", alt({lit("y"), lit("z")})),
          nt("c", alt({lit("x"), lit("x"), lit("y")})), nt("xy", alt({lit("x"), lit("y")})),
          nt("yy", lit("y")), term("t", lit("y"))};
}

TEST(LowerExactSubtraction, RemovesTheNamedAlternatives) {
  ScopedEnv p("KESTRUM_PROFILE_COMPILE", nullptr);
  struct Case {
    std::string name;
    GE site;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"a - y", minus(ref("a"), lit("y")), {"x", "z"}},
      {"a - (x | y)", minus(ref("a"), alt({lit("x"), lit("y")})), {"z"}},
      {"xy - (x | y) is empty", minus(ref("xy"), alt({lit("x"), lit("y")})), {}},
      {"a - b removes b's alternatives", minus(ref("a"), ref("b")), {"x"}},
      {"a - (b) removes nothing: b as a whole is no alternative of a",
       minus(ref("a"), GE::group(ref("b"))),
       {"x", "y", "z"}},
      {"a - yy: a reference matches the alternative it stands for", minus(ref("a"), ref("yy")),
       {"x", "z"}},
      {"a - ((y)): parentheses do not matter", minus(ref("a"), GE::group(GE::group(lit("y")))),
       {"x", "z"}},
      {"(a) - y: the base may be grouped", minus(GE::group(ref("a")), lit("y")), {"x", "z"}},
      {"c - x removes one x", minus(ref("c"), lit("x")), {"x", "y"}},
      {"c - (x | x) removes both", minus(ref("c"), alt({lit("x"), lit("x")})), {"y"}},
      {"a - w matches nothing", minus(ref("a"), lit("w")), {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    Result<Lang> l = site_language(xyz(), c.site.clone());
    ASSERT_TRUE(l.ok()) << c.name << ": " << l.error();
    EXPECT_EQ(*l, tokens(c.expect)) << c.name;
  }
}

TEST(LowerExactSubtraction, ErrorsAndNotApplicableSites) {
  ScopedEnv p("KESTRUM_PROFILE_COMPILE", nullptr);
  Result<Lang> terminal = site_language(xyz(), minus(ref("a"), ref("t")));
  ASSERT_FALSE(terminal.ok());
  EXPECT_EQ(terminal.error().message(), "a - t requires t to name a nonterminal rule");
  Result<Lang> unknown = site_language(xyz(), minus(ref("a"), ref("nope")));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "a - nope requires nope to name a nonterminal rule");
  // t - b has a terminal base: the lexer-level difference applies.
  Result<Lang> lexer_level = site_language(xyz(), minus(ref("t"), lit("y")));
  ASSERT_TRUE(lexer_level.ok()) << lexer_level.error();
}

TEST(CanonicalExactExpr, RecursiveReferencesStayAndGroupsGo) {
  // r = x r | x.
  NamedGrammar g = make_grammar({nt("r", alt({seq({lit("x"), ref("r")}), lit("x")}))}, "r");
  auto lookup = [&](const std::string& n) -> const GrammarExpr* {
    return n == "r" ? &g.rules[0].expr : nullptr;
  };
  Result<GrammarExpr> c = canonical_exact_expr(GE::group(ref("r")), lookup);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, alt({seq({lit("x"), ref("r")}), lit("x")}));
}

TEST(CanonicalExactExpr, ExponentialExpansionIsAGrammarError) {
  // r_i = r_{i-1} r_{i-1}: the expanded form of r_40 has 2^40 leaves.
  std::vector<NamedRule> rules{nt("r0", lit("x"))};
  for (int i = 1; i <= 40; ++i) {
    const std::string prev = absl::StrCat("r", i - 1);
    rules.push_back(nt(absl::StrCat("r", i), seq({ref(prev), ref(prev)})));
  }
  rules.push_back(nt("top", alt({ref("r40"), lit("y")})));
  Result<Lang> l = site_language(std::move(rules), minus(ref("top"), lit("y")));
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().message().find("exceed"), std::string::npos) << l.error();
}

TEST(CanonicalExactExpr, LongReferenceChainsAreBounded) {
  std::vector<NamedRule> rules{nt("r0", lit("x"))};
  for (int i = 1; i <= 5000; ++i) rules.push_back(nt(absl::StrCat("r", i), ref(absl::StrCat("r", i - 1))));
  rules.push_back(nt("top", alt({ref("r5000"), lit("y")})));
  NamedGrammar g = make_grammar(std::move(rules), "top");
  g.rules.insert(g.rules.begin(), nt("S", minus(ref("top"), lit("x"))));
  g.start = "S";
  Result<ExactSubtractionSummary> s = lower_exact_subtractions(g);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("nest deeper"), std::string::npos) << s.error();
}

// ---- The named-grammar rewrite.

std::string render(const NamedGrammar& g, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < g.rules.size(); ++i) {
    out.push_back(absl::StrCat(g.rules[i].name, " = ", g.rules[i].expr.debug_string()));
  }
  return absl::StrJoin(out, "\n");
}

TEST(LowerExactSubtractions, OneSiteMakesTwoPartsAndAResult) {
  NamedGrammar g = make_grammar({nt("S", minus(ref("a"), lit("y"))),
                            nt("a", alt({lit("x"), lit("y"), lit("z")}))},
                           "S");
  Result<ExactSubtractionSummary> s = lower_exact_subtractions(g);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ExactSubtractionSummary{1, 1, 2, 0, 1}));
  EXPECT_EQ(g.rules[0].expr, ref("__exact_sub_a_result"));
  EXPECT_EQ(render(g, 2),
            "__exact_sub_a_part = Choice([Literal(\"x\"), Literal(\"z\")])\n"
            "__exact_sub_a_part_1 = Literal(\"y\")\n"
            "__exact_sub_a_result = Ref(\"__exact_sub_a_part\")")
      << render(g, 2);
  for (size_t i = 2; i < g.rules.size(); ++i) {
    EXPECT_TRUE(g.rules[i].is_internal);
    EXPECT_FALSE(g.rules[i].is_terminal);
  }
}

TEST(LowerExactSubtractions, SitesShareTreeRules) {
  NamedGrammar g = make_grammar({nt("S", alt({minus(ref("a"), lit("w")), minus(ref("a"), lit("x")),
                                         minus(ref("a"), GE::group(lit("w")))})),
                            nt("a", alt({lit("w"), lit("x"), lit("y")}))},
                           "S");
  Result<ExactSubtractionSummary> s = lower_exact_subtractions(g);
  ASSERT_TRUE(s.ok()) << s.error();
  // Three occurrences, two distinct removed lists.
  EXPECT_EQ(*s, (ExactSubtractionSummary{3, 1, 3, 1, 2}));
  EXPECT_EQ(g.rules[0].expr, alt({ref("__exact_sub_a_result"), ref("__exact_sub_a_result_1"),
                                  ref("__exact_sub_a_result")}));
  EXPECT_EQ(render(g, 2),
            "__exact_sub_a_part = Literal(\"w\")\n"
            "__exact_sub_a_part_1 = Literal(\"x\")\n"
            "__exact_sub_a_part_2 = Literal(\"y\")\n"
            "__exact_sub_a_tree = Choice([Ref(\"__exact_sub_a_part_1\"), "
            "Ref(\"__exact_sub_a_part_2\")])\n"
            "__exact_sub_a_result = Ref(\"__exact_sub_a_tree\")\n"
            "__exact_sub_a_result_1 = Choice([Ref(\"__exact_sub_a_part\"), "
            "Ref(\"__exact_sub_a_part_2\")])")
      << render(g, 2);
}

TEST(LowerExactSubtractions, NamesEdgeCasesAndErrors) {
  {
    // a - a removes everything; a taken name is skipped; the component is
    // sanitized.
    NamedGrammar g = make_grammar({nt("S", minus(ref("my-rule.x"), ref("my-rule.x"))),
                              nt("my-rule.x", alt({lit("p"), lit("q")})),
                              nt("__exact_sub_my_rule_x_part", lit("z"))},
                             "S");
    ASSERT_TRUE(lower_exact_subtractions(g).ok());
    EXPECT_EQ(render(g, 3),
              "__exact_sub_my_rule_x_part_1 = Choice([Literal(\"p\"), Literal(\"q\")])\n"
              "__exact_sub_my_rule_x_result = Choice([])");
  }
  {
    // a - t with t a terminal whose body is an alternative of a: removed.
    // t - a is no site; a site inside a terminal rule is left alone.
    NamedGrammar g = make_grammar({nt("S", alt({minus(ref("a"), ref("t")), minus(ref("t"), ref("a"))})),
                              nt("a", alt({lit("x"), lit("y")})), term("t", lit("y")),
                              term("u", minus(ref("a"), lit("x")))},
                             "S");
    Result<ExactSubtractionSummary> s = lower_exact_subtractions(g);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->sites, 1u);
    EXPECT_EQ(g.rules[0].expr, alt({ref("__exact_sub_a_result"), minus(ref("t"), ref("a"))}));
    EXPECT_EQ(g.rules[3].expr, minus(ref("a"), lit("x")));
  }
  {
    NamedGrammar g = make_grammar({nt("S", minus(ref("a"), ref("nope"))), nt("a", lit("x"))}, "S");
    const NamedGrammar before = g;
    Result<ExactSubtractionSummary> s = lower_exact_subtractions(g);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "Grammar parse error: unknown rule referenced in exact alternative subtraction: nope");
    ASSERT_EQ(g.rules.size(), before.rules.size());
    for (size_t i = 0; i < g.rules.size(); ++i) EXPECT_EQ(g.rules[i].expr, before.rules[i].expr);
  }
  {
    NamedGrammar g = make_grammar({nt("S", seq({lit("a"), minus(lit("b"), lit("c"))}))}, "S");
    Result<ExactSubtractionSummary> s = lower_exact_subtractions(g);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, ExactSubtractionSummary{});
    EXPECT_EQ(g.rules.size(), 1u);
  }
  EXPECT_EQ(sanitize_name_component(""), "rule");
  EXPECT_EQ(sanitize_name_component("a_b\xc3\xa9"), "a_b_");
}

// Random grammars whose rules subtract random alternative lists from each
// other: the rewrite keeps the language of every original rule.
TEST(LowerExactSubtractions, RewriteKeepsTheLanguageOfTheInPlaceAnswer) {
  ScopedEnv p("KESTRUM_PROFILE_COMPILE", nullptr);
  const std::vector<GE> atoms = {lit("a"), lit("b"), seq({lit("a"), lit("b")}), GE::eps(),
                                 ref("A0"), ref("A1")};
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto alts = [&](size_t max) {
      std::vector<GE> v;
      for (size_t i = 1 + pick(max); i > 0; --i) v.push_back(atoms[pick(atoms.size())]);
      return v;
    };
    std::vector<NamedRule> rules;
    std::vector<GE> sites;
    for (size_t i = pick(4) + 1; i > 0; --i) {
      const std::string lhs = pick(2) ? "A0" : "A1";
      std::vector<GE> removed = alts(3);
      GE sub = removed.size() == 1 ? removed[0] : alt(std::move(removed));
      if (pick(3) == 0) sub = ref(lhs == "A0" ? "A1" : "A0");
      sites.push_back(seq({lit("c"), minus(ref(lhs), std::move(sub))}));
    }
    rules.push_back(nt("S", alt(std::move(sites))));
    rules.push_back(nt("A0", alt(alts(4))));
    rules.push_back(nt("A1", alt({lit("d"), seq({lit("d"), ref("A0")})})));
    NamedGrammar g = make_grammar(std::move(rules), "S");
    NamedGrammar rewritten = g;
    Result<ExactSubtractionSummary> s = lower_exact_subtractions(rewritten);
    ASSERT_TRUE(s.ok()) << s.error();
    Result<GrammarDef> before = lower(g);
    Result<GrammarDef> after = lower(rewritten);
    ASSERT_TRUE(before.ok()) << before.error();
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(flat_languages(*before, 5)[0], flat_languages(*after, 5)[0]) << render(rewritten, 0);
  }
}

}  // namespace
}  // namespace kestrum::grammar
