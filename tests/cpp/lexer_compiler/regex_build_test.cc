// Terminal set compilation: every (terminal, width) match of the compiled
// DFA is checked against the reference matcher run on each terminal's own
// expression, over every string of a small alphabet, in each driver mode.
#include "lexer_compiler/regex_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexer/lexer_dfa_future.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_inspect.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::all_strings;
using lexer::testing::both;
using lexer::testing::dfa_accepts;
using lexer::testing::full_match;
using lexer::testing::Groups;
using lexer::testing::minus;
using lexer::testing::re;
using test_support::ScopedEnv;

// Every prefix of every string over `alphabet` up to `max_len` is a (width)
// probe: the DFA must accept exactly the terminals whose expression fully
// matches it.
void expect_matches_reference(const std::vector<lexer::Expr>& exprs, const lexer::DFA& dfa,
                              std::string_view alphabet, size_t max_len) {
  for (const std::string& s : all_strings(alphabet, max_len)) {
    Groups want;
    for (uint32_t t = 0; t < exprs.size(); ++t)
      if (full_match(exprs[t], s)) want.insert(t);
    ASSERT_EQ(dfa_accepts(dfa, s), want) << "input \"" << s << "\"";
  }
}

// The result's metadata: one group per terminal whose byte set covers the
// terminal's alphabet (nested operations become embedded DFAs, whose
// alphabet may be wider), and possible-future sets that agree with a fresh
// recomputation.
void expect_metadata(const std::vector<lexer::Expr>& exprs, const lexer::DFA& dfa) {
  ASSERT_EQ(dfa.num_groups(), exprs.size());
  for (size_t g = 0; g < exprs.size(); ++g)
    EXPECT_TRUE(expr_u8set(exprs[g]).is_subset(dfa.group_id_to_u8set()[g])) << "group " << g;
  lexer::DFA again = dfa;
  lexer::recompute_possible_futures(again);
  for (uint32_t s = 0; s < dfa.num_states(); ++s)
    EXPECT_EQ(dfa.states()[s].possible_future_group_ids,
              again.states()[s].possible_future_group_ids)
        << "state " << s;
}

struct TerminalSetCase {
  const char* name;
  std::vector<lexer::Expr> (*make)();
};

const TerminalSetCase kCases[] = {
    {"keyword_and_identifier",
     [] { return std::vector<lexer::Expr>{re("ab"), re("[a-b]+"), re("x*")}; }},
    {"identifier_minus_keyword",
     [] { return std::vector<lexer::Expr>{minus(re("[abx]+"), re("ab|ba")), re("ab")}; }},
    {"single_intersection",
     [] { return std::vector<lexer::Expr>{both(re("[ab]*"), re("(a|b|x){2,3}"))}; }},
    {"single_exclusion", [] { return std::vector<lexer::Expr>{minus(re("[abx]*"), re("a*"))}; }},
    {"chain_of_operations",
     [] {
       return std::vector<lexer::Expr>{
           minus(both(minus(re("[abx]*"), re("x")), re("[ab]*x?")), re("a+"))};
     }},
    {"two_terminals_with_operations",
     [] {
       return std::vector<lexer::Expr>{minus(re("[ab]+"), re("b+")), both(re("a*x*"), re("a?x+")),
                                       re("x")};
     }},
    {"nested_in_sequence",
     [] {
       return std::vector<lexer::Expr>{
           lexer::Expr::seq({re("x"), minus(re("[ab]+"), re("ab")), re("x?")}), re("xa")};
     }},
    {"nested_inside_operand",
     [] {
       return std::vector<lexer::Expr>{minus(re("[abx]+"), minus(re("a[ab]*"), re("ab"))),
                                       lexer::Expr::repeat(both(re("[ab]+"), re("a.*")), 1, 2)};
     }},
    {"bounded_repeats",
     [] {
       return std::vector<lexer::Expr>{re("(ab){2,35}"), re("(a|ab){1,33}"), re("[ab]{0,3}x"),
                                       lexer::Expr::repeat(re("a"), 3, 2)};
     }},
    {"nullable_terminals",
     [] {
       return std::vector<lexer::Expr>{lexer::Expr::epsilon(), re("a*"), lexer::Expr::seq({}),
                                       lexer::Expr::choice({})};
     }},
    {"shared_and_embedded",
     [] {
       auto inner = std::make_shared<const lexer::Expr>(minus(re("[ab]+"), re("b")));
       lexer::DFA d = compile_terminal_expr_dfa(re("x(ab)*"));
       return std::vector<lexer::Expr>{
           lexer::Expr::shared(inner), lexer::Expr::seq({lexer::Expr::shared(inner), re("x")}),
           lexer::Expr::dfa(std::make_shared<const lexer::DFA>(std::move(d)))};
     }},
};

enum class Mode { Default, ForceMinimize, CopyingProjection };

class RegexBuildReferenceTest
    : public ::testing::TestWithParam<std::tuple<TerminalSetCase, Mode>> {};

TEST_P(RegexBuildReferenceTest, MatchesEveryTerminalOnItsOwn) {
  const auto& [c, mode] = GetParam();
  std::optional<ScopedEnv> env;
  if (mode == Mode::ForceMinimize) env.emplace("KESTRUM_FORCE_TOKENIZER_MINIMIZE");
  if (mode == Mode::CopyingProjection) env.emplace("KESTRUM_DISABLE_IN_PLACE_GROUP_PROJECTION");
  const std::vector<lexer::Expr> exprs = c.make();
  const Regex regex = build_regex(exprs);
  expect_metadata(exprs, regex.dfa());
  expect_matches_reference(exprs, regex.dfa(), "abx", 6);
}

std::string case_name(
    const ::testing::TestParamInfo<std::tuple<TerminalSetCase, Mode>>& info) {
  static const char* kModes[] = {"default", "minimized", "copying_projection"};
  return std::string(std::get<0>(info.param).name) + "_" +
         kModes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    TerminalSets, RegexBuildReferenceTest,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Mode::Default, Mode::ForceMinimize,
                                         Mode::CopyingProjection)),
    case_name);

TEST(RegexBuildTest, EmptyListGivesOneStateWithoutGroups) {
  const Regex r = build_regex({});
  EXPECT_EQ(r.dfa().num_states(), 1u);
  EXPECT_EQ(r.dfa().num_groups(), 0u);
  EXPECT_EQ(r.num_transitions(), 0u);
}

TEST(RegexBuildTest, SingleExpressionIsMinimizedProductIsNot) {
  // "ab|cb" has a 3-state minimal DFA (b shared); a product of two terminals
  // keeps one state per reachable tuple unless minimisation is forced.
  const std::vector<lexer::Expr> one{re("ab|cb")};
  EXPECT_EQ(build_regex(one).dfa().num_states(), 3u);

  const std::vector<lexer::Expr> two{re("a[bc]"), re("a[bc]")};
  const size_t product_states = build_regex(two).dfa().num_states();
  ScopedEnv force("KESTRUM_FORCE_TOKENIZER_MINIMIZE", "");
  const size_t minimized_states = build_regex(two).dfa().num_states();
  EXPECT_LE(minimized_states, product_states);
  EXPECT_EQ(minimized_states, 3u);
}

TEST(RegexBuildTest, ForcedMinimizeDropsTheTrace) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(
      std::vector<lexer::Expr>{re("ab"), re("a+")}, std::nullopt);
  {
    ExclusionCompilePlan copy = plan;
    EXPECT_TRUE(compile_with_plan_internal_options(std::move(copy), true, false).trace);
  }
  ScopedEnv force("KESTRUM_FORCE_TOKENIZER_MINIMIZE", "");
  EXPECT_FALSE(compile_with_plan_internal_options(std::move(plan), true, false).trace);
}

TEST(RegexBuildTest, ProfileLabelsDoNotChangeTheResult) {
  const std::vector<lexer::Expr> exprs{minus(re("[ab]+"), re("ab")), re("ab")};
  const std::vector<std::string> labels{"IDENT", "KW"};
  EXPECT_EQ(build_regex_with_profile_labels(exprs, labels).dfa(), build_regex(exprs).dfa());
  const std::vector<std::string> one{"IDENT"};
  EXPECT_THROW((void)build_regex_with_profile_labels(exprs, one), InternalInvariantViolation);
}

TEST(RegexBuildTest, InternalGroupsNeverSurviveProjection) {
  const std::vector<lexer::Expr> exprs{minus(re("[ab]+"), re("a")), both(re("[ab]*"), re("b+"))};
  for (const char* disable : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("KESTRUM_DISABLE_IN_PLACE_GROUP_PROJECTION", disable);
    const lexer::DFA dfa = build_regex(exprs).dfa();
    ASSERT_EQ(dfa.num_groups(), 2u);
    for (const lexer::DFAState& s : dfa.states()) {
      EXPECT_LE(s.finalizers.len(), 2u);
      EXPECT_LE(s.possible_future_group_ids.len(), 2u);
    }
  }
}

TEST(RegexBuildTest, CompileTerminalExprDfaAndBuildExprAgree) {
  const lexer::Expr e = minus(re("[abx]{1,4}"), re("x+"));
  const lexer::DFA a = compile_terminal_expr_dfa(e);
  const Regex b = build_expr(lexer::Expr(e));
  expect_matches_reference({e}, a, "abx", 5);
  expect_matches_reference({e}, b.dfa(), "abx", 5);
}

TEST(RegexBuildTest, IntoTokenizerKeepsTheDfaAndTerminalCount) {
  std::vector<lexer::Expr> exprs{re("ab"), re("b+")};
  Regex r = build_regex(exprs);
  const lexer::DFA copy = r.dfa();
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  const tokenizer::Tokenizer t = std::move(r).into_tokenizer(2, shared);
  EXPECT_EQ(t.num_terminals, 2u);
  EXPECT_EQ(t.dfa, copy);
}

TEST(RegexBuildTest, ProfileLinesFollowTheSwitches) {
  const std::vector<lexer::Expr> one{re("ab")};
  const std::vector<lexer::Expr> two{re("ab"), re("b")};
  const auto captured = [](const std::vector<lexer::Expr>& exprs) {
    ::testing::internal::CaptureStderr();
    (void)build_regex(exprs);
    return ::testing::internal::GetCapturedStderr();
  };
  {
    ScopedEnv detail("KESTRUM_PROFILE_TOKENIZER_DETAIL");
    EXPECT_EQ(captured(one).find("[kestrum/profile][tokenizer] combined"), std::string::npos);
    const std::string out = captured(two);
    EXPECT_NE(out.find("[kestrum/profile][tokenizer] combined groups=2 visible_groups=2 "
                       "product_dfa=true"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("minimized_states=not_run"), std::string::npos) << out;
    EXPECT_NE(out.find("[kestrum/profile][tokenizer] compile_plan groups=2"), std::string::npos);
  }
  {
    ScopedEnv trace("KESTRUM_PROFILE_TOKENIZER_TRACE", "0");
    const std::string out = captured(one);
    EXPECT_NE(out.find("combined groups=1 visible_groups=1 product_dfa=false"), std::string::npos)
        << out;
    EXPECT_NE(out.find("minimized_states=3"), std::string::npos) << out;
    EXPECT_NE(out.find("compile_plan groups=1"), std::string::npos) << out;
  }
}

TEST(RegexBuildTest, InternalFailuresBecomeErrors) {
  // A pattern nested far beyond the compile depth bound is refused, not a
  // stack overflow.
  lexer::Expr deep = re("a");
  for (int i = 0; i < 20000; ++i) deep = lexer::Expr::repeat(std::move(deep), 0, 1);
  const auto r = try_build_regex(std::vector<lexer::Expr>{std::move(deep)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("nests deeper"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::lexer_compiler
