// The walk's parser cache against the parser itself: every boundary answer
// (settled by the top state's rows, by shifting a few futures, or through
// a merged entry's parts) must equal the answer of the exact admitted set,
// and every advance (including those the top state's row refuses at once)
// must agree with stepping the stacks. Entries come from the start stacks
// by shifting terminals and uniting pairs of entries, so single-top,
// several-top and nested merged entries are all asked.
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dynamic_mask/parser_admission.h"
#include "dynamic_mask/walk_parser_cache.h"

namespace kestrum::dynamic_mask {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CacheCase {
  const char* name;
  std::string grammar;
};

std::vector<CacheCase> cache_cases() {
  return {
      // Reductions before most shifts; keywords against identifiers.
      {"statements", R"G(
start: stmt+
stmt: "in" ID ";" | "int" ID ";" | "inline" ";" | ID "=" expr ";"
expr: expr "+" ID | ID | "(" expr ")"
ID: /[a-z]+/
)G"},
      // Ambiguous splits of dashes: merged entries with several tops.
      {"dashes", R"G(
start: expr
expr: expr "-" term | term
term: "-" term | "--" term | X
X: "x"
)G"},
      // An ignore terminal: its futures allow every boundary.
      {"ignore", R"G(
start: "[" [item ("," item)*] "]"
item: NUMBER | "[" "]"
NUMBER: /[0-9]+/
%ignore / +/
)G"},
      {"c_like", read_text(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/c_like.lark")},
  };
}

TEST(WalkParserCache, BoundaryAndAdvanceAgreeWithTheParser) {
  // Without and with the shifts of at most 16 futures (tables that narrow
  // restarts ask with them).
  std::uint64_t few_shifted = 0;
  std::uint64_t narrow_decided = 0;
  for (const bool few : {false, true})
  for (const CacheCase& k : cache_cases()) {
    SCOPED_TRACE(std::string(k.name) + (few ? " / few futures shifted" : ""));
    ASSERT_FALSE(k.grammar.empty());
    const auto fx = constraint::constraint_testing::build_fixture(k.grammar, {{0, "a"}});
    const constraint::Constraint& c = *fx.constraint;
    const tokenizer::Tokenizer& tok = *c.tokenizer;
    const std::uint32_t terminals = c.table.table->num_terminals;
    FullWalkParserCache cache(c);
    const constraint::ConstraintState start = c.start();
    ASSERT_FALSE(start.is_rejected());
    cache.push_stacks(start.parser_states[0].second);
    // Shift every terminal from the first entries, then unite neighbours
    // (and unions with later entries, for nesting), up to a bound.
    constexpr std::size_t kEntries = 160;
    for (std::uint32_t e = 0; e < cache.size() && cache.size() < kEntries; ++e)
      for (std::uint32_t t = 0; t < terminals && cache.size() < kEntries; ++t) {
        const std::uint32_t child = cache.advance(e, t);
        const bool stepped = parser_child(c, cache.stacks(e), t).has_value();
        ASSERT_EQ(child != kNoParserEntry, stepped) << "entry " << e << " terminal " << t;
      }
    const std::size_t plain = cache.size();
    for (std::uint32_t e = 1; e < plain; ++e) cache.merge(e - 1, e);
    for (std::uint32_t e = static_cast<std::uint32_t>(plain); e + 2 < cache.size(); e += 3) cache.merge(e, e + 2);
    // Ask every (entry, lexer state) before any admitted set is known
    // (answering may add entries: shifted futures).
    // The narrow answer too, where it decides (asked first: it answers
    // only while the entry's admitted set is unknown).
    std::vector<std::vector<bool>> got(cache.size());
    std::vector<std::vector<std::optional<bool>>> narrow(cache.size());
    for (std::uint32_t e = 0; e < got.size(); ++e)
      for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
        narrow[e].push_back(cache.narrow_boundary_allowed(e, tok.possible_future_terminals(s), few));
        got[e].push_back(cache.boundary_allowed(e, s, tok.possible_future_terminals(s), few));
      }
    for (std::uint32_t e = 0; e < got.size(); ++e) {
      const BitSet admitted = exact_parser_admission_for_stacks(c, cache.stacks(e));
      for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
        const BitSet& futures = tok.possible_future_terminals(s);
        bool want = c.ignore_terminal && futures.contains(*c.ignore_terminal);
        for (std::uint64_t t : futures.iter_ones()) want = want || admitted.contains(t);
        ASSERT_EQ(got[e][s], want) << "entry " << e << " state " << s;
        if (narrow[e][s]) {
          ASSERT_EQ(*narrow[e][s], want) << "narrow, entry " << e << " state " << s;
          ++narrow_decided;
        }
      }
    }
    // The cheap paths were taken (a grammar with no reductions would
    // leave some of them unused, these do not).
    const FullWalkParserCache::Counters& n = cache.counters();
    EXPECT_GT(n.row_answers, 0u);
    EXPECT_GT(n.no_action, 0u);
    EXPECT_GT(n.boundary_by_advance, 0u);
    if (std::string(k.name) != "ignore") {
      EXPECT_GT(n.boundary_by_parts, 0u);
    }
    if (!few) EXPECT_EQ(n.boundary_by_few_futures, 0u);
    few_shifted += n.boundary_by_few_futures;
  }
  EXPECT_GT(few_shifted, 0u);
  EXPECT_GT(narrow_decided, 0u);
}

// Every entry's sole admitted terminal is the one member of its exact
// admitted set, and none for sets of other sizes.
TEST(WalkParserCache, SoleAdmittedTerminalFollowsTheAdmittedSet) {
  const auto fx = constraint::constraint_testing::build_fixture(cache_cases()[0].grammar, {{0, "a"}});
  const constraint::Constraint& c = *fx.constraint;
  FullWalkParserCache cache(c);
  cache.push_stacks(c.start().parser_states[0].second);
  const std::uint32_t terminals = c.table.table->num_terminals;
  for (std::uint32_t e = 0; e < cache.size() && cache.size() < 40; ++e)
    for (std::uint32_t t = 0; t < terminals; ++t) (void)cache.advance(e, t);
  int sole = 0;
  for (std::uint32_t e = 0; e < cache.size(); ++e) {
    EXPECT_FALSE(cache.sole_admitted(e)) << "before the set is known, entry " << e;
    const BitSet& a = cache.admitted(e);
    std::optional<std::uint32_t> want;
    if (a.count_ones() == 1) want = static_cast<std::uint32_t>(*a.iter_ones().begin());
    EXPECT_EQ(cache.sole_admitted(e), want) << "entry " << e;
    sole += want.has_value();
  }
  EXPECT_GT(sole, 0);
}

// Interning reuses an entry with equal stacks only when switched on and
// once the cache holds kInternMinEntries entries; a reset switches it off.
TEST(WalkParserCache, InterningMergesEqualStacksFromTheThresholdOn) {
  const auto fx = constraint::constraint_testing::build_fixture(cache_cases()[0].grammar, {{0, "a"}});
  const constraint::Constraint& c = *fx.constraint;
  const glr::ParseGss start = c.start().parser_states[0].second;
  FullWalkParserCache cache(c);
  const auto fill_to = [&](std::size_t n) {
    while (cache.size() < n) cache.push_stacks(start);
  };
  // Off: never merged, whatever the size.
  fill_to(FullWalkParserCache::kInternMinEntries + 4);
  EXPECT_EQ(cache.intern_stacks(start), FullWalkParserCache::kInternMinEntries + 4);
  // On, below the threshold: a new entry.
  cache.reset(c);
  cache.set_row_interning(true);
  fill_to(FullWalkParserCache::kInternMinEntries - 1);
  EXPECT_EQ(cache.intern_stacks(start), FullWalkParserCache::kInternMinEntries - 1);
  EXPECT_EQ(cache.counters().canonical_hits, 0u);
  // At the threshold: the first entry with those stacks, counted as a hit,
  // and no entry added.
  const std::size_t before = cache.size();
  EXPECT_EQ(cache.intern_stacks(start), 0u);
  EXPECT_EQ(cache.size(), before);
  EXPECT_EQ(cache.counters().canonical_hits, 1u);
  // Other stacks get their own entry, then are found again.
  std::uint32_t shifted = kNoParserEntry;
  for (std::uint32_t t = 0; t < c.table.table->num_terminals && shifted == kNoParserEntry; ++t)
    shifted = cache.advance(0, t);
  ASSERT_NE(shifted, kNoParserEntry);
  EXPECT_EQ(shifted, before);
  EXPECT_EQ(cache.intern_stacks(cache.stacks(shifted)), shifted);
  cache.reset(c);
  fill_to(FullWalkParserCache::kInternMinEntries + 1);
  EXPECT_EQ(cache.intern_stacks(start), FullWalkParserCache::kInternMinEntries + 1);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
