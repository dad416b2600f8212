// Slice proofs: the raw repeat radius against a brute force over slice
// members (entry cost and whether the terminal breaks while reading them),
// the all-states transparency and radii against the single-state answers
// and a forward product search, the worked example, and the memo and
// budget rules.
#include "mask_vocab/slice_containment.h"

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "support/lexer_dfa_test_support.h"
#include "support/slice_reference.h"
#include "tokenizer/projected_quotient.h"

namespace kestrum::mask_vocab {
namespace {

using test_support::alive;
using test_support::forward_transparent;

const std::string kAlphabet = "abc";

VocabPartitionDfa slice(std::string_view regex) {
  auto r = VocabPartitionDfa::compile_byte_regex("test", regex);
  EXPECT_TRUE(r.ok()) << regex;
  return std::move(r).value();
}

// A lexer DFA over `kAlphabet` for terminal 0 (futures: what stays
// reachable).
lexer::DFA lexer_dfa(std::uint32_t n, const std::vector<std::tuple<std::uint32_t, char, std::uint32_t>>& edges,
                     const std::set<std::uint32_t>& accepting) {
  return lexer::testing::single_terminal_dfa(n, edges, accepting);
}

lexer::DFA random_dfa(std::mt19937& rng) {
  const std::uint32_t n = 1 + rng() % 6;
  std::vector<std::tuple<std::uint32_t, char, std::uint32_t>> edges;
  for (std::uint32_t s = 0; s < n; ++s)
    for (char c : kAlphabet)
      if (rng() % 4 != 0) edges.emplace_back(s, c, rng() % n);
  std::set<std::uint32_t> acc;
  for (std::uint32_t s = 0; s < n; ++s)
    if (rng() % 3 == 0) acc.insert(s);
  return lexer_dfa(n, edges, acc);
}

// Every string over the alphabet up to `len` bytes.
std::vector<std::string> strings_up_to(std::size_t len) {
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < len)
      for (char c : kAlphabet) out.push_back(out[i] + c);
  return out;
}

// The least entry cost over slice members (up to `len` bytes) that break
// the terminal from `start`; kUnreachableCost when none does.
std::uint32_t brute_best(const lexer::DFA& d, std::uint32_t start, const VocabPartitionDfa& s, std::size_t len) {
  std::uint32_t best = kUnreachableCost;
  for (const std::string& m : strings_up_to(len)) {
    if (m.empty() || !s.matches(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()))) continue;
    std::uint32_t cost = 0;
    std::uint32_t slice_state = 0;
    std::optional<std::uint32_t> lex = start;
    bool broke = false;
    for (char c : m) {
      slice_state = s.step(slice_state, static_cast<std::uint8_t>(c));
      if (s.accepting[slice_state]) ++cost;
      if (!broke) {
        lex = lex ? d.step(*lex, static_cast<std::uint8_t>(c)) : std::nullopt;
        broke = !lex || !alive(d, *lex);
      }
    }
    if (broke) best = std::min(best, cost);
  }
  return best;
}

std::uint32_t radius_of(std::uint32_t best, std::uint32_t bound) {
  if (best == kUnreachableCost) return bound;
  return std::min(bound, best == 0 ? 0 : best - 1);
}

// Slices whose members of entry cost <= 3 all have at most 8 bytes, so the
// brute force sees every member that can decide a radius up to 3.
const char* const kSlices[] = {"[ab]+", "a[bc]*", "(ab)+", "c|ab|ba", "[abc]b?"};

TEST(SliceContainment, RawRadiusAgreesWithMembersAndAllStatesAgreeWithIt) {
  std::mt19937 rng(7);
  std::set<std::uint32_t> radii_seen;
  for (int round = 0; round < 40; ++round) {
    const lexer::DFA d = random_dfa(rng);
    const tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(d, 1, {});
    for (std::uint32_t si = 0; si < std::size(kSlices); ++si) {
      const VocabPartitionDfa s = slice(kSlices[si]);
      const auto all = terminal_dfa_partition_all_transparency_and_repeat_radii(d, 0, s, 3);
      const auto transparent = terminal_dfa_partition_all_transparent_states(d, 0, s);
      ASSERT_TRUE(all && transparent);
      EXPECT_EQ(all->transparent, transparent->transparent);
      EXPECT_EQ(all->product_pairs, s.state_count() * d.num_states());
      DynamicMaskVocab v;
      for (std::uint32_t g = 0; g < d.num_states(); ++g) {
        const std::uint32_t want = radius_of(brute_best(d, g, s, 8), 3);
        const auto raw = raw_terminal_slice_repeat_radius(v, tok, 0, g, si, s, 3, 65536);
        ASSERT_TRUE(raw);
        if (alive(d, g)) {
          radii_seen.insert(want);
          EXPECT_EQ(*raw, want) << kSlices[si] << " state " << g << " round " << round;
          EXPECT_EQ(all->radii[g], want) << kSlices[si] << " state " << g << " round " << round;
        } else {
          EXPECT_EQ(all->radii[g], 0u);
          EXPECT_FALSE(all->transparent[g]);
        }
        EXPECT_EQ(all->transparent[g], forward_transparent(d, g, s, kAlphabet)) << kSlices[si] << " state " << g;
      }
    }
  }
  EXPECT_EQ(radii_seen, (std::set<std::uint32_t>{0, 1, 2, 3}));  // the cases reach every radius
}

// The projected proofs over a quotient of the lexer against the raw forms
// over the lexer itself (a second path that must agree): containment with
// the all-states transparency, the projected radius with the raw radius,
// and the all-states quotient radii with the single-state ones. Quotients
// from the live sub-automaton keep one state per lexer state; the merged
// ones come from the lexer minimized for the terminal alone.
TEST(SliceContainment, ProjectedProofsAgreeWithTheRawForms) {
  std::mt19937 rng(19);
  int contained = 0, checked = 0;
  for (int round = 0; round < 40; ++round) {
    const lexer::DFA d = random_dfa(rng);
    const tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(d, 1, {});
    std::vector<std::uint32_t> states(d.num_states());
    for (std::uint32_t g = 0; g < d.num_states(); ++g) states[g] = g;
    auto q = tokenizer::TerminalProjectedQuotient::from_source_terminal_subautomaton(tok, 0, states);
    if (!q) continue;
    ASSERT_EQ(q->validate_exact_projection(tok, 0), std::nullopt);
    DynamicMaskVocab v;
    v.set_projected_terminal_quotients({{0, *q}});
    for (std::uint32_t si = 0; si < std::size(kSlices); ++si) {
      const VocabPartitionDfa s = slice(kSlices[si]);
      const auto all = terminal_dfa_partition_all_transparency_and_repeat_radii(d, 0, s, 3);
      const std::vector<std::uint32_t> quotient_radii = terminal_partition_all_repeat_radii(*q, s, 3);
      for (std::uint32_t g = 0; g < d.num_states(); ++g) {
        const std::optional<bool> c = projected_terminal_slice_contained(v, 0, g, si, s);
        const std::optional<std::uint32_t> r = projected_terminal_slice_repeat_radius(v, 0, g, si, s, 3, 1u << 20);
        if (!alive(d, g)) {
          EXPECT_FALSE(c);  // not covered
          continue;
        }
        ++checked;
        ASSERT_TRUE(c && r);
        contained += *c ? 1 : 0;
        EXPECT_EQ(*c, all->transparent[g]) << kSlices[si] << " state " << g << " round " << round;
        EXPECT_EQ(*r, *raw_terminal_slice_repeat_radius(v, tok, 0, g, si, s, 3, 1u << 20))
            << kSlices[si] << " state " << g << " round " << round;
        EXPECT_EQ(quotient_radii[*q->projected_state(g)], *r) << kSlices[si] << " state " << g;
        // Memoised: the same answers again.
        EXPECT_EQ(projected_terminal_slice_contained(v, 0, g, si, s), c);
        EXPECT_EQ(projected_terminal_slice_repeat_radius(v, 0, g, si, s, 3, 1), r);
      }
    }
  }
  EXPECT_GT(contained, 0);
  EXPECT_GT(checked, contained);
}

// A quotient that merges lexer states answers like the lexer: terminal 0
// of a two-terminal lexer whose states differ only on terminal 1.
TEST(SliceContainment, MergedQuotientStatesAnswerForEveryStateTheyCover) {
  // States 1 and 2 both read letters for terminal 0 forever; state 2 also
  // accepts terminal 1. The quotient maps both onto one state.
  lexer::DFA d(3);
  d.ensure_group_capacity(2);
  for (char c : kAlphabet) {
    d.add_transition(0, static_cast<std::uint8_t>(c), c == 'c' ? 2 : 1);
    d.add_transition(1, static_cast<std::uint8_t>(c), 1);
    d.add_transition(2, static_cast<std::uint8_t>(c), 1);
  }
  auto bits = [](std::initializer_list<std::uint64_t> on) {
    BitSet b(2);
    for (auto i : on) b.set(i);
    return b;
  };
  d.overwrite_state_metadata(0, bits({}), bits({0, 1}));
  d.overwrite_state_metadata(1, bits({0}), bits({0}));
  d.overwrite_state_metadata(2, bits({0, 1}), bits({0}));
  const tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(d, 2, {});
  lexer::DFA qd(2);
  qd.ensure_group_capacity(1);
  for (char c : kAlphabet) {
    qd.add_transition(0, static_cast<std::uint8_t>(c), 1);
    qd.add_transition(1, static_cast<std::uint8_t>(c), 1);
  }
  qd.overwrite_state_metadata(0, bits({}), bits({0}));
  qd.overwrite_state_metadata(1, bits({0}), bits({0}));
  tokenizer::TerminalProjectedQuotient q =
      tokenizer::TerminalProjectedQuotient::from_dense_mapping(std::move(qd), {0, 1, 1});
  ASSERT_EQ(q.validate_exact_projection(tok, 0), std::nullopt);
  DynamicMaskVocab v;
  v.set_projected_terminal_quotients({{0, q}});
  const VocabPartitionDfa letters = slice("[abc]+");
  for (std::uint32_t g = 0; g < 3; ++g) {
    EXPECT_EQ(projected_terminal_slice_contained(v, 0, g, 0, letters), true) << g;
    EXPECT_EQ(projected_terminal_slice_repeat_radius(v, 0, g, 0, letters, 5, 16384), 5u) << g;
    EXPECT_EQ(raw_terminal_slice_repeat_radius(v, tok, 0, g, 0, letters, 5, 16384), 5u) << g;
  }
  EXPECT_EQ(terminal_partition_all_repeat_radii(q, letters, 5), (std::vector<std::uint32_t>{5, 5}));
  EXPECT_EQ(terminal_partition_all_repeat_radii(q, letters, 0), (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(terminal_partition_all_repeat_radii(q, VocabPartitionDfa{}, 5), (std::vector<std::uint32_t>{0, 0}));
  // Installing quotients again empties the answers computed over the old.
  v.set_projected_terminal_quotients({});
  EXPECT_FALSE(projected_terminal_slice_contained(v, 0, 1, 0, letters));
  EXPECT_FALSE(projected_terminal_slice_repeat_radius(v, 0, 1, 0, letters, 5, 16384));
}

TEST(SliceContainment, WorkedExampleAndDegenerateInputs) {
  // One to three letters against "one or more letters": radius 3.
  std::vector<std::tuple<std::uint32_t, char, std::uint32_t>> edges;
  for (char c : kAlphabet) {
    edges.emplace_back(0, c, 1);
    edges.emplace_back(1, c, 2);
    edges.emplace_back(2, c, 3);
  }
  const lexer::DFA d = lexer_dfa(4, edges, {1, 2, 3});
  const tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(d, 1, {});
  const VocabPartitionDfa letters = slice("[abc]+");
  DynamicMaskVocab v;
  EXPECT_EQ(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 1, letters, 16, 65536), 3u);
  EXPECT_EQ(terminal_dfa_partition_all_transparency_and_repeat_radii(d, 0, letters, 16)->radii[0], 3u);
  EXPECT_FALSE(terminal_dfa_partition_all_transparent_states(d, 0, letters)->transparent[0]);

  // Declines: bound 0, a state past the lexer, a slice whose start accepts
  // or that has no states.
  EXPECT_FALSE(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 1, letters, 0, 65536));
  EXPECT_FALSE(raw_terminal_slice_repeat_radius(v, tok, 0, 9, 1, letters, 4, 65536));
  EXPECT_FALSE(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 2, slice("[abc]*"), 4, 65536));
  EXPECT_FALSE(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 2, VocabPartitionDfa{}, 4, 65536));
  const auto empty_slice = terminal_dfa_partition_all_transparency_and_repeat_radii(d, 0, VocabPartitionDfa{}, 4);
  EXPECT_EQ(empty_slice->radii, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(empty_slice->transparent, (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(terminal_dfa_partition_all_transparent_states(lexer::DFA(0), 0, letters)->transparent.empty());

  // A cut search stores 0; the memo answers the same key without searching.
  const std::size_t before = v.slice_proof_memos->raw_radius_entries();
  EXPECT_EQ(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 5, letters, 16, 1), 0u);
  EXPECT_EQ(v.slice_proof_memos->raw_radius_entries(), before + 1);
  EXPECT_EQ(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 5, letters, 16, 1), 0u);
  EXPECT_EQ(raw_terminal_slice_repeat_radius(v, tok, 0, 0, 5, letters, 16, 65536), 3u);  // budget is in the key

  // A break on the first byte into an accepting slice state: radius 0.
  const lexer::DFA only_a = lexer_dfa(2, {{0, 'a', 1}}, {1});
  const tokenizer::Tokenizer tok_a = tokenizer::Tokenizer::from_parts(only_a, 1, {});
  EXPECT_EQ(raw_terminal_slice_repeat_radius(v, tok_a, 0, 0, 1, letters, 8, 65536), 0u);
  // Projected proofs answer none until quotients are prepared.
  EXPECT_FALSE(projected_terminal_slice_contained(v, 0, 0, 1, letters));
  EXPECT_FALSE(projected_terminal_slice_repeat_radius(v, 0, 0, 1, letters, 4, 16384));
}

TEST(SliceContainment, EpsilonDfaDeclines) {
  lexer::DFA d = lexer_dfa(2, {{0, 'a', 1}}, {1});
  d.states_mut()[0].epsilon_targets.push_back(1);
  EXPECT_FALSE(terminal_dfa_partition_all_transparent_states(d, 0, slice("a")));
  EXPECT_FALSE(terminal_dfa_partition_all_transparency_and_repeat_radii(d, 0, slice("a"), 3));
}

}  // namespace
}  // namespace kestrum::mask_vocab
