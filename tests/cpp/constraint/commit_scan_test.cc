// Commit tokenizer scans on product and partitioned tokenizers: longest
// match per terminal, no width-0 records, dead bytes, reusable scratch
// capacity and the first-byte frontier shortcut.
#include "constraint/commit_scan.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint_fixture.h"
#include "lexer_compiler/partitioned_build.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::build_record;
using constraint_testing::lark_grammar;
using constraint_testing::terminal_exprs;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t terminal_named(const grammar::GrammarDef& def, const std::string& name) {
  for (std::uint32_t t = 0; t < def.terminals.size(); ++t)
    if (def.terminal_display_name(t) == name) return t;
  ADD_FAILURE() << "no terminal " << name;
  return 0;
}

// (terminal, width) of every match, sorted.
std::vector<std::pair<std::uint32_t, std::size_t>> widths(std::span<const tokenizer::TokenizerMatch> ms) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (const auto& m : ms) out.emplace_back(m.id, m.width);
  std::sort(out.begin(), out.end());
  return out;
}

// One component per terminal under an epsilon root.
std::shared_ptr<const Constraint> partitioned(const grammar::GrammarDef& def) {
  Constraint c = build_record(def, Vocab::create({}));
  std::vector<lexer::Expr> exprs = terminal_exprs(def);
  std::vector<std::uint32_t> ids(exprs.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  tokenizer::Tokenizer tok = lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
                             .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared);
  c.tokenizer_has_epsilon_transitions = tok.has_epsilon_transitions();
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  return std::make_shared<const Constraint>(std::move(c));
}

const char* kGrammar = R"(
start: (A | B | C)+
A: /a+/
B: "ab"
C: /[ab]+c/
)";

TEST(CommitScan, SmallScanRecordsTheLongestMatchPerTerminal) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto fx = build_fixture(kGrammar, {});
  auto part = partitioned(def);
  const std::uint32_t a = terminal_named(def, "A"), b = terminal_named(def, "B"),
                      cc = terminal_named(def, "C");
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::uint32_t, std::size_t>> matches;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"", {}, true},
      {"a", {{a, 1}}, true},
      {"aaa", {{a, 3}}, true},            // one record, the longest
      {"aab", {{a, 2}}, true},            // B needs "ab" from the start
      {"ab", {{a, 1}, {b, 2}}, true},
      {"abc", {{a, 1}, {b, 2}, {cc, 3}}, true},
      {"abcx", {{a, 1}, {b, 2}, {cc, 3}}, false},  // dies; matches stand
      {"x", {}, false},
  };
  for (const auto& c : {fx.constraint, part}) {
    for (const Case& k : cases) {
      tokenizer::TokenizerExecResult r = execute_tokenizer_from_state_small(*c, bytes_of(k.bytes), 0);
      EXPECT_EQ(widths(r.matches), k.matches) << k.bytes;
      EXPECT_EQ(!r.end_states.empty(), k.alive) << k.bytes;
      for (const auto& m : r.matches) EXPECT_GT(m.width, 0u);
    }
  }
  // Empty bytes keep the start state itself.
  const tokenizer::TokenizerExecResult r = execute_tokenizer_from_state_small(*fx.constraint, {}, 0);
  EXPECT_EQ(std::vector<std::uint32_t>(r.end_states.begin(), r.end_states.end()),
            std::vector<std::uint32_t>{0});
}

TEST(CommitScan, ReusableScansAgreeWithTheSmallScan) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto fx = build_fixture(kGrammar, {});
  auto part = partitioned(def);
  for (const auto& c : {fx.constraint, part}) {
    for (const std::string bytes : {"", "a", "aaa", "ab", "abc", "abcx", "bbac", "x"}) {
      tokenizer::TokenizerExecResult small = execute_tokenizer_from_state_small(*c, bytes_of(bytes), 0);
      ReusableTokenizerExecScratch s = ReusableTokenizerExecScratch::with_capacity(64);
      ASSERT_TRUE(execute_tokenizer_reusable(*c, bytes_of(bytes), 0, s)) << bytes;
      EXPECT_EQ(widths(s.matches), widths(small.matches)) << bytes;
      if (!bytes.empty())
        EXPECT_EQ(s.current, std::vector<std::uint32_t>(small.end_states.begin(), small.end_states.end()))
            << bytes;
    }
  }
}

TEST(CommitScan, ReusableScansDeclineRatherThanGrow) {
  const grammar::GrammarDef def = lark_grammar(kGrammar);
  auto part = partitioned(def);
  const tokenizer::Tokenizer& tok = *part->tokenizer;
  ASSERT_TRUE(tok.state_has_epsilon_transitions(0));
  const std::size_t closure = tok.singleton_epsilon_closure(0).size();
  ASSERT_GE(closure, 3u);
  // The start closure does not fit: from the tokenizer's start state the
  // first byte's frontier stands in for it.
  {
    const auto frontier = (*tok.initial_byte_frontiers())['a'];
    ASSERT_LT(frontier.size(), closure);
    ReusableTokenizerExecScratch s = ReusableTokenizerExecScratch::with_capacity(frontier.size());
    ASSERT_TRUE(execute_tokenizer_reusable(*part, bytes_of("a"), 0, s));
    EXPECT_EQ(s.current, std::vector<std::uint32_t>(frontier.begin(), frontier.end()));
    for (const auto& m : s.matches) EXPECT_EQ(m.width, 1u);
    // Empty bytes cannot take the shortcut.
    EXPECT_FALSE(execute_tokenizer_reusable(*part, {}, 0, s));
  }
  // Several starts whose closures add up past the capacity decline, even
  // when their union would fit.
  {
    ReusableTokenizerExecScratch s = ReusableTokenizerExecScratch::with_capacity(closure);
    const std::uint32_t starts[] = {0, 0};
    EXPECT_FALSE(execute_tokenizer_reusable_from_states(*part, bytes_of("a"), starts, s));
    ReusableTokenizerExecScratch big = ReusableTokenizerExecScratch::with_capacity(2 * closure);
    ASSERT_TRUE(execute_tokenizer_reusable_from_states(*part, {}, starts, big));
    EXPECT_EQ(big.current.size(), closure);  // sorted, without repeats
  }
}

}  // namespace
}  // namespace kestrum::constraint
