// Subset tables against the lexer's own set stepping: along random byte
// strings from the roots, the table state reached is the set `step_all`
// reaches (a subset state's members, or the one physical state), with the
// terminal metadata of that set; plus the construction's edge cases.
#include "subset_table/subset_table.h"

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::subset_table {
namespace {

constexpr std::uint32_t kTerminals = 6;

BitSet bits(const std::vector<std::uint32_t>& ids) {
  BitSet b(kTerminals);
  for (std::uint32_t i : ids) b.set(i);
  return b;
}

// A lexer whose start state 0 dispatches by epsilon edges to `roots`;
// `edges` (from, byte, to) and per state (finalizers, futures).
struct Shape {
  std::uint32_t states = 0;
  std::vector<std::uint32_t> roots;
  std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>> edges;
  std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> meta;  // per state
};

tokenizer::Tokenizer build(const Shape& shape) {
  lexer::DFA dfa(shape.states);
  dfa.ensure_group_capacity(kTerminals);
  for (const auto& [f, b, t] : shape.edges) dfa.add_transition(f, b, t);
  for (std::uint32_t r : shape.roots) dfa.add_epsilon_transition(0, r);
  for (std::uint32_t s = 0; s < shape.states; ++s) {
    const bool given = s < shape.meta.size();
    dfa.overwrite_state_metadata(s, bits(given ? shape.meta[s].first : std::vector<std::uint32_t>{}),
                                 bits(given ? shape.meta[s].second : std::vector<std::uint32_t>{}));
  }
  return tokenizer::Tokenizer::from_parts(std::move(dfa), kTerminals, nullptr);
}

// Random disjoint components below the roots over the bytes 'a' to 'd'
// (every state reached by bytes is epsilon-free, as a dispatch requires),
// with random matched and future terminals.
Shape random_shape(std::mt19937& rng) {
  Shape s;
  const std::uint32_t components = 2 + rng() % 4;
  s.states = 1;
  for (std::uint32_t k = 0; k < components; ++k) {
    const std::uint32_t size = 1 + rng() % 5, first = s.states;
    s.roots.push_back(first);
    s.states += size;
    for (std::uint32_t st = first; st < first + size; ++st)
      for (std::uint8_t b = 'a'; b <= 'd'; ++b)
        if (rng() % 3 != 0) s.edges.emplace_back(st, b, first + rng() % size);
  }
  s.meta.resize(s.states);
  for (std::uint32_t st = 1; st < s.states; ++st) {
    for (std::uint32_t t = 0; t < kTerminals; ++t) {
      if (rng() % 5 == 0) s.meta[st].first.push_back(t);
      if (rng() % 3 == 0) s.meta[st].second.push_back(t);
    }
  }
  return s;
}

std::vector<std::uint32_t> members_of(const DynamicDenseSubset16& t, std::uint32_t s) {
  if (!t.is_subset(s)) return {s};
  const MemberList& m = t.subsets[s - t.base_state_count];
  return {m.begin(), m.end()};
}

TEST(SubsetTable, EveryStepEqualsTheLexersSetStep) {
  std::mt19937 rng(7);
  int compared = 0, subset_steps = 0;
  for (int round = 0; round < 60; ++round) {
    const Shape shape = random_shape(rng);
    const tokenizer::Tokenizer tok = build(shape);
    const std::optional<DispatchFlat16> flat = build_dispatch_flat16(tok);
    ASSERT_TRUE(flat) << "round " << round;
    const std::size_t limit = 1 + rng() % 8;
    const std::optional<DynamicDenseSubset16> t = build_subset_table(tok, flat->transitions, shape.roots, limit);
    ASSERT_TRUE(t) << "round " << round;
    ASSERT_EQ(members_of(*t, t->root_state), shape.roots);
    // Metadata of every subset state: the union over its members.
    for (std::size_t i = 0; i < t->subsets.size(); ++i) {
      BitSet m(kTerminals), f(kTerminals);
      for (std::uint32_t s : t->subsets[i]) {
        m.union_with(tok.matched_terminal_bitset(s));
        f.union_with(tok.possible_future_terminals(s));
      }
      ASSERT_EQ(t->matched[i], m);
      ASSERT_EQ(t->futures[i], f);
      const std::uint64_t n = m.count_ones();
      const std::uint32_t code =
          n == 0 ? kNoFinalizer : n > 1 ? kManyFinalizers : static_cast<std::uint32_t>(*m.iter_ones().begin());
      ASSERT_EQ(t->finalizer_code[i], code);
      ASSERT_EQ(t->single_finalizer_continues[i] != 0, n == 1 && f.contains(code));
    }
    for (int walk = 0; walk < 40; ++walk) {
      lexer::StateList set(shape.roots.begin(), shape.roots.end());
      std::uint32_t at = t->root_state;
      for (std::size_t depth = 0; depth < limit; ++depth) {
        const auto b = static_cast<std::uint8_t>('a' + rng() % 5);  // 'e' is never a transition
        lexer::StateList next = tok.step_all(set, b);
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        std::uint32_t cell;
        if (t->is_subset(at)) {
          cell = t->rows[at - t->base_state_count][b];
          ++subset_steps;
        } else {
          const std::uint16_t e = flat->transitions[std::size_t{at} * 256 + b];
          cell = e == 0xFFFF ? kDeadCell : (e & 0x7FFFu) | (e & 0x8000u ? kAcceptingBit : 0u);
        }
        ++compared;
        if (next.empty()) {
          ASSERT_EQ(cell, kDeadCell) << "round " << round;
          break;
        }
        ASSERT_NE(cell, kDeadCell) << "round " << round;
        const std::uint32_t target = cell & ~kAcceptingBit;
        ASSERT_EQ(members_of(*t, target), std::vector<std::uint32_t>(next.begin(), next.end())) << "round " << round;
        bool accepting = false;
        for (std::uint32_t s : next) accepting = accepting || !tok.matched_terminal_bitset(s).is_zero();
        ASSERT_EQ((cell & kAcceptingBit) != 0, accepting);
        set = next;
        at = target;
      }
    }
  }
  EXPECT_GT(subset_steps, 500);
  EXPECT_GT(compared, subset_steps);
}

// 0 => 1, 2, 3. 1 -a-> 4 (t4); 2 -a-> 4; 3 -a-> 5 (t4, t5); 1 -b-> 6; 2 -b-> 7
// (nothing); 6 -b-> 6 and 7 -b-> 7; 3 -c-> 2.
Shape small_shape() {
  Shape s;
  s.states = 8;
  s.roots = {1, 2, 3};
  s.edges = {{1, 'a', 4}, {2, 'a', 4}, {3, 'a', 5}, {1, 'b', 6}, {2, 'b', 7}, {6, 'b', 6}, {7, 'b', 7}, {3, 'c', 2}};
  s.meta.resize(8);
  s.meta[4] = {{4}, {4}};
  s.meta[5] = {{4, 5}, {}};
  s.meta[6] = {{}, {3}};
  return s;
}

TEST(SubsetTable, ConstructionEdgeCases) {
  const tokenizer::Tokenizer tok = build(small_shape());
  const DispatchFlat16 flat = *build_dispatch_flat16(tok);
  const std::uint32_t base = tok.num_states();
  auto table = [&](std::vector<std::uint32_t> roots, std::size_t limit = 16) {
    return build_subset_table(tok, flat.transitions, roots, limit);
  };

  for (const std::vector<std::uint32_t>& roots : {std::vector<std::uint32_t>{5}, std::vector<std::uint32_t>{5, 5}}) {
    const auto t = table(roots);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->root_state, 5u);
    EXPECT_TRUE(t->subsets.empty());
    EXPECT_EQ(t->state_count(), base);
  }
  EXPECT_FALSE(table({}));
  EXPECT_FALSE(table({3, base})) << "a member outside the lexer";

  const auto a = table({3, 1, 2}), b = table({1, 2, 3, 1});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->root_state, base);
  EXPECT_EQ(members_of(*a, base), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(a->subsets, b->subsets);
  EXPECT_EQ(a->rows, b->rows);

  // 'a' reaches {4, 5}: both match t4, one also t5.
  const std::uint32_t on_a = a->rows[0]['a'];
  ASSERT_NE(on_a & kAcceptingBit, 0u);
  const std::uint32_t s45 = on_a & ~kAcceptingBit;
  EXPECT_EQ(members_of(*a, s45), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(a->finalizer_code[s45 - base], kManyFinalizers);
  // 'b' reaches {6, 7}: nothing matched, no continuation.
  const std::uint32_t s67 = a->rows[0]['b'];
  EXPECT_EQ(s67 & kAcceptingBit, 0u);
  EXPECT_EQ(a->finalizer_code[s67 - base], kNoFinalizer);
  EXPECT_FALSE(a->single_finalizer_continues[s67 - base]);
  // 'c' only from 3: the physical state 2, no accepting bit; 'd' is dead.
  EXPECT_EQ(a->rows[0]['c'], 2u);
  EXPECT_EQ(a->rows[0]['d'], kDeadCell);
  // {6, 7} steps to itself on 'b' (the same id at another depth).
  EXPECT_EQ(a->rows[s67 - base]['b'], s67);

  // Depth 0: the root exists with its metadata, its row stays dead.
  const auto zero = table({1, 2, 3}, 0);
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->subsets.size(), 1u);
  EXPECT_TRUE(std::all_of(zero->rows[0].begin(), zero->rows[0].end(), [](std::uint32_t c) { return c == kDeadCell; }));

  // The root list's state is never reused for the same states reached by
  // bytes: 1 and 2 loop on 'x' back to the roots {1, 2}.
  Shape loop;
  loop.states = 3;
  loop.roots = {1, 2};
  loop.edges = {{1, 'x', 1}, {2, 'x', 2}};
  const tokenizer::Tokenizer ltok = build(loop);
  const auto lt = build_subset_table(ltok, build_dispatch_flat16(ltok)->transitions, loop.roots, 4);
  ASSERT_TRUE(lt);
  const std::uint32_t again = lt->rows[0]['x'];
  EXPECT_NE(again, lt->root_state);
  EXPECT_EQ(members_of(*lt, again), loop.roots);
  EXPECT_EQ(lt->find_subset(std::vector<std::uint32_t>{1, 2}), lt->root_state) << "the root comes first";
}

// Cycles of prime lengths under one byte: their joint positions repeat
// only after 2 * 3 * 5 * 7 * 11 * 13 = 30,030 bytes, far more subset states
// than a table may hold; a shallow limit still builds (rows stop there) as
// long as the states created stay within the cap.
TEST(SubsetTable, TooManySubsetStatesYieldsNoTable) {
  Shape s;
  s.states = 1;
  for (std::uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u}) {
    const std::uint32_t first = s.states;
    s.roots.push_back(first);
    for (std::uint32_t k = 0; k < p; ++k) s.edges.emplace_back(first + k, 'a', first + (k + 1) % p);
    s.states += p;
  }
  const tokenizer::Tokenizer tok = build(s);
  const DispatchFlat16 flat = *build_dispatch_flat16(tok);
  EXPECT_FALSE(build_subset_table(tok, flat.transitions, s.roots, 100000));
  const auto shallow = build_subset_table(tok, flat.transitions, s.roots, 50);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->subsets.size(), 51u);
}

TEST(SubsetTable, DispatchFlatTableFollowsTheLexer) {
  const tokenizer::Tokenizer tok = build(small_shape());
  const DispatchFlat16 flat = *build_dispatch_flat16(tok);
  for (std::uint32_t s = 0; s < tok.num_states(); ++s)
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint32_t want = tok.get_transition(s, static_cast<std::uint8_t>(b));
      const std::uint16_t e = flat.transitions[s * 256 + b];
      if (want == 0xFFFFFFFFu) {
        ASSERT_EQ(e, 0xFFFF);
      } else {
        ASSERT_EQ(e & 0x7FFFu, want);
        ASSERT_EQ((e & 0x8000u) != 0, !tok.matched_terminal_bitset(want).is_zero());
      }
    }
  EXPECT_EQ(flat.finalizer_code[4], 4u);
  EXPECT_EQ(flat.single_finalizer_continues[4], 1);
  EXPECT_EQ(flat.finalizer_code[5], kManyFinalizers);
  // A lexer without a dispatching start state has no such table.
  Shape plain = small_shape();
  plain.roots = {1};
  EXPECT_FALSE(build_dispatch_flat16(build(plain)));
}

}  // namespace
}  // namespace kestrum::subset_table
