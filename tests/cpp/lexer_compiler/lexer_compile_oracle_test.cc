// Correctness oracle for terminal-set compilation: every (terminal, width)
// match of the compiled tokenizer, through the plain build and through the
// partitioned build (several partition layouts, adaptive merging off, depth
// bounded and full), must equal what a reference matcher over each
// terminal's own expression finds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/partitioned_build.h"
#include "lexer_compiler/regex_build.h"
#include "support/expr_test_matcher.h"
#include "support/scoped_env.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::re;
using test_support::ScopedEnv;
using Match = std::pair<uint32_t, size_t>;  // (terminal, width)

struct TerminalSet {
  const char* name;
  std::vector<lexer::Expr> exprs;
  std::vector<std::string> inputs;
};

std::vector<TerminalSet> terminal_sets() {
  std::vector<TerminalSet> sets;
  sets.push_back({"keywords_vs_identifiers",
                  {re("if"), re("else"), re("while"), re("[a-z_][a-z0-9_]*"), re("[0-9]+"),
                   re("[ \\t\\n]+"), re("==|=|<=|<")},
                  {"if", "iffy", "else ", "elsewhere", "while1", "whil", "_x9", "42abc",
                   "  \tif", "==", "<=x", "", "IF", "9"}});
  sets.push_back(
      {"json",
       {re("\"([^\"\\\\]|\\\\[\"\\\\/bfnrt]|\\\\u[0-9a-fA-F]{4})*\""),
        re("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?"), re("true"), re("false"),
        re("null"), re("[{}\\[\\],:]"), re("[ \\t\\n\\r]+")},
       {"\"abc\"", "\"a\\\"b\" tail", "\"\\u00e9x\"", "\"\\u00g\"", "\"unterminated",
        "-0.5e+10,", "0123", "1.", "-", "12e", "true", "tru", "nullx", "false ", "[1,2]",
        "{\"k\":null}", " \r\n\t"}});
  {
    lexer::Expr ident = re("[a-z]+");
    lexer::Expr keywords = lexer::Expr::choice({re("let"), re("fn")});
    sets.push_back(
        {"exclusion_and_intersection",
         {lexer::Expr::exclude(ident, keywords), re("let"), re("fn"),
          lexer::Expr::intersect(re("[a-z0-9]+"), re("[a-z]*[0-9][a-z]*")),
          lexer::Expr::exclude(lexer::Expr::intersect(re("[ab]+"), re("(aa|b)*")), re("b+")),
          lexer::Expr::seq({re("<"), lexer::Expr::exclude(re("[a-z]*"), re("x+")), re(">")})},
         {"let", "lets", "fn", "fnx", "abc", "a1b", "a12", "12", "aab", "bb", "aabb", "ab", "<ab>",
          "<xx>", "<x>", "<>", "<a", ""}});
  }
  sets.push_back({"bounded_repeats",
                  {re("a{2,5}"), re("[ab]{3}"), re("(ab){1,3}c"), re("x{0,2}y"),
                   re("[0-9]{4}-[0-9]{2}"), re("a{3,}b")},
                  {"a", "aa", "aaaaaaa", "aba", "ababc", "abababc", "ababababc", "y", "xxy",
                   "xxxy", "2024-01", "2024-1", "aaab", "aab", "aaaaaab"}});
  return sets;
}

// Reference: every non-empty end of every terminal's own expression from 0
// (the tokenizer never reports empty tokens).
std::set<Match> reference_matches(std::span<const lexer::Expr> exprs, const std::string& input) {
  std::set<Match> out;
  for (uint32_t t = 0; t < exprs.size(); ++t)
    for (size_t end : lexer::testing::match_ends(exprs[t], input, 0))
      if (end > 0) out.emplace(t, end);
  return out;
}

// Every (terminal, width) the tokenizer accepts on a prefix of `input`.
std::set<Match> tokenizer_matches(const tokenizer::Tokenizer& tok, const std::string& input) {
  std::set<Match> out;
  uint32_t zero = 0;
  lexer::StateList cur = tok.epsilon_closure_states({&zero, 1});
  for (size_t i = 0; i < input.size() && !cur.empty(); ++i) {
    cur = tok.step_all({cur.data(), cur.size()}, static_cast<uint8_t>(input[i]));
    cur = tok.epsilon_closure_states({cur.data(), cur.size()});
    for (uint32_t s : cur)
      for (uint32_t t : tok.matched_terminals(s)) out.emplace(t, i + 1);
  }
  return out;
}

// The scan entry must report, per terminal, its longest width.
void expect_scan_agrees(const tokenizer::Tokenizer& tok, const std::set<Match>& all,
                        const std::string& input, const std::string& where) {
  std::vector<size_t> longest;
  for (const auto& [t, w] : all) {
    if (longest.size() <= t) longest.resize(t + 1, 0);
    longest[t] = std::max(longest[t], w);
  }
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()),
                                              input.size());
  std::set<Match> scanned;
  for (const tokenizer::TokenizerMatch& m : tok.execute_from_state(bytes, 0).matches)
    scanned.emplace(m.id, m.width);
  std::set<Match> expected;
  for (uint32_t t = 0; t < longest.size(); ++t)
    if (longest[t] > 0) expected.emplace(t, longest[t]);
  EXPECT_EQ(scanned, expected) << where;
}

void check_regex(Regex regex, const TerminalSet& set, const std::string& how) {
  const uint32_t n = static_cast<uint32_t>(set.exprs.size());
  ASSERT_EQ(regex.dfa().num_groups(), n) << set.name << " " << how;
  const tokenizer::Tokenizer tok = std::move(regex).into_tokenizer(n, nullptr);
  for (const std::string& input : set.inputs) {
    const std::string where = std::string(set.name) + " / " + how + " / input \"" + input + "\"";
    const std::set<Match> expected = reference_matches(set.exprs, input);
    const std::set<Match> got = tokenizer_matches(tok, input);
    EXPECT_EQ(got, expected) << where;
    expect_scan_agrees(tok, got, input, where);
  }
}

// Partition layouts over n terminals.
std::vector<std::pair<std::string, std::vector<uint32_t>>> layouts(size_t n) {
  std::vector<uint32_t> alternating(n), singletons(n), reversed_halves(n);
  for (size_t i = 0; i < n; ++i) {
    alternating[i] = static_cast<uint32_t>(i % 2);
    singletons[i] = static_cast<uint32_t>(i);
    reversed_halves[i] = i < n / 2 ? 9 : 4;  // ids out of terminal order
  }
  return {{"one_partition", std::vector<uint32_t>(n, 5)},
          {"alternating", alternating},
          {"singletons", singletons},
          {"reversed_halves", reversed_halves}};
}

TEST(LexerCompileOracle, PlainBuildMatchesReference) {
  for (const TerminalSet& set : terminal_sets()) check_regex(build_regex(set.exprs), set, "plain");
}

TEST(LexerCompileOracle, PartitionedBuildMatchesReference) {
  for (const TerminalSet& set : terminal_sets())
    for (const auto& [layout, ids] : layouts(set.exprs.size()))
      check_regex(build_regex_partitioned_with_adaptive(set.exprs, ids, false), set,
                  "partitioned " + layout);
}

TEST(LexerCompileOracle, AdaptiveMergeMatchesReference) {
  // Depth 1 (default), a deeper bound and full determinization.
  for (const char* depth : {"1", "3", "full"}) {
    ScopedEnv env("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH", depth);
    for (const TerminalSet& set : terminal_sets())
      for (const auto& [layout, ids] : layouts(set.exprs.size()))
        check_regex(build_regex_partitioned_with_adaptive(set.exprs, ids, true), set,
                    "adaptive depth=" + std::string(depth) + " " + layout);
  }
}

}  // namespace
}  // namespace kestrum::lexer_compiler
