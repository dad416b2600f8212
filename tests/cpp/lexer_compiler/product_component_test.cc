#include "lexer_compiler/product_component.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_dfa.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::all_strings;
using lexer::testing::dfa_accepts;
using lexer::testing::full_match;
using lexer::testing::re;

// ---- Batch.

TEST(ProductComponentBatch, EmptyInput) {
  const auto c = compile_product_components_profiled({}, true, false, true);
  EXPECT_TRUE(c.components.empty());
  EXPECT_TRUE(c.unique_indices.empty());
  ASSERT_TRUE(c.profiles);
  EXPECT_TRUE(c.profiles->empty());
  EXPECT_EQ(c.cache_hits, 0u);
}

TEST(ProductComponentBatch, DeduplicatesThroughSharedWrappersAndSharesPayloads) {
  const lexer::Expr a = re("a(b|c)*d");
  const lexer::Expr b = re("x+");
  // Positions 1 and 3 are equal; position 4 differs from 1 only by a wrapper.
  const std::vector<lexer::Expr> exprs{re("q"), a, b, a,
                                       lexer::Expr::shared(lexer::Expr::shared(a))};
  for (bool sequential : {true, false}) {
    const auto c = compile_product_components_profiled(exprs, true, false, sequential);
    EXPECT_EQ(c.unique_indices, (std::vector<size_t>{0, 1, 2, 1, 1}));
    EXPECT_EQ(c.cache_hits, 2u);
    ASSERT_EQ(c.components.size(), 5u);
    EXPECT_EQ(c.components[1].dfa(), c.components[3].dfa());  // one DFA, shared
    EXPECT_EQ(c.components[1].dfa(), c.components[4].dfa());
    ASSERT_TRUE(c.profiles);
    ASSERT_EQ(c.profiles->size(), 3u);
    EXPECT_EQ((*c.profiles)[1].first_group_index, 1u);
    EXPECT_EQ((*c.profiles)[1].uses, 3u);
    EXPECT_EQ((*c.profiles)[1].states, c.components[1].dfa()->num_states());
    // "q" is a one-position fixed sequence: 2 states, 1 byte.
    EXPECT_EQ((*c.profiles)[0].states, 2u);
    EXPECT_EQ((*c.profiles)[0].transitions, 1u);
  }
  EXPECT_FALSE(compile_product_components_profiled(exprs, false, false, false).profiles.has_value());
}

// ---- Kind choice.

TEST(ProductComponentKind, ChoiceTable) {
  using K = ProductComponent::Kind;
  lexer::DFA two_groups = compile_expr_to_dfa(re("ab"));
  two_groups.ensure_group_capacity(2);
  lexer::DFA one_group = compile_expr_to_dfa(re("ab"));
  struct Case {
    const char* name;
    lexer::Expr expr;
    bool allow_lazy;
    K kind;
  };
  const std::vector<Case> cases{
      {"string is a fixed sequence", re("abc"), false, K::VirtualFixedSequence},
      {"class sequence", re("[ab]x[0-9]"), false, K::VirtualFixedSequence},
      {"lazy option suppresses fixed sequences", re("abc"), true, K::MaterializedDfa},
      {"repeat max 31 materializes", re("(ab){2,31}"), false, K::MaterializedDfa},
      {"repeat max 32 stays virtual", re("(ab){2,32}"), false, K::VirtualBoundedRepeat},
      {"nullable body has no base", re("(a?){2,40}"), false, K::MaterializedDfa},
      {"unbounded repeat", re("(ab)*"), false, K::MaterializedDfa},
      {"shared repeat looks through", lexer::Expr::shared(re("(ab){0,40}")), false,
       K::VirtualBoundedRepeat},
      {"two-group DFA", lexer::Expr::dfa(std::make_shared<const lexer::DFA>(two_groups)), false,
       K::MaterializedDfa},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile_product_component_with_options(c.expr, c.allow_lazy, true, nullptr).kind(), c.kind)
        << c.name;
  }
  // An embedded one-group DFA without epsilon edges is shared, not copied;
  // one with two groups or an epsilon edge is compiled afresh.
  const auto shared = std::make_shared<const lexer::DFA>(one_group);
  EXPECT_EQ(
      compile_product_component_with_options(lexer::Expr::dfa(shared), false, true, nullptr).dfa(),
      shared.get());
  const auto two = std::make_shared<const lexer::DFA>(two_groups);
  EXPECT_NE(
      compile_product_component_with_options(lexer::Expr::dfa(two), false, true, nullptr).dfa(),
      two.get());
  lexer::DFA eps = one_group;
  eps.add_epsilon_transition(0, 1);
  const auto with_eps = std::make_shared<const lexer::DFA>(eps);
  EXPECT_NE(compile_product_component_with_options(lexer::Expr::dfa(with_eps), false, true, nullptr)
                .dfa(),
            with_eps.get());
  // Bounded repeat payload.
  const auto r = compile_product_component_with_options(re("(ab){2,32}"), false, true, nullptr);
  const auto* rep = r.get_if<ProductComponent::VirtualBoundedRepeat>();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->min, 2u);
  EXPECT_EQ(rep->max, 32u);
}

TEST(ProductComponentKind, FixedSequenceSets) {
  std::vector<U8Set> sets;
  ASSERT_TRUE(collect_fixed_sequence_byte_sets(
      lexer::Expr::seq({re("ab"), re("[xy]"), lexer::Expr::epsilon()}), sets));
  EXPECT_EQ(sets, (std::vector<U8Set>{U8Set::from_byte('a'), U8Set::from_byte('b'), U8Set::from_bytes("xy")}));
  sets.clear();
  EXPECT_FALSE(collect_fixed_sequence_byte_sets(re("a|b"), sets));
  const auto c = ProductComponent::fixed_sequence({U8Set::from_byte('a'), U8Set::from_byte('b'), U8Set{},
                                                   U8Set::from_byte('c')});
  EXPECT_EQ(*c.get_if<ProductComponent::VirtualFixedSequence>()->live,
            (std::vector<bool>{false, false, false, true, true}));
}

// ---- Direct and materialized DFAs: language against the reference matcher.

TEST(ProductComponentDirect, ShapesAndLanguages) {
  struct Case {
    const char* name;
    lexer::Expr expr;
    bool direct;  // a direct construction applies
  };
  const std::vector<Case> cases{
      {"string", re("ab"), true},
      {"empty string", lexer::Expr::u8seq(""), true},
      {"class", re("[a-c]"), true},
      {"epsilon", lexer::Expr::epsilon(), true},
      {"optional string", lexer::Expr::choice({lexer::Expr::epsilon(), re("a")}), true},
      {"optional optional",
       lexer::Expr::choice(
           {lexer::Expr::choice({re("ab"), lexer::Expr::epsilon()}), lexer::Expr::epsilon()}),
       true},
      {"fixed sequence", lexer::Expr::seq({re("a"), re("[bc]"), re("c")}), true},
      {"large repeat", re("(ab){1,33}"), true},
      {"literal prefix and repeat", lexer::Expr::seq({re("xy"), re("(ab){0,3}")}), true},
      {"prefix not literal", lexer::Expr::seq({re("[xy]"), re("a*"), re("(ab){0,3}")}), false},
      {"small repeat", re("(ab){0,31}"), false},
      {"nullable body", re("(a?){0,40}"), false},
      {"intersection", lexer::Expr::intersect(re("a*"), re("aa")), false},
      {"exclusion", lexer::Expr::exclude(re("a*"), re("aa")), false},
      {"unbounded", re("a+"), false},
  };
  for (const Case& c : cases) {
    const auto direct = compile_product_component_dfa_direct_with_options_and_cache(c.expr, 0, nullptr);
    EXPECT_EQ(direct.has_value(), c.direct) << c.name;
    const lexer::DFA dfa =
        compile_product_component_materialized_dfa_with_options_and_cache(c.expr, 0, nullptr);
    for (const std::string& s : all_strings("abcxy", 6))
      EXPECT_EQ(dfa_accepts(dfa, s).count(0) > 0, full_match(c.expr, s)) << c.name << " '" << s << "'";
    if (direct) {
      EXPECT_EQ(direct->first.num_groups(), 1u) << c.name;
      EXPECT_FALSE(direct->second) << c.name;
    }
  }
  // Long repeats, checked on their boundaries.
  const lexer::Expr big = re("(ab){3,40}");
  const lexer::DFA dfa =
      compile_product_component_materialized_dfa_with_options_and_cache(big, 0, nullptr);
  for (int k : {0, 2, 3, 39, 40, 41}) {
    std::string s;
    for (int i = 0; i < k; ++i) s += "ab";
    EXPECT_EQ(dfa_accepts(dfa, s).count(0) > 0, k >= 3 && k <= 40) << k;
  }
}

TEST(ProductComponentDirect, StringAndOptionalShapes) {
  const auto ab = compile_product_component_dfa_direct_with_options_and_cache(re("ab"), 0, nullptr);
  ASSERT_TRUE(ab);
  const lexer::DFA& d = ab->first;
  ASSERT_EQ(d.num_states(), 3u);
  EXPECT_EQ(d.step(0, 'a'), std::optional<uint32_t>(1));
  EXPECT_EQ(d.step(1, 'b'), std::optional<uint32_t>(2));
  EXPECT_TRUE(d.states()[2].finalizers.contains(0));
  EXPECT_EQ(d.group_id_to_u8set()[0], U8Set::from_bytes("ab"));
  const auto opt = compile_product_component_dfa_direct_with_options_and_cache(
      lexer::Expr::choice({lexer::Expr::epsilon(), re("a")}), 0, nullptr);
  ASSERT_TRUE(opt);
  ASSERT_EQ(opt->first.num_states(), 2u);
  EXPECT_TRUE(opt->first.states()[0].finalizers.contains(0));
  EXPECT_TRUE(opt->first.states()[1].finalizers.contains(0));
}

TEST(ProductComponentMaterialized, EmbeddedDfaGetsTheExpressionAlphabet) {
  lexer::DFA inner = compile_expr_to_dfa(re("ab|c"));
  inner.ensure_group_capacity(1);
  inner.set_group_u8set(0, U8Set::full());
  for (auto& st : inner.states_mut()) st.possible_future_group_ids = BitSet(1);
  const lexer::Expr e = lexer::Expr::dfa(std::make_shared<const lexer::DFA>(inner));
  const lexer::DFA d =
      compile_product_component_materialized_dfa_with_options_and_cache(e, 0, nullptr);
  EXPECT_EQ(d.group_id_to_u8set()[0], U8Set::from_bytes("abc"));
  EXPECT_TRUE(d.states()[0].possible_future_group_ids.contains(0));  // recomputed
}

TEST(ProductComponentMaterialized, TimingLinesNameThePath) {
  test_support::ScopedEnv env("KESTRUM_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  compile_product_component_materialized_dfa_with_options_and_cache(re("ab"), 0, nullptr);
  compile_product_component_materialized_dfa_with_options_and_cache(re("(ab){0,31}"), 0, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kestrum/profile][tokenizer] product_component_path path=direct states=3 transitions=2 direct_ms="),
            std::string::npos);
  EXPECT_NE(err.find("[kestrum/profile][tokenizer] product_component_path path=fallback states="), std::string::npos);
  EXPECT_NE(err.find(" fallback_ms="), std::string::npos);
}

TEST(ProductComponentFallback, OnlyTheLiteralPrefixRepeatShapeIsTried) {
  // The last part is a bounded repeat but the prefix is not all strings:
  // declines without trying the later shapes.
  const std::vector<lexer::Expr> not_literal{re("[ab]"), re("(xy){1,3}")};
  EXPECT_FALSE(compile_sequence_prefix_fallback(not_literal, 0, nullptr).has_value());
  const std::vector<lexer::Expr> one{re("(xy){1,3}")};
  EXPECT_FALSE(compile_sequence_prefix_fallback(one, 0, nullptr).has_value());
  // Nested sequences flatten one level.
  const std::vector<lexer::Expr> nested{lexer::Expr::seq({re("p"), re("q")}), re("(xy){1,3}")};
  const auto r = compile_sequence_prefix_fallback(nested, 0, nullptr);
  ASSERT_TRUE(r);
  const lexer::Expr whole = lexer::Expr::seq({re("pq"), re("(xy){1,3}")});
  for (const std::string& s : all_strings("pqxy", 8))
    EXPECT_EQ(dfa_accepts(r->first, s).count(0) > 0, full_match(whole, s)) << s;
}

// ---- Partition jobs.

TEST(PartitionCompile, ComponentsInOrderWithLocalGroupsAndProfileLines) {
  const std::vector<lexer::Expr> exprs{re("if"), re("[a-z]+"), re("[0-9]+"), re("else")};
  const std::vector<std::string> labels{"IF", "NAME", "NUM", "ELSE"};
  const std::vector<std::optional<uint32_t>> classes{std::nullopt, 7u, std::nullopt, std::nullopt};
  const std::vector<PartitionJob> jobs{{0, {0, 3}}, {1, {1}}, {4, {2}}};
  PartitionCompileContext ctx;
  ctx.exprs = exprs;
  ctx.profile_labels = std::span<const std::string>(labels);
  ctx.profile = true;
  ::testing::internal::CaptureStderr();
  const auto comps = compile_partition_components(jobs, ctx);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].terminals, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(dfa_accepts(comps[0].dfa, "else"),
            (lexer::testing::Groups{1}));  // local group 1 = terminal 3
  EXPECT_EQ(dfa_accepts(comps[2].dfa, "42"), (lexer::testing::Groups{0}));
  for (const auto& c : comps) EXPECT_FALSE(c.protected_residual);
  EXPECT_NE(err.find("[kestrum/profile][tokenizer] partition_compile partition=1 terminals=1 terminal_ids=[1] "
                     "single_label=Some(\"NAME\") single_expr=Some(\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("partition=0 terminals=2 terminal_ids=[0, 3] single_label=None single_expr=None states="),
            std::string::npos)
      << err;
  ctx.profile = false;
  ctx.residual_isolation_classes = std::span<const std::optional<uint32_t>>(classes);
  const auto protected_comps = compile_partition_components(jobs, ctx);
  EXPECT_FALSE(protected_comps[0].protected_residual);
  EXPECT_TRUE(protected_comps[1].protected_residual);
  EXPECT_FALSE(protected_comps[2].protected_residual);
}

}  // namespace
}  // namespace kestrum::lexer_compiler
