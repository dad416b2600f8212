#include "lexer_compiler/product_dfa.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "lexer/regex_parse.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::all_strings;
using lexer::testing::dfa_accepts;
using lexer::testing::full_match;
using lexer::testing::Groups;

std::vector<lexer::Expr> parse_all(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> out;
  for (const auto& p : patterns) out.push_back(lexer::parse_regex(p, false));
  return out;
}

// Table inputs plus random ones over the alphabet.
std::vector<std::string> inputs(std::string_view alphabet, size_t exhaustive_len,
                                size_t random_count, size_t random_len) {
  std::vector<std::string> out = all_strings(alphabet, exhaustive_len);
  std::mt19937 rng(12345);
  for (size_t i = 0; i < random_count; ++i) {
    std::string s(rng() % (random_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

// Bit 0 of every state's future set equals the brute-force recomputation.
void expect_exact_futures(const lexer::DFA& dfa) {
  lexer::DFA copy = dfa;
  lexer::recompute_possible_futures(copy);
  for (size_t s = 0; s < dfa.num_states(); ++s) {
    for (size_t g = 0; g < dfa.num_groups(); ++g) {
      EXPECT_EQ(dfa.states()[s].possible_future_group_ids.contains(g),
                copy.states()[s].possible_future_group_ids.contains(g))
          << "state " << s << " group " << g;
    }
  }
}

// ---- Union products: every group accepts exactly its component's strings.

struct UnionCase {
  const char* name;
  std::vector<std::string> patterns;
  bool record_trace;
  bool shared_coordinate_trace;
  bool sequential_when_small;
};

class ProductUnionTest : public ::testing::TestWithParam<UnionCase> {};

TEST_P(ProductUnionTest, EachGroupAcceptsExactlyItsExpression) {
  const UnionCase& c = GetParam();
  const std::vector<lexer::Expr> exprs = parse_all(c.patterns);
  const ProductDfaResult r = build_product_dfa(exprs, {}, exprs.size(), {}, {}, c.record_trace,
                                               c.sequential_when_small, c.shared_coordinate_trace);
  EXPECT_FALSE(r.direct_single_visible_group);
  EXPECT_EQ(r.trace.has_value(), c.record_trace);
  ASSERT_EQ(r.dfa.num_groups(), exprs.size());
  for (const std::string& s : inputs("abc.", 5, 300, 14)) {
    const Groups got = dfa_accepts(r.dfa, s);
    for (size_t g = 0; g < exprs.size(); ++g)
      EXPECT_EQ(got.count(g) > 0, full_match(exprs[g], s)) << "group " << g << " input '" << s << "'";
  }
  expect_exact_futures(r.dfa);
  if (r.trace) {
    // Every state's tuple maps back to it.
    ASSERT_EQ(r.trace->tuples.size(), r.dfa.num_states());
    for (size_t i = 0; i < r.dfa.num_states(); ++i)
      EXPECT_EQ(r.trace->lookup.get(r.trace->tuples.tuple(i)), std::optional<uint32_t>(i));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductUnionTest,
    ::testing::Values(
        UnionCase{"keywords_and_ident", {"if", "in", "int", "[a-z]+"}, false, false, false},
        UnionCase{"duplicate_groups_shared", {"a(b|c)*", "[ab]{2,4}", "a(b|c)*", "x"}, false, false, true},
        UnionCase{"duplicate_groups_traced", {"a(b|c)*", "a(b|c)*", "c"}, true, false, false},
        UnionCase{"duplicate_groups_shared_trace", {"(ab)*c", "(ab)*c", "b+"}, true, true, false},
        UnionCase{"fixed_sequences", {"a[bc]a", "[abc][abc]", "abc", ""}, true, false, true},
        UnionCase{"large_bounded_repeat", {"(ab){0,40}", "a(ba){3,33}", "[ab]*"}, true, false, false},
        UnionCase{"dot_and_empty", {"\\.", "a*\\.b*", "[^a]"}, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Single visible group: exclusions and intersections.

struct GroupRuleCase {
  const char* name;
  std::vector<std::string> patterns;  // group 0 visible, the rest internal
  lexer::GroupTable exclusions;
  lexer::GroupTable intersections;
};

class ProductGroupRuleTest : public ::testing::TestWithParam<GroupRuleCase> {};

TEST_P(ProductGroupRuleTest, MatchesBruteForceDefinition) {
  const GroupRuleCase& c = GetParam();
  const std::vector<lexer::Expr> exprs = parse_all(c.patterns);
  for (bool trace : {false, true}) {
    const ProductDfaResult r =
        build_product_dfa(exprs, {}, 1, c.exclusions, c.intersections, trace, false, false);
    ASSERT_TRUE(r.direct_single_visible_group);
    ASSERT_EQ(r.dfa.num_groups(), 1u);
    for (const std::string& s : inputs("abc", 6, 400, 40)) {
      bool want = full_match(exprs[0], s);
      if (auto it = c.exclusions.find(0); it != c.exclusions.end())
        for (uint32_t g : it->second) want = want && !full_match(exprs[g], s);
      if (auto it = c.intersections.find(0); it != c.intersections.end())
        for (uint32_t g : it->second) want = want && full_match(exprs[g], s);
      EXPECT_EQ(dfa_accepts(r.dfa, s).count(0) > 0, want) << "input '" << s << "'";
    }
    expect_exact_futures(r.dfa);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductGroupRuleTest,
    ::testing::Values(
        GroupRuleCase{"exclude_keywords", {"[a-c]+", "ab", "cab"}, {{0, {1, 2}}}, {}},
        GroupRuleCase{"intersect_two", {"(a|b)*a(a|b)*", "[ab]{2,5}"}, {}, {{0, {1}}}},
        GroupRuleCase{"intersect_and_exclude", {"[abc]*", "(ab|c)*", "c.*"}, {{0, {2}}}, {{0, {1}}}},
        // A repeat with an upper bound of 32 or more stays virtual; with a
        // finite partner the sparse repeat/finite product builds it.
        GroupRuleCase{"repeat_times_finite", {"(ab){1,40}", "[ab]{0,9}"}, {}, {{0, {1}}}},
        GroupRuleCase{"repeat_times_fixed_sequence", {"(ab|c){2,33}", "[abc][abc][abc]b"}, {}, {{0, {1}}}},
        GroupRuleCase{"repeat_times_infinite", {"(ab|c){0,50}", "c*(ab)*"}, {}, {{0, {1}}}},
        GroupRuleCase{"exclude_everything", {"a*", "a*"}, {{0, {1}}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Virtual coordinates fed directly.

lexer::DFA base_ab() {
  // "ab": 0 -a-> 1 -b-> 2 (accepting); non-nullable and prefix-free.
  lexer::DFA d(3);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  BitSet f(1);
  f.set(0);
  d.overwrite_state_metadata(2, f, BitSet(1));
  lexer::recompute_possible_futures(d);
  return d;
}

TEST(ProductDfaCoordinates, VirtualRepeatAndFixedSequenceAgreeWithBruteForce) {
  const auto base = std::make_shared<const lexer::DFA>(base_ab());
  std::vector<ProductComponent> coords{
      ProductComponent::bounded_repeat(1, 3, base),
      ProductComponent::fixed_sequence({U8Set::from_bytes("a"), U8Set::from_bytes("ab"),
                                        U8Set::from_bytes("a"), U8Set::from_bytes("b")}),
  };
  const ProductDfaResult r = build_product_dfa_from_coordinates(
      coords, identity_product_coordinate_groups(2), 2, false, {}, {}, {.record_trace = true});
  const lexer::Expr rep = lexer::parse_regex("(ab){1,3}", false);
  const lexer::Expr fixed = lexer::parse_regex("a[ab]ab", false);
  for (const std::string& s : all_strings("ab", 8)) {
    const Groups g = dfa_accepts(r.dfa, s);
    EXPECT_EQ(g.count(0) > 0, full_match(rep, s)) << s;
    EXPECT_EQ(g.count(1) > 0, full_match(fixed, s)) << s;
  }
  expect_exact_futures(r.dfa);
  // The repeat coordinate stops at q = max: after "ababab" its tuple entry is
  // the accepting state 3 * 3 + 0 and no further byte moves it.
  uint32_t s = 0;
  for (char ch : std::string("ababab")) s = *r.dfa.step(s, static_cast<uint8_t>(ch));
  const ProductTuple t = r.trace->tuples.tuple(s);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0], (ProductTuplePair{0, 9}));
  EXPECT_EQ(t.size(), 1u);  // the 4-byte sequence died
  EXPECT_TRUE(r.dfa.states()[s].transitions.empty());
}

TEST(ProductDfaCoordinates, ByteEveryCoordinateDiesOnLeadsToEmptyTupleWithoutMoves) {
  // Two DFAs with explicit dead states: "a" and "b"; byte 'c' kills both.
  auto with_dead = [](char ch) {
    lexer::DFA d(3);
    d.ensure_group_capacity(1);
    std::vector<lexer::ByteTarget> start, dead;
    for (int b = 0; b < 256; ++b) {
      start.emplace_back(static_cast<uint8_t>(b), b == ch ? 1u : 2u);
      dead.emplace_back(static_cast<uint8_t>(b), 2u);
    }
    d.set_transitions_from_sorted_entries(0, start);
    d.set_transitions_from_sorted_entries(2, dead);
    BitSet f(1);
    f.set(0);
    d.overwrite_state_metadata(1, f, BitSet(1));
    lexer::recompute_possible_futures(d);
    return ProductComponent::materialized(std::move(d));
  };
  const ProductDfaResult r = build_product_dfa_from_coordinates(
      {with_dead('a'), with_dead('b')}, identity_product_coordinate_groups(2), 2, false, {}, {},
      {.record_trace = true});
  const uint32_t dead = *r.dfa.step(0, 'c');
  EXPECT_TRUE(r.trace->tuples.tuple(dead).empty());
  EXPECT_TRUE(r.dfa.states()[dead].transitions.empty());
  EXPECT_TRUE(r.dfa.states()[dead].finalizers.is_zero());
  EXPECT_TRUE(r.dfa.states()[dead].possible_future_group_ids.is_zero());
}

TEST(ProductDfa, SharedLayoutUsedOnlyWithoutTraceNeeds) {
  const std::vector<lexer::Expr> exprs = parse_all({"ab*", "ab*"});
  const auto shared = build_product_dfa(exprs, {}, 2, {}, {}, true, false, /*shared_coordinate_trace=*/true);
  ASSERT_TRUE(shared.trace);
  EXPECT_EQ(shared.trace->components.size(), 1u);
  EXPECT_EQ(shared.trace->coordinate_groups, (std::vector<std::vector<size_t>>{{0, 1}}));
  const auto identity = build_product_dfa(exprs, {}, 2, {}, {}, true, false, false);
  EXPECT_EQ(identity.trace->components.size(), 2u);
  {
    test_support::ScopedEnv env("KESTRUM_PROFILE_TOKENIZER_TRACE", "1");
    ::testing::internal::CaptureStderr();
    const auto profiled = build_product_dfa(exprs, {}, 2, {}, {}, true, false, true);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(profiled.trace->components.size(), 2u);
  }
  // Both groups accept in exactly the same states.
  for (const auto& st : shared.dfa.states())
    EXPECT_EQ(st.finalizers.contains(0), st.finalizers.contains(1));
}

TEST(ProductDfa, SequentialAndParallelExpansionGiveTheSameDfa) {
  for (size_t n : {32u, 33u}) {
    std::vector<lexer::Expr> exprs;
    for (size_t i = 0; i < n; ++i)
      exprs.push_back(lexer::parse_regex("k" + std::to_string(i) + "[a-z]*", false));
    const auto seq = build_product_dfa(exprs, {}, n, {}, {}, false, true, false);
    const auto par = build_product_dfa(exprs, {}, n, {}, {}, false, false, false);
    EXPECT_EQ(seq.dfa, par.dfa) << n;
    // Tuples wider than the inline capacity still map inputs to groups.
    EXPECT_EQ(dfa_accepts(par.dfa, "k12abc"), (Groups{12}));
    EXPECT_EQ(dfa_accepts(par.dfa, "k1"), (Groups{1}));
    EXPECT_TRUE(dfa_accepts(par.dfa, "k").empty());
  }
}

TEST(ProductDfa, FingerprintLookupFromTwentyThousandClassEntries) {
  // A fixed sequence of n positions over one class contributes n entries;
  // the start-row "all bytes" class set keeps the class count at 2.
  auto coords_with_entries = [](size_t entries) {
    std::vector<U8Set> sets(entries, U8Set::from_bytes("a"));
    return std::vector<ProductComponent>{ProductComponent::fixed_sequence(sets),
                                         ProductComponent::fixed_sequence({U8Set::from_bytes("a")})};
  };
  for (auto [entries, fingerprint] : {std::pair<size_t, bool>{19999, false}, {20000, true}}) {
    const auto r = build_product_dfa_from_coordinates(coords_with_entries(entries - 1),
                                                      identity_product_coordinate_groups(2), 2, false,
                                                      {}, {}, {.record_trace = true});
    const bool is_fp = std::holds_alternative<ProductStateLookup::Fingerprint>(r.trace->lookup.variant());
    EXPECT_EQ(is_fp, fingerprint) << entries;
    for (size_t i = 0; i < r.dfa.num_states(); i += 997)
      EXPECT_EQ(r.trace->lookup.get(r.trace->tuples.tuple(i)), std::optional<uint32_t>(i));
  }
  // The switches force either mode.
  test_support::ScopedEnv on("KESTRUM_EXPERIMENT_PRODUCT_STATE_FINGERPRINT", "");
  auto small = build_product_dfa_from_coordinates(coords_with_entries(3), identity_product_coordinate_groups(2), 2,
                                                  false, {}, {}, {.record_trace = true});
  EXPECT_TRUE(std::holds_alternative<ProductStateLookup::Fingerprint>(small.trace->lookup.variant()));
  test_support::ScopedEnv off("KESTRUM_DISABLE_PRODUCT_STATE_FINGERPRINT", "0");
  small = build_product_dfa_from_coordinates(coords_with_entries(3), identity_product_coordinate_groups(2), 2,
                                             false, {}, {}, {.record_trace = true});
  EXPECT_TRUE(std::holds_alternative<ProductStateLookup::Map>(small.trace->lookup.variant()));
}

// ---- Resource limits.

TEST(ProductDfaLimits, ExplodingProductEndsInResourceLimit) {
  // Coprime cycle lengths: the product needs lcm = 9699690 states while every
  // component has at most 19.
  const std::vector<lexer::Expr> primes = parse_all(
      {"(aa)*", "(aaa)*", "(a{5})*", "(a{7})*", "(a{11})*", "(a{13})*", "(a{17})*", "(a{19})*"});
  ProductDfaLimits limits;
  limits.max_states = 20000;
  const auto r = catch_compilation_resource_limit(
      [&] { return build_product_dfa(primes, {}, primes.size(), {}, {}, false, false, false, limits); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.limit().message, "product DFA exceeded its state limit of 20000 states");

  // The classic determinization blow-up as an intersection with the
  // universal language: the product repeats the component's 2^(n+1) states.
  const std::vector<lexer::Expr> family = parse_all({"(a|b)*a(a|b){10}", "(a|b)*"});
  limits.max_states = 1000;
  const auto f = catch_compilation_resource_limit(
      [&] { return build_product_dfa(family, {}, 1, {}, {{0, {1}}}, false, false, false, limits); });
  ASSERT_FALSE(f.ok());
  limits.max_states = 4096;
  const auto ok = catch_compilation_resource_limit(
      [&] { return build_product_dfa(family, {}, 1, {}, {{0, {1}}}, false, false, false, limits); });
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(dfa_accepts(ok.value().dfa, "ba" + std::string(10, 'b')).count(0));

  // The class-transition budget trips as well.
  limits = {};
  limits.max_class_transitions = 10;
  EXPECT_FALSE(catch_compilation_resource_limit([&] {
                 return build_product_dfa(family, {}, 2, {}, {}, false, false, false, limits);
               }).ok());
}

// ---- Kernels.

TEST(ProductKernels, ClassRowsTakeTheLowestByteOfAClass) {
  lexer::DFA d(3);
  d.add_transition(0, 'a', 1);
  d.add_transition(0, 'b', 2);  // same class as 'a' below: 'a' decides
  std::array<uint8_t, 256> classes{};
  classes['a'] = classes['b'] = 1;
  const auto rows = build_product_class_transitions_for_dfa(d, classes);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ClassRow{{1, 1}}));
  EXPECT_TRUE(rows[1].empty());
}

TEST(ProductKernels, FixedSequenceRowsKeepPositionsOfEmptySets) {
  std::array<uint8_t, 256> classes{};
  classes['a'] = 1;
  classes['b'] = 2;
  const auto tx = build_product_class_transitions(
      std::vector<ProductComponent>{ProductComponent::fixed_sequence(
          {U8Set::from_bytes("ab"), U8Set{}, U8Set::from_bytes("bx")})},
      classes);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].kind, ProductComponentClassTransitions::Kind::FixedSequenceRows);
  EXPECT_EQ(tx[0].rows, (std::vector<ClassRow>{{{1, 1}, {2, 1}}, {}, {{0, 3}, {2, 3}}, {}}));
}

TEST(ProductKernels, ByteExpansionDenseAndSparsePathsAgree) {
  // Class 0: bytes 0..94 (95 bytes), class 1: byte 95, class 2: the rest.
  std::vector<std::vector<uint8_t>> class_bytes(3);
  for (int b = 0; b < 256; ++b) class_bytes[b < 95 ? 0 : b == 95 ? 1 : 2].push_back(static_cast<uint8_t>(b));
  const lexer::DfaTransitions sparse =
      expand_class_row_to_bytes({{0, 7}}, class_bytes);  // 95 bytes
  const lexer::DfaTransitions dense =
      expand_class_row_to_bytes({{0, 7}, {1, 8}}, class_bytes);  // 96 bytes
  ASSERT_EQ(sparse.size(), 95u);
  ASSERT_EQ(dense.size(), 96u);
  for (size_t i = 0; i < 95; ++i) {
    EXPECT_EQ(sparse.entries()[i].byte, i);
    EXPECT_EQ(dense.entries()[i], sparse.entries()[i]);
  }
  EXPECT_EQ(dense.entries()[95].value, 8u);
}

TEST(ProductKernels, CoordinateLayout) {
  auto comp = [](const char* s) { return ProductComponent::fixed_sequence({U8Set::from_bytes(s)}); };
  const auto layout = product_coordinate_layout({comp("a"), comp("b"), comp("c")},
                                                std::vector<size_t>{0, 1, 0});
  EXPECT_EQ(layout.groups, (std::vector<std::vector<size_t>>{{0, 2}, {1}}));
  ASSERT_EQ(layout.components.size(), 2u);
  EXPECT_EQ((*layout.components[0].get_if<ProductComponent::VirtualFixedSequence>()->sets)[0],
            U8Set::from_bytes("a"));
  try {
    product_coordinate_layout({comp("a"), comp("b")}, std::vector<size_t>{0, 2});
    ADD_FAILURE() << "expected a failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "every product coordinate has a component");
  }
  EXPECT_TRUE(identity_product_coordinate_groups(0).empty());
}

TEST(ProductKernels, ProfileRankingLargestTimeFirst) {
  std::vector<ProductComponentCompileProfile> p(3);
  p[0].compile_ms = 1.5;
  p[1].compile_ms = 7.0;
  p[2].compile_ms = 0.0;
  const auto ranked = rank_product_component_profiles(p);
  EXPECT_EQ(ranked[0].first, 1u);
  EXPECT_EQ(ranked[1].first, 0u);
  EXPECT_EQ(ranked[2].first, 2u);
}

TEST(ProductDfaProfile, RankLinesAreCappedWithoutTraceProfiling) {
  std::vector<lexer::Expr> exprs;
  for (int i = 0; i < 25; ++i) exprs.push_back(lexer::parse_regex("w" + std::to_string(i), false));
  auto count_rank_lines = [&](const char* var) {
    test_support::ScopedEnv env(var, "1");
    ::testing::internal::CaptureStderr();
    build_product_dfa(exprs, {}, exprs.size(), {}, {}, false, false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t ranks = 0, omitted = 0;
    for (size_t p = 0; (p = err.find("[tokenizer/component-rank] rank=", p)) != std::string::npos; ++p) ++ranks;
    if (err.find("[tokenizer/component-rank] omitted=5 set KESTRUM_PROFILE_TOKENIZER_TRACE=1") !=
        std::string::npos)
      omitted = 1;
    return std::pair(ranks, omitted);
  };
  using Counts = std::pair<size_t, size_t>;
  EXPECT_EQ(count_rank_lines("KESTRUM_PROFILE_TOKENIZER_DETAIL"), Counts(20, 1));
  EXPECT_EQ(count_rank_lines("KESTRUM_PROFILE_TOKENIZER_TRACE"), Counts(25, 0));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
