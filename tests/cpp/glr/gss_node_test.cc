#include "glr/gss_node.h"

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using gss_test::bottom;
using gss_test::lower_children;
using gss_test::pairs_of;
using gss_test::run;
using gss_test::Stack;
using gss_test::stacks_of;
using gss_test::upper_children;

using Stacks = std::vector<Stack>;
using Acc = int;  // a stand-in accumulator: copyable, comparable
using U = Upper<Acc>;
using Gss = LeveledGSS<std::uint32_t, Acc>;

std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

// --- Canonical form of the Lower constructors -----------------------------------

TEST(GssLowerConstructors, CanonicalForms) {
  struct Case {
    const char* name;
    std::function<Lower()> build;
    bool segment;
    std::uint32_t depth;
    std::size_t chain_len;  // segments only
    Stacks stacks;
  };
  // R holds stacks [8] and [9]; a General that no one-state rule can fold.
  auto r = [] { return new_lower(lower_children({{8, bottom()}, {9, bottom()}}), false); };
  const Case cases[] = {
      {"no children, bottom: the bottom node", [] { return new_lower(LowerChildren(), true); }, false, 0, 0,
       {{}}},
      {"no children, no bottom: holds nothing", [] { return new_lower(LowerChildren(), false); }, false, 0, 0,
       {}},
      {"one state over a General: a one-state Segment",
       [&] { return new_lower(lower_children({{5, r()}}), false); }, true, 2, 1, {{8, 5}, {9, 5}}},
      {"one state over a General with bottom: stays General",
       [&] { return new_lower(lower_children({{5, r()}}), true); }, false, 2, 0, {{}, {8, 5}, {9, 5}}},
      {"one state over a Segment [a, b]: one fused run [a, b, s]",
       [&] { return new_lower(lower_children({{5, run({1, 2}, r())}}), false); }, true, 4, 3,
       {{8, 1, 2, 5}, {9, 1, 2, 5}}},
      {"precanonicalized folds the same way",
       [&] { return new_lower_precanonicalized(lower_children({{5, run({1, 2}, r())}}), false); }, true, 4, 3,
       {{8, 1, 2, 5}, {9, 1, 2, 5}}},
      {"two states: General", [&] { return new_lower(lower_children({{5, r()}, {6, bottom()}}), false); }, false,
       2, 0, {{6}, {8, 5}, {9, 5}}},
      {"new_segment over a General", [&] { return run({3, 4}, r()); }, true, 3, 2, {{8, 3, 4}, {9, 3, 4}}},
      {"new_segment over a Segment fuses the runs", [&] { return run({6}, run({3, 4}, r())); }, true, 4, 3,
       {{8, 3, 4, 6}, {9, 3, 4, 6}}},
      {"new_segment with no states gives rest", [&] { return run({}, r()); }, false, 1, 0, {{8}, {9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lower n = c.build();
    ASSERT_EQ(n.is_segment(), c.segment);
    EXPECT_EQ(n.depth(), c.depth);
    if (const Segment* s = n.as_segment()) {
      EXPECT_EQ(s->chain_len, c.chain_len);
      EXPECT_TRUE(s->next.is_general()) << "a Segment never lies on a Segment";
    } else {
      EXPECT_EQ(n.as_general()->bottom, c.stacks.size() > 0 && c.stacks.front().empty());
    }
    EXPECT_EQ(stacks_of(n), c.stacks);
  }
}

TEST(GssLowerConstructors, SharingPassFilesTheFirstEqualChildUnderEveryState) {
  Lower x = run({1, 2});
  Lower y = run({1, 2});  // equal to x, a separate node
  Lower z = run({1, 3});  // same depth, not equal
  ASSERT_FALSE(x.same_node(y));
  Lower n = new_lower(lower_children({{10, x}, {11, z}, {12, y}}), false);
  const General& g = *n.as_general();
  EXPECT_TRUE(g.children.find(10)->find(2)->same_node(x));
  EXPECT_TRUE(g.children.find(11)->find(2)->same_node(z));
  EXPECT_TRUE(g.children.find(12)->find(2)->same_node(x)) << "y replaced by x, met first";

  // The same in a Large children map, and a precanonicalized map is left as is.
  std::vector<std::pair<std::uint32_t, Lower>> many;
  for (std::uint32_t s = 0; s < 8; ++s) many.emplace_back(s, run({1, 2}));
  Lower big = new_lower(lower_children(many), false);
  ASSERT_TRUE(big.as_general()->children.is_large());
  const Lower* first = nullptr;
  for_each_child(big.as_general()->children, [&](std::uint32_t, std::uint32_t, const Lower& c) {
    if (first == nullptr) first = &c;
    EXPECT_TRUE(c.same_node(*first));
  });
  Lower raw = new_lower_precanonicalized(lower_children({{10, x}, {12, y}}), false);
  EXPECT_TRUE(raw.as_general()->children.find(12)->find(2)->same_node(y));
}

TEST(GssLowerConstructors, FindEqualLowerChild) {
  Lower x = run({1, 2});
  LowerChildren m = lower_children({{4, run({7})}, {5, x}});
  EXPECT_TRUE(find_equal_lower_child(m, 2, run({1, 2}))->same_node(x));
  EXPECT_FALSE(find_equal_lower_child(m, 1, run({1, 2}))) << "looked up at the given depth only";
  EXPECT_FALSE(find_equal_lower_child(m, 2, run({2, 1})));
}

// Fusing onto a rest that somebody else holds must copy; onto a rest held
// nowhere else it may extend the run in place. Either way the held nodes keep
// their stacks.
TEST(GssLowerConstructors, FusingNeverChangesAHeldRest) {
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    SCOPED_TRACE(v == Variant::Shared ? "Shared" : "Plain");
    Lower base = new_segment(DynStackVec::from_vec_of(v, {1, 2, 3}), bottom());
    Lower popped = base.segment_rest_arc();  // [1, 2]; shares the array when Shared
    Lower up = new_segment(DynStackVec::unit_of(v, 4), base);
    EXPECT_EQ(stacks_of(up), (Stacks{{1, 2, 3, 4}}));
    EXPECT_EQ(stacks_of(base), (Stacks{{1, 2, 3}}));

    Lower sole = new_segment(DynStackVec::unit_of(v, 9), std::move(base));  // base held nowhere else now
    EXPECT_EQ(stacks_of(sole), (Stacks{{1, 2, 3, 9}}));
    EXPECT_EQ(stacks_of(up), (Stacks{{1, 2, 3, 4}}));
    EXPECT_EQ(stacks_of(popped), (Stacks{{1, 2}}));

    Lower side = new_segment(DynStackVec::unit_of(v, 7), std::move(popped));
    EXPECT_EQ(stacks_of(side), (Stacks{{1, 2, 7}}));
    EXPECT_EQ(stacks_of(sole), (Stacks{{1, 2, 3, 9}}));
    EXPECT_EQ(stacks_of(up), (Stacks{{1, 2, 3, 4}}));
    EXPECT_EQ(side.depth(), 3u);
    EXPECT_EQ(side.as_segment()->chain_len, 3u);
  }
}

TEST(GssLowerConstructors, FusingRunsOfMixedVariantsFails) {
  Lower shared = new_segment(DynStackVec::from_vec_of(Variant::Shared, {1}), bottom());
  EXPECT_EQ(invariant_message([&] { new_segment(DynStackVec::unit_of(Variant::Plain, 2), shared); }),
            "DynStackVec: variant mismatch in try_append");
}

// --- Accessors -----------------------------------------------------------------

TEST(GssLowerAccessors, SegmentRestArcIsNextOrOneCachedShorterRun) {
  Lower r = new_lower(lower_children({{8, bottom()}, {9, bottom()}}), false);
  Lower one = run({5}, r);
  EXPECT_TRUE(one.segment_rest_arc().same_node(r));
  EXPECT_EQ(one.segment_top_value(), 5u);
  EXPECT_TRUE(one.segment_next().same_node(r));

  Lower three = run({1, 2, 3}, r);
  EXPECT_EQ(three.as_segment()->popped_cache(), nullptr);
  Lower p = three.segment_rest_arc();
  EXPECT_TRUE(p.same_node(three.segment_rest_arc())) << "the second request returns the same node";
  ASSERT_TRUE(p.is_segment());
  EXPECT_EQ(p.as_segment()->states.to_vec(), (Stack{1, 2}));
  EXPECT_TRUE(p.segment_next().same_node(r));
  EXPECT_EQ(p.depth(), three.depth() - 1);
  EXPECT_EQ(p.as_segment()->chain_len, 2u);

  // children: {top -> {depth - 1 -> the popped node}}.
  LowerChildren c = three.children();
  ASSERT_EQ(c.size(), 1u);
  ASSERT_TRUE(c.contains(3));
  ASSERT_EQ(c.find(3)->size(), 1u);
  EXPECT_TRUE(c.find(3)->find(three.depth() - 1)->same_node(p));
  EXPECT_TRUE(three.children_contains_key(3));
  EXPECT_FALSE(three.children_contains_key(2));
}

TEST(GssLowerAccessors, SegmentAccessorsOnAGeneralFail) {
  Lower g = bottom();
  EXPECT_EQ(invariant_message([&] { g.segment_top_value(); }), "segment_top_value called on General");
  EXPECT_EQ(invariant_message([&] { g.segment_next(); }), "segment_next called on General");
  EXPECT_EQ(invariant_message([&] { g.segment_rest_arc(); }), "segment_rest_arc called on General");
}

TEST(GssLowerAccessors, ConcurrentFirstRequestsShareOnePoppedNode) {
  for (int round = 0; round < 20; ++round) {
    Lower seg = run({1, 2, 3, 4});
    std::vector<Lower> got(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        got[i] = seg.segment_rest_arc();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const Lower& g : got) EXPECT_TRUE(g.same_node(got[0]));
    EXPECT_EQ(stacks_of(got[0]), (Stacks{{1, 2, 3}}));
  }
}

TEST(GssLowerAccessors, GeneralChildrenIntoPartsAndKeys) {
  Lower n = new_lower(lower_children({{5, run({1})}, {6, bottom()}}), true);
  LowerChildren c = n.children();
  EXPECT_TRUE(c == n.as_general()->children);
  EXPECT_TRUE(n.children_contains_key(6));
  EXPECT_FALSE(n.children_contains_key(1));

  // A shared General is copied out; the node keeps its children.
  Lower held = n;
  LowerParts parts = Lower::into_parts(n);
  EXPECT_TRUE(parts.bottom);
  EXPECT_EQ(parts.depth, 2u);
  EXPECT_TRUE(parts.children == held.as_general()->children);
  EXPECT_EQ(stacks_of(held), (Stacks{{}, {1, 5}, {6}}));

  // A Segment gives its one-key form, bottom clear.
  Lower seg = run({1, 2, 3});
  LowerParts sp = Lower::into_parts(seg);
  EXPECT_FALSE(sp.bottom);
  EXPECT_EQ(sp.depth, 3u);
  ASSERT_EQ(sp.children.size(), 1u);
  EXPECT_EQ(stacks_of(*sp.children.find(3)->find(2)), (Stacks{{1, 2}}));
  EXPECT_EQ(stacks_of(new_lower(std::move(sp.children), sp.bottom)), (Stacks{{1, 2, 3}}));
}

TEST(GssLowerAccessors, DeterministicTopStep) {
  Lower r = new_lower(lower_children({{8, bottom()}, {9, bottom()}}), false);
  EXPECT_FALSE(nonempty_deterministic_top_step(bottom()));
  EXPECT_FALSE(nonempty_deterministic_top_step(r)) << "two top states";
  auto step = nonempty_deterministic_top_step(run({5}, r));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->first, 5u);
  EXPECT_TRUE(step->second.same_node(r));
  EXPECT_FALSE(nonempty_deterministic_top_step(new_lower(lower_children({{5, r}}), true)))
      << "holds the empty stack";
}

TEST(GssLowerAccessors, SharedDeterministicPrefix) {
  Lower r = new_lower(lower_children({{8, bottom()}, {9, bottom()}}), false);
  auto p = shared_nonempty_deterministic_prefix(run({1, 2, 3}, r), run({9, 2, 3}, r));
  EXPECT_EQ(std::vector<std::uint32_t>(p.prefix.begin(), p.prefix.end()), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(stacks_of(p.a), (Stacks{{8, 1}, {9, 1}}));
  EXPECT_EQ(stacks_of(p.b), (Stacks{{8, 9}, {9, 9}}));

  auto same = shared_nonempty_deterministic_prefix(run({1, 2}, r), run({1, 2}, r));
  EXPECT_EQ(same.prefix.size(), 2u);
  EXPECT_TRUE(same.a.same_node(r));
  EXPECT_TRUE(same.b.same_node(r));
  EXPECT_TRUE(shared_nonempty_deterministic_prefix(r, run({1}, r)).prefix.empty());
}

TEST(GssLowerAccessors, SegmentDropTop) {
  Lower r = new_lower(lower_children({{8, bottom()}, {9, bottom()}}), false);
  Lower seg = run({1, 2, 3, 4}, r);
  EXPECT_TRUE(seg.segment_drop_top(0).same_node(seg));
  EXPECT_TRUE(seg.segment_drop_top(1).same_node(seg.segment_rest_arc()));
  EXPECT_TRUE(seg.segment_drop_top(4).same_node(r));
  Lower two = seg.segment_drop_top(2);
  EXPECT_EQ(stacks_of(two), (Stacks{{8, 1, 2}, {9, 1, 2}}));
  EXPECT_EQ(two.depth(), seg.depth() - 2);
  EXPECT_EQ(two.as_segment()->chain_len, 2u);
  EXPECT_THROW(seg.segment_drop_top(5), InternalInvariantViolation);
}

// The bulk walk over two runs must agree with stepping one state at a time.
TEST(GssLowerAccessors, SharedPrefixAgreesWithStepping) {
  std::mt19937 rng(5);
  Lower r1 = new_lower(lower_children({{8, bottom()}, {9, bottom()}}), false);
  Lower r2 = run({6}, new_lower(lower_children({{8, bottom()}, {7, bottom()}}), false));
  for (int round = 0; round < 300; ++round) {
    auto random_run = [&] {
      Stack s(rng() % 6);
      for (auto& x : s) x = rng() % 2;
      return s;
    };
    Lower a = run(random_run(), rng() % 2 ? r1 : r2);
    Lower b = run(random_run(), rng() % 2 ? r1 : r2);
    std::vector<std::uint32_t> want;
    Lower sa = a, sb = b;
    while (true) {
      auto x = nonempty_deterministic_top_step(sa);
      auto y = nonempty_deterministic_top_step(sb);
      if (!x || !y || x->first != y->first) break;
      want.push_back(x->first);
      sa = x->second;
      sb = y->second;
    }
    auto got = shared_nonempty_deterministic_prefix(a, b);
    ASSERT_EQ(std::vector<std::uint32_t>(got.prefix.begin(), got.prefix.end()), want);
    ASSERT_TRUE(got.a == sa);
    ASSERT_TRUE(got.b == sb);
  }
}

TEST(GssUpperAccessors, KeysAndSingleKeys) {
  Lower two = new_lower(lower_children({{7, bottom()}, {3, bottom()}}), false);
  Lower one_with_bottom = new_lower(lower_children({{7, bottom()}}), true);
  struct Case {
    const char* name;
    U node;
    std::vector<std::uint32_t> keys;
    std::optional<std::uint32_t> single;
    std::optional<std::uint32_t> single_without_empty;
  };
  const Case cases[] = {
      {"Interface over a Segment [4, 9]", new_interface<Acc>(run({4, 9}), 1), {9}, 9, 9},
      {"Interface over a General", new_interface<Acc>(two, 1), {7, 3}, std::nullopt, std::nullopt},
      {"Interface over a General with bottom", new_interface<Acc>(one_with_bottom, 1), {7}, 7, std::nullopt},
      {"Interface over the bottom node", new_interface<Acc>(bottom(), 1), {}, std::nullopt, std::nullopt},
      {"branch with one state and an empty stack",
       new_branch<Acc>(upper_children<Acc>({{7, new_interface<Acc>(bottom(), 2)}}), 1),
       {7},
       7,
       std::nullopt},
      {"branch with two states",
       new_branch<Acc>(upper_children<Acc>({{7, new_interface<Acc>(bottom(), 2)}, {3, new_interface<Acc>(bottom(), 2)}}),
                       std::nullopt),
       {7, 3},
       std::nullopt,
       std::nullopt},
      {"branch with one state over two depths",
       new_branch<Acc>(upper_children<Acc>({{7, new_interface<Acc>(bottom(), 2)}, {7, new_interface<Acc>(run({1}), 2)}}),
                       std::nullopt),
       {7},
       7,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = c.node.children_keys();
    EXPECT_EQ(std::vector<std::uint32_t>(keys.begin(), keys.end()), c.keys);
    EXPECT_EQ(c.node.single_child_key(), c.single);
    EXPECT_EQ(c.node.single_child_key_without_empty(), c.single_without_empty);
  }
}

TEST(GssUpperConstructors, BranchDepthAndHeldPairs) {
  U empty_stack_only = new_branch<Acc>(UpperChildren<Acc>(), 4);
  EXPECT_TRUE(empty_stack_only.is_branch());
  EXPECT_EQ(empty_stack_only.depth(), 0u);
  EXPECT_EQ(pairs_of(empty_stack_only), (std::vector<std::pair<Stack, Acc>>{{{}, 4}}));

  U i1 = new_interface<Acc>(run({1, 2}), 10);
  U i2 = new_interface<Acc>(bottom(), 20);
  U b = new_branch<Acc>(upper_children<Acc>({{5, i1}, {5, i2}, {6, i2}}), 30);
  EXPECT_EQ(b.depth(), 3u);
  EXPECT_EQ(pairs_of(b), (std::vector<std::pair<Stack, Acc>>{{{}, 30}, {{1, 2, 5}, 10}, {{5}, 20}, {{6}, 20}}));
  EXPECT_EQ(max_depth_from_children(b.as_branch()->children), 2u);
  EXPECT_FALSE(max_depth_from_children(UpperChildren<Acc>()));
}

// --- Equality ------------------------------------------------------------------

TEST(GssEquality, LowerRules) {
  struct Case {
    const char* name;
    std::function<Lower()> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"separately built equal Segments", [] { return run({1, 2}); }, [] { return run({1, 2}); }, true},
      {"Segments with different states", [] { return run({1, 2}); }, [] { return run({2, 1}); }, false},
      {"Segments over different nexts", [] { return run({1}); },
       [] { return run({1}, new_lower(lower_children({{4, bottom()}}), true)); }, false},
      {"Segment vs General holding the same stack",
       [] { return run({1}); },
       [] {
         Lower g = new_lower(lower_children({{1, bottom()}}), true);
         g.make_general_mut().bottom = false;
         return g;
       },
       false},
      {"same two states in opposite insertion order",
       [] { return new_lower(lower_children({{1, bottom()}, {2, bottom()}}), false); },
       [] { return new_lower(lower_children({{2, bottom()}, {1, bottom()}}), false); }, false},
      {"same two states in the same order",
       [] { return new_lower(lower_children({{1, run({5})}, {2, bottom()}}), false); },
       [] { return new_lower(lower_children({{1, run({5})}, {2, bottom()}}), false); }, true},
      {"bottom differs", [] { return new_lower(lower_children({{1, bottom()}, {2, bottom()}}), true); },
       [] { return new_lower(lower_children({{1, bottom()}, {2, bottom()}}), false); }, false},
      {"Small vs Large children with the same pairs",
       [] { return new_lower(lower_children({{1, bottom()}, {2, bottom()}}), false); },
       [] {
         Lower g = new_lower(lower_children({{1, bottom()}, {2, bottom()}, {3, bottom()}, {4, bottom()}, {5, bottom()}}),
                             false);
         General& m = g.make_general_mut();
         for (std::uint32_t s : {3u, 4u, 5u}) m.children.erase(s);
         return g;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lower a = c.a(), b = c.b();
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    // Two separate builds of one shape are distinct nodes that still compare
    // equal: the answer comes from the structure, not the node's address.
    Lower again = c.a();
    EXPECT_FALSE(again.same_node(a));
    EXPECT_TRUE(a == again);
  }
}

TEST(GssEquality, UpperAndGssRules) {
  Lower x = run({1, 2});
  struct Case {
    const char* name;
    U a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Interfaces over equal lowers, equal accs", new_interface<Acc>(x, 1), new_interface<Acc>(run({1, 2}), 1), true},
      {"Interfaces with different accs", new_interface<Acc>(x, 1), new_interface<Acc>(x, 2), false},
      {"Interface vs branch", new_interface<Acc>(bottom(), 1), new_branch<Acc>(UpperChildren<Acc>(), 1), false},
      {"branches: bottom_acc absent vs present", new_branch<Acc>(UpperChildren<Acc>(), std::nullopt),
       new_branch<Acc>(UpperChildren<Acc>(), 1), false},
      {"branches: bottom_accs differ", new_branch<Acc>(UpperChildren<Acc>(), 1),
       new_branch<Acc>(UpperChildren<Acc>(), 2), false},
      {"branches with equal children",
       new_branch<Acc>(upper_children<Acc>({{3, new_interface<Acc>(x, 1)}}), 5),
       new_branch<Acc>(upper_children<Acc>({{3, new_interface<Acc>(run({1, 2}), 1)}}), 5), true},
      {"branches whose children differ in acc", new_branch<Acc>(upper_children<Acc>({{3, new_interface<Acc>(x, 1)}}), 5),
       new_branch<Acc>(upper_children<Acc>({{3, new_interface<Acc>(x, 9)}}), 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(Gss(c.a) == Gss(c.b), c.equal);
  }
  Gss g;
  EXPECT_TRUE(g == Gss(g.root));
  EXPECT_TRUE(g == Gss()) << "two empty GSSs";
}

// --- Debug form ----------------------------------------------------------------

TEST(GssDebugForm, TopValuesAsAListAndMaxDepth) {
  EXPECT_EQ(Gss().debug_string(), "LeveledGSS { top_values: [], max_depth: 0, .. }");
  EXPECT_EQ(Gss(new_interface<Acc>(run({1, 2, 3}), 0)).debug_string(),
            "LeveledGSS { top_values: [3], max_depth: 3, .. }");
  Gss two(new_interface<Acc>(new_lower(lower_children({{3, run({1, 2, 4, 5})}, {7, bottom()}}), false), 0));
  std::ostringstream os;
  os << two;
  EXPECT_EQ(os.str(), "LeveledGSS { top_values: [3, 7], max_depth: 5, .. }");
}

// --- Copy on write -------------------------------------------------------------

TEST(GssCopyOnWrite, SharedNodesAreCopiedUniqueOnesChangedInPlace) {
  Lower n = new_lower(lower_children({{1, bottom()}, {2, bottom()}}), false);
  Lower held = n;
  EXPECT_EQ(n.try_general_mut(), nullptr);
  General& g = n.make_general_mut();
  EXPECT_FALSE(n.same_node(held));
  g.children.erase(2);
  EXPECT_EQ(stacks_of(held), (Stacks{{1}, {2}}));
  EXPECT_EQ(stacks_of(n), (Stacks{{1}}));
  const void* id = n.id();
  EXPECT_NE(n.try_general_mut(), nullptr);
  n.make_general_mut();
  EXPECT_EQ(n.id(), id) << "a unique node is changed in place";

  Lower seg = run({1, 2, 3});
  Lower popped = seg.segment_rest_arc();
  Segment* s = seg.try_segment_mut();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->popped_cache(), nullptr) << "getting a Segment for change drops its cache";
  EXPECT_EQ(stacks_of(popped), (Stacks{{1, 2}}));

  U u = new_interface<Acc>(bottom(), 1);
  U u2 = u;
  EXPECT_EQ(u.try_interface_mut(), nullptr);
  u.make_interface_mut().acc = 2;
  EXPECT_EQ(u2.as_interface()->acc, 1);
  EXPECT_EQ(u.as_interface()->acc, 2);
  EXPECT_EQ(u.try_branch_mut(), nullptr);
}

// --- Deep graphs ----------------------------------------------------------------

constexpr std::uint32_t kDeep = 100000;

// Each level holds the empty stack too, so no level folds into a Segment:
// 100,000 General nodes one under the other.
Lower general_chain(std::uint32_t n) {
  Lower node = bottom();
  for (std::uint32_t i = 0; i < n; ++i) node = new_lower(lower_children({{i % 7, node}}), true);
  return node;
}

TEST(GssDeepGraphs, LongChainsAreBuiltComparedAndFreedWithoutRecursion) {
  gss_test::run_on_small_stack([] {
    // A long Segment built one push at a time: the run is extended in place.
    Lower seg = bottom();
    for (std::uint32_t i = 0; i < kDeep; ++i) seg = new_lower(lower_children({{i, seg}}), false);
    ASSERT_TRUE(seg.is_segment());
    EXPECT_EQ(seg.depth(), kDeep);
    EXPECT_EQ(seg.as_segment()->chain_len, kDeep);
    EXPECT_EQ(seg.segment_top_value(), kDeep - 1);
    EXPECT_EQ(stacks_of(seg).at(0).size(), kDeep);

    Lower a = general_chain(kDeep);
    Lower b = general_chain(kDeep);
    EXPECT_EQ(a.depth(), kDeep);
    EXPECT_TRUE(a == b);
    Lower c = new_lower(lower_children({{99, general_chain(kDeep - 1)}}), true);
    EXPECT_FALSE(a == c);

    // 100,000 UpperBranch nodes one under the other, over a deep lower chain.
    U up = new_interface<Acc>(a, 1);
    for (std::uint32_t i = 0; i < kDeep; ++i) up = new_branch<Acc>(upper_children<Acc>({{i % 5, up}}), 2);
    EXPECT_EQ(up.depth(), 2 * kDeep);
    U up2 = up;
    EXPECT_TRUE(up == up2);

    // The common top of two long runs over different nodes below.
    Lower x = run(Stack(kDeep, 3), new_lower(lower_children({{1, bottom()}}), false));
    Lower y = run(Stack(kDeep, 3), new_lower(lower_children({{2, bottom()}}), false));
    auto p = shared_nonempty_deterministic_prefix(x, y);
    EXPECT_EQ(p.prefix.size(), kDeep);
    EXPECT_EQ(stacks_of(p.a), (Stacks{{1}}));
    // Everything is freed here, on the small stack.
  });
}

TEST(GssDeepGraphs, SharedSubgraphsSurviveTheirOtherParents) {
  gss_test::run_on_small_stack([] {
    Lower shared = general_chain(kDeep);
    std::optional<Lower> p1 = new_lower(lower_children({{1, shared}}), true);
    std::optional<Lower> p2 = new_lower(lower_children({{2, shared}}), true);
    shared = Lower();
    p1.reset();
    ASSERT_TRUE(p2->as_general()->children.find(2)->find(kDeep)->is_general());
    EXPECT_EQ(p2->depth(), kDeep + 1);
    p2.reset();
  });
}

// Structural equality must not be exponential on DAGs with much sharing:
// two separately built "ladders" where each level has two edges to the level
// below (2^60 paths).
TEST(GssDeepGraphs, EqualityOnHeavilySharedDagsIsLinear) {
  auto ladder = [] {
    Lower n = bottom();
    for (int i = 0; i < 60; ++i) n = new_lower_precanonicalized(lower_children({{1, n}, {2, n}}), true);
    return n;
  };
  EXPECT_TRUE(ladder() == ladder());
}

}  // namespace
}  // namespace kestrum::glr
