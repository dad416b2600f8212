// The lazy union walk's slice proof against a brute force over the slice's
// short words: a terminal contains the slice from a lexer state (physical
// or a union) exactly when every prefix of every word keeps the terminal
// among the stepped set's matched or possible-future terminals. Answers
// for physical states are memoised in the vocabulary, for unions not.
#include "dense_walk/lazy_union_walk.h"

#include "dense_walk/dense_singleton.h"
#include "dynamic_mask/master_route.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tokenizer/tokenizer_test_support.h"

namespace kestrum::dynamic_mask {
namespace {

using tokenizer::testing::merged_dfa;
using tokenizer::testing::regex;
using tokenizer::testing::tokenizer_of;

// Whether every prefix of every word over `alphabet` up to `len` bytes in
// the slice's language keeps `t` alive from the state set `from`.
bool brute_contained(const tokenizer::Tokenizer& tok, const mask_vocab::VocabPartitionDfa& slice,
                     std::vector<std::uint32_t> from, std::uint32_t t, const std::string& alphabet, int len) {
  struct Item {
    std::uint32_t d;
    std::vector<std::uint32_t> states;
    int depth;
  };
  std::vector<Item> stack{{0, std::move(from), 0}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.depth == len) continue;
    for (char ch : alphabet) {
      const auto b = static_cast<std::uint8_t>(ch);
      const std::uint32_t d2 = slice.transitions[it.d * slice.class_count + slice.byte_to_class[b]];
      if (d2 >= slice.can_reach_accepting.size() || !slice.can_reach_accepting[d2]) continue;
      const lexer::StateList next = tok.step_all(it.states, b);
      bool alive = false;
      for (std::uint32_t s : next)
        alive = alive || tok.matched_terminal_bitset(s).contains(t) || tok.possible_future_terminals(s).contains(t);
      if (!alive) return false;
      stack.push_back({d2, std::vector<std::uint32_t>(next.begin(), next.end()), it.depth + 1});
    }
  }
  return true;
}

TEST(LazyUnionSliceContainment, AgreesWithTheBruteForceAndMemoisesOnlyPhysicalStates) {
  std::vector<lexer::Expr> terms;
  for (const char* p : {"\"[a-z ]*\"", "[a-z]+", "[ ]+", "if"}) terms.push_back(regex(p));
  auto tok = std::make_shared<const tokenizer::Tokenizer>(tokenizer_of(merged_dfa(terms), terms));
  const std::uint32_t in_string = tok->get_transition(0, '"'), in_name = tok->get_transition(0, 'x');
  const std::uint32_t in_blank = tok->get_transition(0, ' ');
  lazy_union::LazyUnionCacheCell cell;
  bool flag = false;
  auto t = lazy_union::FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{in_string, in_name},
                                               flag, false, true);
  ASSERT_TRUE(t);
  const std::uint32_t both = t->root();
  const std::uint32_t blank_or_name[] = {in_blank, in_name};
  const std::uint32_t other = *t->intern_states(blank_or_name);
  const FullWalkLazyUnionTable table(*t, 0, 0);
  mask_vocab::DynamicMaskVocab vocab;
  const std::string alphabet = "ab \"";
  struct Slice {
    const char* regex;
    std::uint32_t code;
  };
  std::uint32_t code = 100;
  int contained = 0, refuted = 0;
  for (const char* re : {"[a-z]+", "[a-z ]+", " +", "a", "[ab]*\""}) {
    const auto slice = mask_vocab::VocabPartitionDfa::compile_byte_regex("slice", re);
    ASSERT_TRUE(slice.ok());
    ++code;
    for (std::uint32_t v : {std::uint32_t{0}, in_string, in_name, in_blank, both, other})
      for (std::uint32_t term = 0; term < terms.size(); ++term) {
        SCOPED_TRACE(std::string(re) + " state " + std::to_string(v) + " terminal " + std::to_string(term));
        std::vector<std::uint32_t> from;
        if (v < t->base()) {
          from = {v};
        } else {
          const auto& m = t->cache().subsets[v - t->base()];
          from.assign(m.begin(), m.end());
        }
        const bool possible = table.future_contains(v, term) || table.matches(v, term);
        const bool want = possible && brute_contained(*tok, *slice, from, term, alphabet, 5);
        const std::uint32_t one[] = {term};
        EXPECT_EQ(lazy_union_slice_contained(one, v, vocab, table, true, *slice, code), want);
        (want ? contained : refuted) += 1;
        // Asked again: the same answer, from the memo for physical states.
        EXPECT_EQ(lazy_union_slice_contained(one, v, vocab, table, true, *slice, code), want);
        EXPECT_EQ(vocab.memos->cached_direct_slice_contained(term, v, code).has_value(), possible && v < t->base());
      }
  }
  EXPECT_GT(contained, 0);
  EXPECT_GT(refuted, 0);
  const auto slice = mask_vocab::VocabPartitionDfa::compile_byte_regex("slice", "[a-z]+");
  EXPECT_FALSE(lazy_union_slice_contained({}, in_name, vocab, table, true, *slice, 1)) << "no candidate";
  EXPECT_FALSE(flag);
}

// The master route's slice proof over the lazy union table is the table's
// own: its answers equal the brute force for physical and union states,
// and it memoises physical states under the slice's cache id (the route's
// own search would memoise under another key, and never union ids).
TEST(LazyUnionSliceContainment, TheMasterRouteAsksTheTable) {
  std::vector<lexer::Expr> terms;
  for (const char* p : {"\"[a-z ]*\"", "[a-z]+", "[ ]+"}) terms.push_back(regex(p));
  auto tok = std::make_shared<const tokenizer::Tokenizer>(tokenizer_of(merged_dfa(terms), terms));
  const std::uint32_t in_string = tok->get_transition(0, '"'), in_name = tok->get_transition(0, 'x');
  lazy_union::LazyUnionCacheCell cell;
  bool flag = false;
  auto t = lazy_union::FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{in_string, in_name},
                                               flag, false, true);
  ASSERT_TRUE(t);
  FullWalkLazyUnionTable table(*t, 0, 0, true);
  mask_vocab::DynamicMaskVocab vocab;
  mask_vocab::DynamicMaskSliceTrie slice;
  slice.cache_id = mask_vocab::kBoundedWordSliceId;
  slice.dfa = std::make_shared<const mask_vocab::VocabPartitionDfa>(
      *mask_vocab::VocabPartitionDfa::compile_byte_regex("slice", "[a-z]+"));
  for (std::uint32_t v : {in_string, in_name, t->root()})
    for (std::uint32_t term = 0; term < terms.size(); ++term) {
      SCOPED_TRACE("state " + std::to_string(v) + " terminal " + std::to_string(term));
      std::vector<std::uint32_t> from{v};
      if (v >= t->base()) from.assign(t->cache().subsets[v - t->base()].begin(), t->cache().subsets[v - t->base()].end());
      const bool possible = table.future_contains(v, term) || table.matches(v, term);
      const bool want = possible && brute_contained(*tok, *slice.dfa, from, term, "ab \"", 5);
      const MasterProofContext<FullWalkLazyUnionTable> cx{vocab, *tok, table, in_name, v, 0};
      const std::uint32_t one[] = {term};
      EXPECT_EQ(candidate_terminals_contain_slice(cx, slice, one), want);
      EXPECT_EQ(vocab.memos->cached_direct_slice_contained(term, v, slice.cache_id).has_value(),
                possible && v < t->base());
      EXPECT_FALSE(vocab.memos->cached_direct_slice_contained(term, v, slice.cache_id | 0x10000u).has_value());
    }
  EXPECT_FALSE(flag);
}

// An observing hot lane leaves, per root, negative output (2) when at most
// 5 % of the tokens lay under pruned children, else sparse positive (1);
// the hints live in the shared cache and go with it.
TEST(LazyUnionOutputHints, FivePercentRuleAndClearing) {
  std::vector<lexer::Expr> terms{regex("[a-z]+"), regex("[0-9]+")};
  auto tok = std::make_shared<const tokenizer::Tokenizer>(tokenizer_of(merged_dfa(terms), terms));
  lazy_union::LazyUnionCacheCell cell;
  bool flag = false;
  auto t = lazy_union::FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{1, 2}, flag, false,
                                               true);
  ASSERT_TRUE(t);
  const FullWalkLazyUnionTable table(*t, 0, 0);
  struct Case {
    std::uint64_t dead, total;
    std::uint8_t hint;
  };
  const Case cases[] = {{5, 100, 2}, {6, 100, 1}, {0, 0, 1}, {0, 7, 2}, {UINT64_MAX, 1, 1}};
  std::uint32_t root = 0;
  for (const Case& c : cases) {
    EXPECT_FALSE(table.output_hint(root));
    table.store_output_hint(root, c.dead, c.total);
    EXPECT_EQ(table.output_hint(root), c.hint) << c.dead << " of " << c.total;
    ++root;
  }
  lazy_union::clear_cache(t->cache());
  EXPECT_FALSE(table.output_hint(0));
}

// The effective singleton test over union states: the roots' states (a
// union or a physical state) must all have one sole live terminal, the
// same one, admitted by each root's parser entry or equal to the ignore
// terminal; a union of states of two terminals has none.
TEST(LazyUnionEffectiveSingleton, UnionStatesAnswerFromTheirMembers) {
  std::vector<lexer::Expr> terms;
  for (const char* p : {"abc+", "xy+", " +"}) terms.push_back(regex(p));
  auto tok = std::make_shared<const tokenizer::Tokenizer>(tokenizer_of(merged_dfa(terms), terms));
  const std::uint32_t a = tok->get_transition(0, 'a'), ab = tok->get_transition(a, 'b');
  const std::uint32_t x = tok->get_transition(0, 'x'), xy = tok->get_transition(x, 'y');
  const std::uint32_t blank = tok->get_transition(0, ' ');
  lazy_union::LazyUnionCacheCell cell;
  bool flag = false;
  auto t = lazy_union::FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{a, ab}, flag, false,
                                               true);
  ASSERT_TRUE(t);
  const std::uint32_t u_abc = t->root();
  const std::uint32_t xs[] = {x, xy}, mixed_states[] = {a, x};
  const std::uint32_t u_xy = *t->intern_states(xs), mixed = *t->intern_states(mixed_states);
  const FullWalkLazyUnionTable table(*t, 0, 0);
  EXPECT_EQ(full_walk_dense::walk_sole_live_terminal(table, u_abc), 0u);
  EXPECT_EQ(full_walk_dense::walk_sole_live_terminal(table, u_xy), 1u);
  EXPECT_EQ(full_walk_dense::walk_sole_live_terminal(table, mixed), std::nullopt);

  // Parser entries: 0 admits terminal 0, 1 admits terminals 0 and 1, 2
  // admits nothing.
  struct Entries {
    std::vector<BitSet> sets;
    const BitSet& admitted(std::uint32_t e) const { return sets[e]; }
  } parsers;
  for (std::vector<std::uint32_t> ids : {std::vector<std::uint32_t>{0}, {0, 1}, {}})
    parsers.sets.push_back(BitSet::from_sparse_u32(3, ids));
  const auto roots = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> lp) {
    BranchList out;
    for (auto [l, p] : lp) out.push_back(FullWalkBranch{l, p, {}});
    return out;
  };
  struct Case {
    const char* name;
    BranchList roots;
    std::optional<std::uint32_t> ignore;
    bool applies;
  };
  const Case cases[] = {
      {"two unions of one terminal, both admitted", roots({{u_abc, 0}, {ab, 1}}), std::nullopt, true},
      {"the second root's terminal differs", roots({{u_abc, 0}, {u_xy, 1}}), std::nullopt, false},
      {"a root with two live terminals", roots({{u_abc, 0}, {mixed, 1}}), std::nullopt, false},
      {"a parser entry that does not admit it", roots({{u_abc, 0}, {u_abc, 2}}), std::nullopt, false},
      {"the ignore terminal needs no admission", roots({{blank, 2}}), 2u, true},
      {"no root", BranchList{}, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(full_walk_dense::effective_singleton_positive(table, parsers, c.roots, c.ignore), c.applies) << c.name;
  BranchList guarded = roots({{u_abc, 0}});
  guarded[0].guard.push_back(PruneMemory{0, 1});
  EXPECT_FALSE(full_walk_dense::effective_singleton_positive(table, parsers, guarded, std::nullopt));
}

}  // namespace
}  // namespace kestrum::dynamic_mask
