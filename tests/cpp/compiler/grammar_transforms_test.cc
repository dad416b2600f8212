#include "compiler/grammar_transforms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/invariant.h"
#include "compiler/grammar_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using namespace test_support;
using kestrum::test_support::ScopedEnv;

TEST(GrammarTransforms, MaxRuntimeReductionLenParse) {
  const std::pair<const char*, size_t> cases[] = {
      {"+7", 7}, {"7", 7}, {" 7", 5}, {"7 ", 5}, {"-1", 5}, {"0", 0}, {"", 5}, {"+", 5},
      {"123456789012345678901", 5}, {"12", 12}, {"7x", 5},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("KESTRUM_MAX_RUNTIME_REDUCTION_LEN", value);
    EXPECT_EQ(max_runtime_reduction_len(), want) << "'" << value << "'";
  }
  ScopedEnv unset("KESTRUM_MAX_RUNTIME_REDUCTION_LEN", nullptr);
  EXPECT_EQ(max_runtime_reduction_len(), 5u);
}

TEST(GrammarTransforms, ProtectedSetAndNullableTerminals) {
  GrammarDef g;
  g.start = 4;
  EXPECT_EQ(protected_nonterminals(g), (std::set<uint32_t>{4}));
  g.nonterminal_names = {{1, "x"}, {7, "y"}};
  EXPECT_EQ(protected_nonterminals(g), (std::set<uint32_t>{1, 4, 7}));

  g.terminals = {Terminal::literal(0, "a"), Terminal::literal(1, ""), Terminal::pattern(2, "b*", false),
                 Terminal::special_token(3, 9), Terminal::expr(4, lexer::Expr::epsilon())};
  EXPECT_EQ(nullable_terminals_for_grammar(g), (std::set<uint32_t>{1, 2, 4}));
}

// The dynamic drivers keep every non-empty sentence (the normal form drops
// the empty one), bound every rule and leave the terminals compact; so
// does the table-build normal form.
TEST(GrammarTransforms, DynamicDriversKeepTheLanguage) {
  ScopedEnv bound("KESTRUM_MAX_RUNTIME_REDUCTION_LEN", "3");
  std::mt19937 rng(41);
  int stopped = 0;
  for (int round = 0; round < 300; ++round) {
    GrammarDef g = random_grammar(rng, 4, 4, 7, 5, true);
    g.nonterminal_names = {{0, "start"}, {2, "named"}};
    std::set<Sentence> want = sentences(g, 5);
    want.erase(Sentence{});

    Result<GrammarDef> glr = prepare_dynamic_glr_transforms_impl(g, true);
    ASSERT_TRUE(glr.ok()) << glr.error().display();
    EXPECT_EQ(sentences(*glr, 5), want) << "round " << round;
    for (const Rule& r : glr->rules) EXPECT_LE(r.rhs.size(), 3u);
    for (uint32_t i = 0; i < glr->terminals.size(); ++i) EXPECT_EQ(glr->terminals[i].id(), i);

    auto after_domain = prepare_dynamic_parser_after_terminal_domain_impl(g, true);
    ASSERT_TRUE(after_domain.ok());
    EXPECT_EQ(sentences(after_domain->first, 5), want) << "round " << round;

    Result<GrammarDef> partition = prepare_grammar_for_vocab_partition(g);
    ASSERT_TRUE(partition.ok());
    EXPECT_EQ(sentences(*partition, 5), want) << "round " << round;

    // The table-build normal form, unless its rule budget stops it.
    try {
      Result<GrammarDef> table_form = prepare_dynamic_glr_transforms_impl(g, false);
      ASSERT_TRUE(table_form.ok()) << table_form.error().display();
      EXPECT_EQ(sentences(*table_form, 5), want) << "round " << round;
    } catch (const CompilationResourceLimit&) {
      ++stopped;
    }
  }
  EXPECT_LT(stopped * 20, 300);
}

TEST(GrammarTransforms, AfterTerminalDomainReportsCompaction) {
  GrammarDef g;
  g.terminals = literal_terminals({"a", "b"});
  g.rules = {{0, {T(1)}}};
  auto r = prepare_dynamic_parser_after_terminal_domain_impl(g, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->second);
  EXPECT_EQ(r->first.terminals, (std::vector<Terminal>{Terminal::literal(0, "b")}));

  auto again = prepare_dynamic_parser_after_terminal_domain_impl(r->first, true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->second);
}

TEST(GrammarTransforms, ProfileLineOfTheNormalizationStage) {
  GrammarDef g;
  g.terminals = literal_terminals({"a"});
  g.rules = {{0, {T(0), N(1)}}, {1, {}}, {1, {T(0)}}};
  ScopedEnv summary("KESTRUM_PROFILE_COMPILE_SUMMARY", nullptr);
  {
    ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "0");  // presence is enough
    testing::internal::CaptureStderr();
    ASSERT_TRUE(prepare_dynamic_glr_transforms_impl(g, true).ok());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[kestrum-profile] grammar_transform stage=normalize_dynamic_glr_grammar ms="),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" rules_before=3 rules_after="), std::string::npos) << err;
  }
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", nullptr);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_dynamic_glr_transforms_impl(g, true).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("grammar_transform"), std::string::npos);
}

TEST(GrammarTransforms, TableBuildNormalFormRemovesRightRecursion) {
  // A -> a A | b: the table-build form turns the right recursion into left
  // recursion; the dynamic GLR form keeps it.
  GrammarDef g;
  g.terminals = literal_terminals({"a", "b"});
  g.rules = {{0, {grammar::Symbol::terminal(0), grammar::Symbol::nonterminal(0)}},
             {0, {grammar::Symbol::terminal(1)}}};
  auto ends_in_own_lhs = [](const GrammarDef& d) {
    return std::any_of(d.rules.begin(), d.rules.end(), [](const grammar::Rule& r) {
      return r.rhs.size() > 1 && r.rhs.back() == grammar::Symbol::nonterminal(r.lhs);
    });
  };
  Result<GrammarDef> table_form = prepare_dynamic_glr_transforms_impl(g, false);
  ASSERT_TRUE(table_form.ok()) << table_form.error().message();
  EXPECT_FALSE(ends_in_own_lhs(*table_form));
  Result<GrammarDef> glr_form = prepare_dynamic_glr_transforms_impl(g, true);
  ASSERT_TRUE(glr_form.ok());
  EXPECT_TRUE(ends_in_own_lhs(*glr_form));
}

}  // namespace
}  // namespace kestrum::compiler
