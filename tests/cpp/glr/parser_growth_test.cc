// Size of the shared stack graph on an ambiguous operator chain: under
// E -> E+E | i the distinct (stack, accumulator) pairs after i(+i)^k grow
// linearly in k, so a properly merged graph must stay polynomial too.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "gss_test_support.h"
#include "grammar_normalize/analysis.h"
#include "parse_table/lalr_build.h"

namespace kestrum::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
enum : std::uint32_t { kPlus, kId, kTerminals };

parse_table::GLRTable ambiguous_sum_table() {
  enum : std::uint32_t { Start, E, kNts };
  auto T = [](std::uint32_t t) { return Symbol::terminal(t); };
  auto N = [](std::uint32_t n) { return Symbol::nonterminal(n); };
  std::vector<Rule> r = {Rule{Start, {N(E)}}, Rule{E, {N(E), T(kPlus), N(E)}}, Rule{E, {T(kId)}}};
  std::vector<std::string> tn(kTerminals, "t"), nn(kNts, "n");
  return parse_table::build_lalr_table_impl(
      grammar_normalize::AnalyzedGrammar::from_composed_rules(std::move(r), kTerminals, tn, nn, Start),
      true);
}

std::size_t distinct_pairs(const ParseGss& g) {
  std::set<std::pair<gss_test::Stack, std::string>> s;
  for (auto& [st, acc] : gss_test::pairs_of(g)) s.emplace(st, acc.debug_string());
  return s.size();
}

// Each `+ i` rebuilds the popped part of the graph; without sharing equal
// subgraphs across the whole graph the copies multiply (about 1.5x nodes per
// step). The stack count is checked where enumerating them is cheap: the
// graph keeps children of every depth, so paths (not stacks) grow
// exponentially.
TEST(ParserGrowth, AmbiguousSumChainStaysLinear) {
  const parse_table::GLRTable table = ambiguous_sum_table();
  ParseGss g = from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed());
  g = advance_stacks_owned(table, std::move(g), kId);
  constexpr std::size_t kLimit = 1u << 16;
  for (std::size_t k = 1; k <= 40; ++k) {
    g = advance_stacks_owned(table, std::move(g), kPlus);
    g = advance_stacks_owned(table, std::move(g), kId);
    ASSERT_TRUE(stacks_finished(table, g)) << "k=" << k;
    const std::size_t nodes = node_count_at_most(g, kLimit);
    EXPECT_LE(nodes, 8 * (k + 2)) << "k=" << k << " nodes=" << nodes;
    if (k <= 12) {
      // i(+i)^k keeps one stack per number of still unreduced `E +`.
      EXPECT_EQ(distinct_pairs(g), k) << "k=" << k;
    }
  }
}

}  // namespace
}  // namespace kestrum::glr
