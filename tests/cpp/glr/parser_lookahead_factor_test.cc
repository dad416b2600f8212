// Lookahead reduction factoring on every viable short prefix of a few
// grammars, checked against the parser itself: a reducing terminal advances
// the factored graph exactly as it advances the original, the blocked
// terminals are what the reduced graph admits beyond them, and the
// normalisation keeps the admissible terminals and every step.
#include "glr/parser_lookahead_factor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "parse_table/lalr_build.h"
#include "parser_test_support.h"
#include "support/lr_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::glr {
namespace {

using parse_table::GLRTable;
using parse_table::kEofTerminal;
using parse_table::lr_test::make_grammar;
using parse_table::lr_test::TestGrammar;

using Case = parse_table::lr_test::LanguageCase;

std::vector<Case> cases() {
  return {
      // A reduction on + * ) and end of input beside a shift on ^.
      {"power", "+*^()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=P^F", "F=P", "P=(E)", "P=i"}, 5},
      parse_table::lr_test::json_case(),
      parse_table::lr_test::c_like_case(),
      {"ambiguous_expression", "+*()i", {"Z=E", "E=E+E", "E=E*E", "E=(E)", "E=i"}, 5},
  };
}

std::uint32_t key_of(const GLRTable& table, std::uint64_t bit) {
  return bit == table.num_terminals ? kEofTerminal : static_cast<std::uint32_t>(bit);
}

// Same stacks with the same accumulators.
void expect_same_step(const GLRTable& table, const ParseGss& a, const ParseGss& b, std::uint64_t bit,
                      const std::string& where) {
  if (bit == table.num_terminals) {
    EXPECT_EQ(stacks_finished(table, a), stacks_finished(table, b)) << where;
    return;
  }
  const std::uint32_t t = static_cast<std::uint32_t>(bit);
  EXPECT_EQ(parser_test::stacks_of(advance_stacks(table, a, t)), parser_test::stacks_of(advance_stacks(table, b, t)))
      << where << " terminal " << t;
}

// Every viable prefix up to the case's length, as (text, graph).
std::vector<std::pair<std::string, ParseGss>> viable_prefixes(const GLRTable& table, const TestGrammar& tg,
                                                               std::size_t max_len) {
  std::vector<std::pair<std::string, ParseGss>> out;
  out.emplace_back("", from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].first.size() >= max_len) continue;
    for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
      ParseGss next = advance_stacks(table, out[i].second, t);
      if (is_empty(next)) continue;
      out.emplace_back(out[i].first + tg.terminals[t], std::move(next));
    }
  }
  return out;
}

TEST(ParserLookaheadFactorTest, FactorsAgreeWithTheParserOnEveryPrefix) {
  for (const Case& c : cases()) {
    const TestGrammar tg = make_grammar(c.terminals, c.rules);
    const GLRTable table = parse_table::build_lalr_table_impl(tg.g, true);
    const BitSet all = BitSet::all(std::uint64_t{table.num_terminals} + 1);
    std::size_t exact_found = 0;
    std::size_t normalized = 0;
    for (const auto& [text, prefix] : viable_prefixes(table, tg, c.max_len)) {
      const std::string where = c.name + " \"" + text + "\"";
      const BitSet adm = stack_admissible_terminals(table, prefix, all);
      const ParseGss n = normalize_lookahead_invariant_reductions(table, prefix);
      if (!(n == prefix)) {
        ++normalized;
        EXPECT_EQ(stack_admissible_terminals(table, n, all), adm) << where;
        for (std::uint64_t t : adm.iter_ones()) expect_same_step(table, prefix, n, t, where);
      }
      // After a shift the top state rarely mixes reductions with other
      // actions; after the lookahead-free reductions it often does.
      for (const ParseGss* g : {&prefix, &n}) {
        std::optional<LookaheadReductionFactor> exact = lookahead_reduction_factor(table, *g);
        if (exact) {
          ++exact_found;
          const BitSet after = stack_admissible_terminals(table, exact->next, all);
          // The reducing terminals: admissible here, reduced by the top row.
          BitSet reducing(adm.len());
          const std::uint32_t top = *g->root.single_child_key();
          for (std::uint64_t t : adm.iter_ones()) {
            const parse_table::Action* a = table.action[top].get(key_of(table, t));
            if (a != nullptr && a->kind() == parse_table::Action::Kind::Reduce) reducing.set(t);
          }
          EXPECT_TRUE(reducing.is_subset(after)) << where;
          EXPECT_FALSE(reducing == adm) << where;
          std::vector<std::uint32_t> want;
          for (std::uint64_t t : after.difference(reducing).iter_ones()) want.push_back(static_cast<std::uint32_t>(t));
          EXPECT_EQ(std::vector<std::uint32_t>(exact->blocked.begin(), exact->blocked.end()), want) << where;
          for (std::uint64_t t : reducing.iter_ones()) expect_same_step(table, *g, exact->next, t, where);
        }
        // The cheap factor over-approximates, and the validation switch
        // finds nothing to object to on correct tables.
        test_support::ScopedEnv validate("KESTRUM_VALIDATE_FAST_LOOKAHEAD_FACTOR", "1");
        std::optional<FastLookaheadReductionFactor> fast = lookahead_reduction_factor_row_subset(table, *g);
        if (exact && fast) {
          EXPECT_EQ(exact->next, fast->next) << where;
          const BitSet exact_after = stack_admissible_terminals(table, exact->next, all);
          EXPECT_TRUE(exact_after.is_subset(fast->after)) << where;
        }
      }
    }
    std::printf("%s: %zu exact factors, %zu normalised prefixes\n", c.name.c_str(), exact_found, normalized);
    if (c.name == "power") {
      EXPECT_GT(exact_found, 0u) << c.name;
      EXPECT_GT(normalized, 0u) << c.name;
    }
  }
}

// Hand-made table: state 1 reduces A -> x (length 1) on terminals 0 and 1
// and shifts terminal 2; after the reduction state 3 admits 0, 1 and
// `extra` more terminals.
GLRTable blocked_table(std::uint32_t extra, bool eof_after) {
  using parse_table::Action;
  using parse_table::GotoEntry;
  parser_test::TableSpec spec;
  spec.num_terminals = 8;
  spec.actions.resize(5);
  spec.gotos.resize(5);
  spec.actions[1] = {{0, Action::reduce(0, 1)}, {1, Action::reduce(0, 1)}, {2, Action::shift(4, false)}};
  spec.gotos[0] = {{0, GotoEntry{3, false}}};
  spec.actions[3] = {{0, Action::shift(4, false)}, {1, Action::shift(4, false)}};
  for (std::uint32_t k = 0; k < extra; ++k) spec.actions[3].push_back({3 + k, Action::shift(4, false)});
  if (eof_after) spec.actions[3].push_back({kEofTerminal, Action::accept()});
  return parser_test::make_table(spec);
}

TEST(ParserLookaheadFactorTest, BlockedTerminalLimits) {
  const ParseGss g = from_single_stack<TerminalsDisallowed>({0, 1}, TerminalsDisallowed());
  struct Row {
    std::uint32_t extra;
    bool eof_after;
    bool factored;
  };
  for (const Row& r : std::vector<Row>{{0, false, true}, {4, false, true}, {5, false, false}, {1, true, false}}) {
    const GLRTable table = blocked_table(r.extra, r.eof_after);
    std::optional<LookaheadReductionFactor> f = lookahead_reduction_factor(table, g);
    EXPECT_EQ(f.has_value(), r.factored) << r.extra << " " << r.eof_after;
    if (f && r.factored) {
      std::vector<std::uint32_t> want;
      for (std::uint32_t k = 0; k < r.extra; ++k) want.push_back(3 + k);
      EXPECT_EQ(std::vector<std::uint32_t>(f->blocked.begin(), f->blocked.end()), want);
      EXPECT_EQ(parser_test::stacks_of(f->next), parser_test::stacks_of(parser_test::gss(std::vector<parser_test::Stack>{{0, 3}})));
    }
  }
  // Two tops: nothing to factor, and the normalisation leaves the graph.
  const GLRTable table = blocked_table(0, false);
  const ParseGss two = parser_test::gss(std::vector<parser_test::Stack>{{0, 1}, {0, 3}});
  EXPECT_FALSE(lookahead_reduction_factor(table, two));
  EXPECT_FALSE(lookahead_reduction_factor_row_subset(table, two));
  EXPECT_EQ(normalize_lookahead_invariant_reductions(table, two), two);
  // Without advance rows the cheap factor never answers.
  GLRTable bare = table;
  bare.advance.clear();
  EXPECT_TRUE(lookahead_reduction_factor(bare, g));
  EXPECT_FALSE(lookahead_reduction_factor_row_subset(bare, g));
}

}  // namespace
}  // namespace kestrum::glr
