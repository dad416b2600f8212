// The gated wave fast paths against the general wave advance, on tables
// with stack shifts (core-merged with unit-reduction inlining, row
// bisimulation with it) and plain LALR tables, over frontiers of many shapes:
// several tops over one base, tops over different bases, and the graphs real
// prefixes leave. A fast path may decline; when it answers, it must give
// exactly the general step's stacks and accumulators.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_nondet.h"
#include "glr/parser_waves.h"
#include "parse_table/lalr_build.h"
#include "table_optimize/table_policy.h"
#include "parser_test_support.h"
#include "support/lr_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::glr {
namespace {

using parse_table::GLRTable;
using parse_table::lr_test::make_grammar;
using parse_table::lr_test::TestGrammar;

struct Grammar {
  std::string name;
  std::string terminals;
  std::vector<std::string> rules;
};

Grammar grammar_of(const parse_table::lr_test::LanguageCase& c) { return {c.name, c.terminals, c.rules}; }

std::vector<Grammar> grammars() {
  return {
      grammar_of(parse_table::lr_test::json_case()),
      grammar_of(parse_table::lr_test::c_like_case()),
      {"ambiguous_expression", "+*()i", {"Z=E", "E=E+E", "E=E*E", "E=(E)", "E=i"}},
      {"units", "abc", {"Z=S", "S=A", "S=B", "A=C", "B=C", "C=a", "C=b", "S=Sc", "A=Ac"}},
  };
}

std::vector<GLRTable> tables_of(const TestGrammar& tg) {
  using C = parse_table::GlrTableConstruction;
  std::vector<GLRTable> out;
  out.push_back(parse_table::build_lalr_table_impl(tg.g, true));
  out.push_back(table_optimize::build_table_with_direct_regular_policy(tg.g, C::ExperimentalCoreMerged, true));
  {
    test_support::ScopedEnv inline_units("KESTRUM_ROW_BISIM_UNIT_REDUCTION_INLINING", "1");
    out.push_back(table_optimize::build_table_with_direct_regular_policy(tg.g, C::LegacyRowBisim, true));
  }
  return out;
}

// A frontier: 2 to 5 tops over one base (one stack, sometimes two), or a
// union of such groups, with one or two accumulators.
ParseGss random_frontier(std::mt19937& rng, std::uint32_t states) {
  auto state = [&] { return std::uniform_int_distribution<std::uint32_t>(0, states - 1)(rng); };
  auto base = [&] {
    std::vector<std::uint32_t> s(std::uniform_int_distribution<int>(1, 4)(rng));
    s[0] = 0;
    for (std::size_t i = 1; i < s.size(); ++i) s[i] = state();
    return s;
  };
  const TerminalsDisallowed acc_a;
  const TerminalsDisallowed acc_b = acc_a.with_insert(1, 1);
  ParseGss out;
  const int groups = std::uniform_int_distribution<int>(1, 2)(rng);
  for (int gi = 0; gi < groups; ++gi) {
    const bool other_acc = std::uniform_int_distribution<int>(0, 4)(rng) == 0;
    ParseGss b = from_single_stack<TerminalsDisallowed>(base(), other_acc ? acc_b : acc_a);
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      merge_into(b, from_single_stack<TerminalsDisallowed>(base(), acc_a));
    }
    const int tops = std::uniform_int_distribution<int>(2, 5)(rng);
    for (int k = 0; k < tops; ++k) merge_into(out, push(b, state()));
  }
  return out;
}

TEST(ParserGatedWavesTest, AnswersEqualTheGeneralWaves) {
  std::mt19937 rng(2210);
  std::array<std::size_t, 6> answered{};
  std::size_t tried = 0;
  for (const Grammar& gr : grammars()) {
    const TestGrammar tg = make_grammar(gr.terminals, gr.rules);
    for (const GLRTable& table : tables_of(tg)) {
      std::vector<ParseGss> frontiers;
      for (int i = 0; i < 300; ++i) frontiers.push_back(random_frontier(rng, table.num_states));
      // Graphs real prefixes leave.
      std::vector<ParseGss> level = {from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed())};
      for (int len = 0; len < 3; ++len) {
        std::vector<ParseGss> next;
        for (const ParseGss& g : level) {
          for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
            ParseGss n = advance_stacks(table, g, t);
            if (!is_empty(n)) next.push_back(std::move(n));
          }
        }
        frontiers.insert(frontiers.end(), next.begin(), next.end());
        level = std::move(next);
      }
      for (const ParseGss& g : frontiers) {
        for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
          ++tried;
          // Each path on its own (a later one is often never reached in the
          // chained order), then the chained order.
          using Path = std::optional<ParseGss> (*)(const GLRTable&, const ParseGss&, std::uint32_t);
          static constexpr std::array<Path, 6> paths = {
              &try_advance_single_active_pop1_reduce_wave, &try_advance_pop1_common_base_reduce_wave,
              &try_advance_mixed_top_pop1_shift_reduce_wave, &try_advance_pop1_stackshift_shift_wave,
              &try_advance_pop1_reduce_plus_stackshift_wave,
              &try_advance_single_alt_pop1_common_suffix_stackshift_wave};
          std::optional<parser_test::StackSet> general;
          for (std::size_t k = 0; k < paths.size(); ++k) {
            std::optional<ParseGss> fast = paths[k](table, g, t);
            if (!fast) continue;
            ++answered[k];
            if (!general) general = parser_test::stacks_of(advance_nondeterministically(table, g, t));
            ASSERT_EQ(parser_test::stacks_of(*fast), *general)
                << gr.name << " table of " << table.num_states << " states, terminal " << t << ", path " << k
                << "\n from " << parser_test::text(parser_test::stacks_of(g));
          }
          if (std::optional<std::pair<ParseGss, GatedWave>> chained = try_advance_gated_wave(table, g, t)) {
            ASSERT_TRUE(general.has_value());
            EXPECT_EQ(parser_test::stacks_of(chained->first), *general);
          }
        }
      }
    }
  }
  std::size_t total = 0;
  for (std::size_t n : answered) total += n;
  std::printf("gated waves answered %zu of %zu: single-active reduce %zu, common-base reduce %zu, mixed shift-reduce "
              "%zu, stack-shift shift %zu, reduce plus stack-shift %zu, common suffix %zu\n",
              total, tried, answered[0], answered[1], answered[2], answered[3], answered[4], answered[5]);
  EXPECT_GT(total, 0u);
}

// Hand-made frontiers for the stack-shift paths: two tops whose stack
// shifts pop one and push [a1, b] and [a2, b] share one pushed b; a pop of
// two abandons the one-pass form and goes over the common base.
TEST(ParserGatedWavesTest, StackShiftShapes) {
  using parse_table::Action;
  using parse_table::StackShift;
  parser_test::TableSpec spec;
  spec.num_terminals = 1;
  spec.actions.resize(12);
  spec.actions[1] = {{0, Action::stack_shifts({StackShift{1, {5, 9}}})}};
  spec.actions[2] = {{0, Action::stack_shifts({StackShift{1, {6, 9}}})}};
  spec.actions[3] = {{0, Action::stack_shifts({StackShift{2, {7}}})}};
  spec.actions[4] = {{0, Action::shift(8, true)}};
  for (std::uint32_t s : {5u, 6u, 7u, 8u, 9u}) spec.actions[s] = {};
  const GLRTable table = parser_test::make_table(spec);
  const ParseGss suffix = parser_test::gss(std::vector<parser_test::Stack>{{0, 10, 1}, {0, 11, 2}});
  std::optional<ParseGss> r = try_advance_single_alt_pop1_common_suffix_stackshift_wave(table, suffix, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(parser_test::stacks_of(*r),
            parser_test::stacks_of(parser_test::gss(std::vector<parser_test::Stack>{{0, 10, 5, 9}, {0, 11, 6, 9}})));
  EXPECT_EQ(r->root.children_keys().size(), 1u);
  const ParseGss based = parser_test::gss(std::vector<parser_test::Stack>{{0, 10, 3}, {0, 10, 4}});
  r = try_advance_pop1_stackshift_shift_wave(table, based, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(parser_test::stacks_of(*r),
            parser_test::stacks_of(parser_test::gss(std::vector<parser_test::Stack>{{0, 7}, {0, 10, 8}})));
  // Only plain shifts: no form applies.
  const ParseGss shifts_only = parser_test::gss(std::vector<parser_test::Stack>{{0, 10, 4}, {0, 11, 4}, {0, 5}});
  EXPECT_FALSE(try_advance_pop1_stackshift_shift_wave(table, shifts_only, 0));
}

}  // namespace
}  // namespace kestrum::glr
