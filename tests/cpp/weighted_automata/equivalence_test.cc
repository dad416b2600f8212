// find_difference against brute-force word evaluation.
#include "weighted_automata/equivalence.h"

#include <gtest/gtest.h>

#include "wa_test_support.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;

// The first (shortest, then discovery order) differing word by brute force
// is not unique to compute independently; instead check the properties:
// no word iff no word up to the bound differs; a returned word differs and
// no shorter word does.
void check_against_brute_force(const DWA& a, const DWA& b, int32_t labels, size_t bound) {
  auto r = find_difference(a, b);
  ASSERT_TRUE(r.ok());
  size_t shortest = SIZE_MAX;
  test::for_each_word(labels, bound, [&](std::span<const int32_t> w) {
    if (!(test::reference_eval(a, w) == test::reference_eval(b, w))) shortest = std::min(shortest, w.size());
  });
  if (shortest == SIZE_MAX) {
    EXPECT_FALSE(*r) << test::pairs_of(Weight::empty()).pairs.size();
    return;
  }
  ASSERT_TRUE(*r) << "brute force found a difference of length " << shortest;
  EXPECT_EQ((*r)->size(), shortest);
  EXPECT_FALSE(test::reference_eval(a, **r) == test::reference_eval(b, **r));
  // Symmetric in its arguments.
  auto s = find_difference(b, a);
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ((*s)->size(), shortest);
}

TEST(FindDifferenceTest, AgreesWithBruteForceOnRandomAutomata) {
  test::Rng rng(101);
  for (int round = 0; round < 300; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 4);
    const uint32_t n = 1 + uint32_t(rng() % 6);
    DWA a = test::random_acyclic_dwa(rng, n, 3, pal);
    DWA b;
    switch (round % 4) {
      case 0:  // unrelated
        b = test::random_acyclic_dwa(rng, 1 + uint32_t(rng() % 6), 3, pal);
        break;
      case 1: {  // one edge weight changed
        b = a;
        const uint32_t s = uint32_t(rng() % n);
        const int32_t l = int32_t(rng() % 3);
        if (const DwaEdge* e = b.states[s].transitions.find(l)) {
          b.add_transition(s, l, e->target, pal.pick(rng));
        } else {
          b.set_final_weight(s, pal.pick(rng));
        }
        break;
      }
      case 2: {  // same language, different shape: a copy of every state
        b = a;
        const uint32_t off = uint32_t(b.states.size());
        for (uint32_t s = 0; s < off; ++s) b.add_state();
        for (uint32_t s = 0; s < off; ++s) {
          b.states[off + s].final_weight = a.states[s].final_weight;
          a.states[s].transitions.for_each_entry([&](int32_t l, uint32_t t, const Weight& w) {
            b.add_transition(off + s, l, off + t, w);
          });
        }
        b.start_state = off + a.start_state;
        break;
      }
      case 3:  // shared rows, same language
        b = share_exact_transition_rows_owned(a);
        break;
    }
    // The longest path of an acyclic automaton is shorter than its state
    // count; the doubled copy of case 2 has the depth of the original.
    check_against_brute_force(a, b, 3, round % 4 == 2 ? n : std::max(a.states.size(), b.states.size()));
    if (round % 4 >= 2) {
      auto r = find_difference(a, b);
      EXPECT_FALSE(*r);
    }
  }
}

TEST(FindDifferenceTest, EdgeCases) {
  const Weight w = weight_of({{0, {1}}});
  // Different start finals: the empty word.
  DWA a, b;
  a.set_final_weight(0, w);
  auto r = find_difference(a, b);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_TRUE((*r)->empty());
  // An edge into a state that accepts nothing, or with an empty weight,
  // makes no difference.
  DWA c, d;
  c.add_state();
  c.add_transition(0, 5, 1, w);
  d.add_state();
  d.add_transition(0, 5, 1, Weight::empty());
  d.set_final_weight(1, w);
  EXPECT_FALSE(*find_difference(c, DWA()));
  EXPECT_FALSE(*find_difference(d, DWA()));
  // Two differing words of one length: the smaller label first (-1 before 0).
  DWA e, f;
  e.add_state();
  e.add_transition(0, -1, 1, w);
  e.add_transition(0, 0, 1, w);
  e.set_final_weight(1, w);
  f.add_state();
  auto g = find_difference(e, f);
  ASSERT_TRUE(g.ok() && *g);
  EXPECT_EQ(**g, std::vector<int32_t>{-1});
  // Cycles are refused whichever side has them.
  DWA cyclic;
  cyclic.add_transition(0, 1, 0, w);
  EXPECT_EQ(find_difference(cyclic, DWA()).error().message(),
            "exact weighted DWA equivalence currently supports only acyclic inputs");
  EXPECT_FALSE(find_difference(DWA(), cyclic).ok());
  // No states on either side.
  EXPECT_FALSE(*find_difference(DWA::with_no_states(), DWA::with_no_states()));
  EXPECT_EQ(word_list_text({4, -1}), "[4, -1]");
}

}  // namespace
}  // namespace kestrum::weighted_automata
