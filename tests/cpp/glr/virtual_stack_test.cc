// VirtualStack, try_virtual_stack and absorb_vstack_same_acc_owned: every
// result is compared with the stacks of a GSS that went through the same
// steps by push / popn / merge, for both stack-vector variants and both
// push modes; plus the node shapes the fast paths promise.
#include "glr/virtual_stack.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/leveled_gss.h"
#include "glr/terminals_disallowed.h"
#include "gss_random_support.h"
#include "gss_test_support.h"

namespace kestrum::glr {
namespace {

using gss_random::acc_n;
using gss_random::G;
using gss_random::ref_of;
using gss_random::TD;
using gss_test::bottom;
using gss_test::lower_children;
using gss_test::Stack;
using VS = VirtualStack<TD>;

Lower seg(Variant v, Stack states, Lower rest) {
  return new_segment(DynStackVec::from_vec_of(v, std::move(states)), std::move(rest));
}

// Start shapes: an Interface over a top run whose rest is the bottom node,
// a branching node, or a branching node that also holds the empty stack.
struct Shape {
  const char* name;
  Lower (*build)(Variant);
};

const Shape kShapes[] = {
    {"run over bottom", [](Variant v) { return seg(v, {1, 2, 3}, bottom()); }},
    {"run over branch",
     [](Variant v) {
       Lower b = new_lower(lower_children({{1, seg(v, {2, 3}, bottom())}, {4, bottom()}}), false);
       return seg(v, {10, 11, 12}, b);
     }},
    {"one state over branch with empty stack",
     [](Variant v) {
       Lower b = new_lower(lower_children({{5, bottom()}, {6, seg(v, {7}, bottom())}}), true);
       return seg(v, {9}, b);
     }},
};

G gss_of(const Lower& top, const TD& acc) { return G(new_interface<TD>(top, acc)); }

struct Mode {
  Variant variant;
  PushMode push_mode;
};
const Mode kModes[] = {{Variant::Shared, PushMode::Split},
                       {Variant::Shared, PushMode::Harder},
                       {Variant::Plain, PushMode::Split}};

std::string mode_name(const Mode& m) {
  return std::string(m.variant == Variant::Shared ? "Shared" : "Plain") +
         (m.push_mode == PushMode::Split ? "/Split" : "/Harder");
}

VS vstack_of(const G& g, PushMode mode) {
  std::optional<VS> vs = try_virtual_stack(g);
  EXPECT_TRUE(vs.has_value());
  vs->set_push_mode(mode);
  return std::move(*vs);
}

// Random runs of push / realize_push / pop / replace_top / copy inside the
// chain, then one materialisation; the same steps on a GSS by push and
// popn give the expected stacks. Copies are kept alive so that runs share
// their arrays and the Split / Harder paths are taken.
TEST(VirtualStackModel, AgreesWithGssOperations) {
  std::mt19937 rng(2024);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const TD acc = acc_n(3);
  for (const Mode& mode : kModes) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(mode_name(mode) + " " + shape.name);
      for (int round = 0; round < 150; ++round) {
        G source = gss_of(shape.build(mode.variant), acc);
        G ref = gss_of(shape.build(selected_variant()), acc);
        VS vs = vstack_of(source, mode.push_mode);
        std::vector<std::pair<VS, G>> keep;
        const int steps = pick(0, 12);
        for (int i = 0; i < steps; ++i) {
          const auto s = static_cast<std::uint32_t>(pick(20, 30));
          switch (pick(0, 4)) {
            case 0:
              vs.push(s);
              ref = push(ref, s);
              break;
            case 1:
              if (vs.pending()) break;  // realize_push goes below a pending state
              vs.realize_push(s);
              ref = push(ref, s);
              break;
            case 2: {
              const auto k = static_cast<std::size_t>(pick(0, static_cast<int>(std::min<std::size_t>(vs.chain_len(), 4))));
              ASSERT_EQ(vs.pop(k), 0u);
              ref = popn(ref, k);
              break;
            }
            case 3:
              if (!vs.top()) break;
              vs.replace_top(s);
              ref = push(popn(ref, 1), s);
              break;
            default:
              keep.emplace_back(vs.copy(), ref);
              break;
          }
        }
        if (vs.top()) {
          for (const auto& [stack, a] : ref_of(ref)) EXPECT_EQ(stack.back(), *vs.top());
        }
        const std::size_t chain = vs.chain_len();
        const auto n = static_cast<std::size_t>(pick(0, static_cast<int>(chain) + 2));
        switch (pick(0, 4)) {
          case 0:
            EXPECT_EQ(ref_of(std::move(vs).into_gss()), ref_of(ref));
            break;
          case 1:
            EXPECT_EQ(ref_of(std::move(vs).into_gss_after_popping(n)), ref_of(popn(ref, n)));
            break;
          case 2: {
            std::vector<Stack> branches;
            for (int b = pick(0, 3); b > 0; --b) {
              Stack br;
              for (int k = pick(1, 3); k > 0; --k) br.push_back(static_cast<std::uint32_t>(pick(40, 42)));
              branches.push_back(br);
            }
            std::optional<G> got = std::move(vs).into_gss_after_popping_and_pushing_branches(n, branches);
            if (n > chain) {
              EXPECT_FALSE(got.has_value());
              break;
            }
            G popped = popn(ref, n);
            G want = branches.empty() ? popped : G();
            for (const Stack& br : branches) {
              G one = popped;
              for (std::uint32_t s : br) one = push(one, s);
              want = merge(want, one);
            }
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(ref_of(*got), ref_of(want));
            break;
          }
          default: {
            const bool unique = pick(0, 1) == 1;
            std::vector<std::uint32_t> states;
            for (int b = pick(0, 6); b > 0; --b) states.push_back(static_cast<std::uint32_t>(pick(40, 46)));
            if (unique) {
              std::sort(states.begin(), states.end());
              states.erase(std::unique(states.begin(), states.end()), states.end());
              std::shuffle(states.begin(), states.end(), rng);
            }
            std::optional<G> got =
                unique ? std::move(vs).into_gss_after_popping_and_pushing_unique_single_branches(n, states)
                       : std::move(vs).into_gss_after_popping_and_pushing_single_branches(n, states);
            if (n > chain) {
              EXPECT_FALSE(got.has_value());
              break;
            }
            G popped = popn(ref, n);
            G want = states.empty() ? popped : G();
            for (std::uint32_t s : states) want = merge(want, push(popped, s));
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(ref_of(*got), ref_of(want));
            break;
          }
        }
        // Copies taken on the way still stand for their own stacks.
        for (auto& [k, want] : keep) EXPECT_EQ(ref_of(std::move(k).into_gss()), ref_of(want));
      }
    }
  }
}

TEST(VirtualStack, TryVirtualStackNeedsAnInterfaceOverASegment) {
  const TD acc = acc_n(1);
  EXPECT_FALSE(try_virtual_stack(G()).has_value());
  EXPECT_FALSE(try_virtual_stack(from_single_stack<TD>({}, acc)).has_value());
  EXPECT_FALSE(try_virtual_stack(G(new_interface<TD>(kShapes[1].build(Variant::Plain).segment_next(), acc))).has_value());
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    Lower top = seg(v, {1, 2, 3}, bottom());
    G g = gss_of(top, acc);
    std::optional<VS> vs = try_virtual_stack(g);
    ASSERT_TRUE(vs.has_value());
    EXPECT_EQ(vs->top_run().to_vec(), (Stack{1, 2, 3}));
    EXPECT_EQ(vs->top_run().variant(), v);
    EXPECT_FALSE(vs->pending().has_value());
    EXPECT_EQ(vs->acc(), acc);
    EXPECT_TRUE(vs->rest().same_node(top.as_segment()->next));
    if (v == Variant::Shared) {
      EXPECT_EQ(vs->top_run().as_shared()->backing(), top.as_segment()->states.as_shared()->backing());
    }
  }
}

TEST(VirtualStack, PopAndReplaceTopUseThePendingSlotFirst) {
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    SCOPED_TRACE(v == Variant::Shared ? "Shared" : "Plain");
    G g = gss_of(kShapes[1].build(v), acc_n(0));
    VS vs = vstack_of(g, PushMode::Split);

    // pop(1) right after push(s) removes only s.
    VS a = vs.copy();
    a.push(7);
    EXPECT_EQ(a.pop(1), 0u);
    EXPECT_FALSE(a.pending().has_value());
    EXPECT_EQ(a.top_run().to_vec(), (Stack{10, 11, 12}));

    // push(a), push(b), replace_top(c): a in the run, c pending.
    VS b = vs.copy();
    b.push(20);
    b.push(21);
    b.replace_top(22);
    EXPECT_EQ(b.top_run().last(), 20u);
    EXPECT_EQ(b.pending(), 22u);
    EXPECT_EQ(b.chain_top_first(), (Stack{22, 20, 12, 11, 10}));

    // Without a pending state, replace_top moves the run's top into the slot.
    VS c = vs.copy();
    c.replace_top(30);
    EXPECT_EQ(c.top_run().to_vec(), (Stack{10, 11}));
    EXPECT_EQ(c.pending(), 30u);
    EXPECT_EQ(c.chain_top_first(), (Stack{30, 11, 10}));

    // A pop past the chain stops at the branching node with the rest due.
    VS d = vs.copy();
    d.push(7);
    EXPECT_EQ(d.pop(6), 2u);
    EXPECT_TRUE(d.top_run().empty());
    EXPECT_FALSE(d.pending().has_value());
    EXPECT_TRUE(d.rest().is_general());
    EXPECT_EQ(d.chain_len(), 0u);
    // Nothing explicit on top: replace_top changes nothing.
    d.replace_top(99);
    EXPECT_FALSE(d.pending().has_value());
    EXPECT_EQ(ref_of(d.copy().into_gss()), ref_of(G(new_interface<TD>(d.rest(), acc_n(0)))));
    // into_gss with nothing explicit is the Interface directly over rest.
    const Lower rest = d.rest();
    G back = std::move(d).into_gss();
    EXPECT_TRUE(back.root.as_interface()->lower.same_node(rest));
  }
}

TEST(VirtualStack, PopZeroPullsUpASegmentRest) {
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    Lower rest = seg(v, {4, 5}, bottom());
    VS vs(DynStackVec::from_vec_of(v, {}), std::nullopt, acc_n(0), rest);
    EXPECT_EQ(vs.top(), std::nullopt);
    EXPECT_EQ(vs.chain_len(), 2u);
    EXPECT_EQ(vs.pop(0), 0u);
    EXPECT_EQ(vs.top_run().to_vec(), (Stack{4, 5}));
    EXPECT_TRUE(vs.rest().same_node(rest.as_segment()->next));
    EXPECT_EQ(vs.top(), 5u);
  }
}

// Shared runs: the push that meets the array still held by the GSS splits
// the run off as a Segment (Split) or copies it (Harder); both come back as
// one run, and the source GSS is unchanged.
TEST(VirtualStack, SharedRunSplitsOrCopiesOnThePushAfterTry) {
  for (PushMode mode : {PushMode::Split, PushMode::Harder}) {
    SCOPED_TRACE(mode == PushMode::Split ? "Split" : "Harder");
    Lower top = seg(Variant::Shared, {1, 2, 3}, bottom());
    G g = gss_of(top, acc_n(0));
    VS vs = vstack_of(g, mode);
    vs.push(7);
    EXPECT_EQ(vs.top_run().len(), 3u);  // still pending: no vector touched
    vs.push(8);
    if (mode == PushMode::Split) {
      EXPECT_EQ(vs.top_run().to_vec(), (Stack{7}));
      ASSERT_TRUE(vs.rest().is_segment());
      EXPECT_EQ(vs.rest().as_segment()->states.to_vec(), (Stack{1, 2, 3}));
    } else {
      EXPECT_EQ(vs.top_run().to_vec(), (Stack{1, 2, 3, 7}));
      EXPECT_NE(vs.top_run().as_shared()->backing(), top.as_segment()->states.as_shared()->backing());
      EXPECT_TRUE(vs.rest().same_node(top.as_segment()->next));
    }
    EXPECT_EQ(vs.chain_top_first(), (Stack{8, 7, 3, 2, 1}));
    G out = std::move(vs).into_gss();
    const Segment* s = out.root.as_interface()->lower.as_segment();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->states.to_vec(), (Stack{1, 2, 3, 7, 8}));
    EXPECT_TRUE(s->next.same_node(top.as_segment()->next));
    EXPECT_EQ(top.as_segment()->states.to_vec(), (Stack{1, 2, 3}));
  }
}

// A run the pop emptied down to a branching node, its array still shared:
// the second push starts a one-state run and leaves rest alone.
TEST(VirtualStack, EmptiedSharedRunRestartsWithOneState) {
  for (PushMode mode : {PushMode::Split, PushMode::Harder}) {
    G g = gss_of(kShapes[1].build(Variant::Shared), acc_n(0));
    VS vs = vstack_of(g, mode);
    EXPECT_EQ(vs.pop(3), 0u);
    const Lower general = vs.rest();
    ASSERT_TRUE(general.is_general());
    vs.push(20);
    vs.push(21);
    EXPECT_EQ(vs.top_run().to_vec(), (Stack{20}));
    EXPECT_TRUE(vs.rest().same_node(general));
    EXPECT_EQ(ref_of(std::move(vs).into_gss()), ref_of(push(push(popn(gss_of(kShapes[1].build(selected_variant()), acc_n(0)), 3), 20), 21)));
  }
}

// A pop crossing the boundary of a run that Split closed off pulls the
// closed-off Segment back up.
TEST(VirtualStack, PopCrossesSplitSegments) {
  G g = gss_of(kShapes[1].build(Variant::Shared), acc_n(0));
  VS vs = vstack_of(g, PushMode::Split);
  for (std::uint32_t s = 20; s < 26; ++s) vs.push(s);  // splits once, realizing 20
  ASSERT_TRUE(vs.rest().is_segment());
  EXPECT_EQ(vs.chain_len(), 9u);
  EXPECT_EQ(vs.pop(6), 0u);
  EXPECT_EQ(vs.top_run().to_vec(), (Stack{10, 11, 12}));
  EXPECT_TRUE(vs.rest().is_general());
  EXPECT_EQ(vs.pop(5), 2u);
  G ref = gss_of(kShapes[1].build(selected_variant()), acc_n(0));
  EXPECT_EQ(ref_of(std::move(vs).into_gss_after_popping(2)), ref_of(popn(ref, 5)));
}

TEST(VirtualStack, PushingBranchesShapes) {
  const TD acc = acc_n(2);
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    SCOPED_TRACE(v == Variant::Shared ? "Shared" : "Plain");
    G g = gss_of(kShapes[1].build(v), acc);
    VS vs = vstack_of(g, PushMode::Split);
    vs.push(13);
    using Branches = std::vector<Stack>;

    // [x, t] and [y, t]: one child under t, the union of both runs.
    std::optional<G> same = vs.copy().into_gss_after_popping_and_pushing_branches(1, Branches{{40, 50}, {41, 50}});
    ASSERT_TRUE(same.has_value());
    const Segment* top = same->root.as_interface()->lower.as_segment();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->states.to_vec(), (Stack{50}));
    const General* below = top->next.as_general();
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->children.size(), 2u);

    // [t] and [x, t]: two children of different depths under t.
    std::optional<G> apart = vs.copy().into_gss_after_popping_and_pushing_branches(1, Branches{{50}, {40, 50}});
    ASSERT_TRUE(apart.has_value());
    const General* root = apart->root.as_interface()->lower.as_general();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children.find(50)->size(), 2u);

    // An empty branch anywhere declines; no branch gives the popped stacks.
    for (const Branches& bad : {Branches{{}}, Branches{{}, {50}}, Branches{{50}, {40, 50}, {}}}) {
      EXPECT_FALSE(vs.copy().into_gss_after_popping_and_pushing_branches(1, bad).has_value());
    }
    std::optional<G> none = vs.copy().into_gss_after_popping_and_pushing_branches(2, Branches{});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(ref_of(*none), ref_of(popn(vs.copy().into_gss(), 2)));
    // A pop reaching the branching node declines, even by one state.
    EXPECT_FALSE(vs.copy().into_gss_after_popping_and_pushing_branches(5, Branches{{50}}).has_value());
    EXPECT_TRUE(vs.copy().into_gss_after_popping_and_pushing_branches(4, Branches{{50}}).has_value());
  }
}

TEST(VirtualStack, SingleBranchesShapes) {
  const TD acc = acc_n(1);
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    SCOPED_TRACE(v == Variant::Shared ? "Shared" : "Plain");
    G g = gss_of(kShapes[1].build(v), acc);
    VS vs = vstack_of(g, PushMode::Split);

    // (5, 3, 5): two entries, 5 then 3, both over the one popped base.
    std::optional<G> dup = vs.copy().into_gss_after_popping_and_pushing_single_branches(1, Stack{5, 3, 5});
    ASSERT_TRUE(dup.has_value());
    const General* root = dup->root.as_interface()->lower.as_general();
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->children.is_small());
    ASSERT_EQ(root->children.size(), 2u);
    auto it = root->children.begin();
    const Lower& under5 = it->second.begin()->second;
    EXPECT_EQ(it->first, 5u);
    ++it;
    EXPECT_EQ(it->first, 3u);
    EXPECT_TRUE(it->second.begin()->second.same_node(under5));
    EXPECT_EQ(under5.as_segment()->states.to_vec(), (Stack{10, 11}));

    // More than four distinct states keep the small form, in given order.
    const Stack six{9, 8, 7, 6, 5, 4};
    for (bool unique : {false, true}) {
      std::optional<G> wide = unique ? vs.copy().into_gss_after_popping_and_pushing_unique_single_branches(0, six)
                                     : vs.copy().into_gss_after_popping_and_pushing_single_branches(0, six);
      ASSERT_TRUE(wide.has_value());
      const General* w = wide->root.as_interface()->lower.as_general();
      ASSERT_NE(w, nullptr);
      EXPECT_TRUE(w->children.is_small());
      Stack keys;
      for (const auto& e : w->children) keys.push_back(e.first);
      EXPECT_EQ(keys, six);
    }

    // One state: an Interface over one run ending in that state.
    std::optional<G> one = vs.copy().into_gss_after_popping_and_pushing_unique_single_branches(1, Stack{42});
    ASSERT_TRUE(one.has_value());
    const Segment* s = one->root.as_interface()->lower.as_segment();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->states.to_vec(), (Stack{10, 11, 42}));
    EXPECT_EQ(one->root.as_interface()->acc, acc);

    EXPECT_FALSE(vs.copy().into_gss_after_popping_and_pushing_single_branches(4, Stack{1}).has_value());
    EXPECT_FALSE(vs.copy().into_gss_after_popping_and_pushing_unique_single_branches(4, Stack{1}).has_value());
  }
}

TEST(VirtualStack, SingleTopExtensionComparesChainsOnly) {
  G g = gss_of(kShapes[1].build(Variant::Plain), acc_n(0));
  VS base = vstack_of(g, PushMode::Split);
  // Another virtual stack with the same chain over another node and acc.
  VS elsewhere(DynStackVec::from_vec_of(Variant::Plain, {10, 11, 12}), std::nullopt, acc_n(3), bottom());

  struct Case {
    const char* name;
    void (*advance)(VS&);
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"equal chains", [](VS&) {}, std::nullopt},
      {"one pushed state", [](VS& x) { x.push(7); }, 7u},
      {"one realized state", [](VS& x) { x.realize_push(7); }, 7u},
      {"top replaced", [](VS& x) { x.replace_top(7); }, std::nullopt},
      {"popped, two pushed", [](VS& x) { x.pop(1); x.push(12); x.push(7); }, 7u},
      {"popped, two others pushed", [](VS& x) { x.pop(1); x.push(13); x.push(7); }, std::nullopt},
      {"two pushed", [](VS& x) { x.push(6); x.push(7); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VS x = base.copy();
    c.advance(x);
    EXPECT_EQ(x.single_top_extension_of(base), c.want);
    EXPECT_EQ(x.single_top_extension_of(elsewhere), c.want);
  }
  // The other side's pending state counts as its chain's top.
  VS p = base.copy();
  p.push(7);
  VS q = base.copy();
  q.realize_push(7);
  q.push(8);
  EXPECT_EQ(q.single_top_extension_of(p), 8u);
}

TEST(VirtualStack, WorksWithTheEmptyAccumulator) {
  Gss<EmptyAcc> g(new_interface<EmptyAcc>(seg(Variant::Plain, {1, 2}, bottom()), EmptyAcc{}));
  std::optional<VirtualStack<EmptyAcc>> vs = try_virtual_stack(g);
  ASSERT_TRUE(vs.has_value());
  vs->push(3);
  vs->replace_top(4);
  EXPECT_EQ(vs->pop(1), 0u);
  vs->push(5);
  EXPECT_EQ(gss_test::stacks_of(std::move(*vs).into_gss().root.as_interface()->lower),
            (std::vector<Stack>{{1, 2, 5}}));
}

// Receiver x virtual stack: every result holds exactly the union of both.
TEST(AbsorbVstackSameAccOwned, UnitesWithTheReceiver) {
  std::mt19937 rng(77);
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    SCOPED_TRACE(v == Variant::Shared ? "Shared" : "Plain");
    for (int round = 0; round < 200; ++round) {
      const Shape& shape = kShapes[std::uniform_int_distribution<int>(0, 2)(rng)];
      const TD acc = acc_n(std::uniform_int_distribution<int>(0, 1)(rng));
      // Shared receivers are built here with tops of their own: the node
      // constructors build a lone child's one-state run in the process-wide
      // variant, which a Shared run below it cannot take.
      G receiver;
      const Lower own = v == Variant::Plain ? kShapes[1].build(v) : seg(v, {50, 51}, bottom());
      switch (round % 3) {
        case 0:
          receiver = G(new_interface<TD>(own, acc));
          break;
        case 1:
          receiver = v == Variant::Plain ? gss_random::random_gss(rng) : G(new_interface<TD>(own, acc_n(2)));
          break;
        default:
          break;
      }
      const G keep = receiver;
      const auto before = ref_of(keep);
      G ref = gss_of(shape.build(selected_variant()), acc);
      G src = gss_of(shape.build(v), acc);
      VS vs = vstack_of(src, PushMode::Split);
      switch (round % 4) {
        case 0:
          break;
        case 1:
          vs.push(30);
          ref = push(ref, 30);
          break;
        case 2: {  // nothing explicit left on top: the remainder alone
          const std::size_t c = vs.chain_len();
          ASSERT_EQ(vs.pop(c), 0u);
          ref = popn(ref, c);
          break;
        }
        default:
          vs.push(31);
          vs.replace_top(32);
          ref = push(ref, 32);
          break;
      }
      G got = absorb_vstack_same_acc_owned(std::move(receiver), std::move(vs));
      gss_random::Ref want = before;
      for (const auto& [stack, a] : ref_of(ref)) gss_random::add(want, stack, a);
      EXPECT_EQ(ref_of(got), want) << "round " << round;
      EXPECT_EQ(ref_of(keep), before) << "round " << round;
    }
  }
}

TEST(AbsorbVstackSameAccOwned, EqualAccumulatorFilesTheTopInPlace) {
  const TD acc = acc_n(1);
  Lower r = new_lower(lower_children({{1, bottom()}, {2, bottom()}}), false);
  G receiver(new_interface<TD>(new_lower(lower_children({{3, bottom()}, {4, bottom()}}), false), acc));
  VS vs(DynStackVec::from_vec_of(Variant::Plain, {}), std::nullopt, acc, r);
  vs.push(9);
  G got = absorb_vstack_same_acc_owned(std::move(receiver), std::move(vs));
  const General* g = got.root.as_interface()->lower.as_general();
  ASSERT_NE(g, nullptr);
  const LowerDepthMap* under9 = g->children.find(9);
  ASSERT_NE(under9, nullptr);
  EXPECT_TRUE(under9->find(r.depth())->same_node(r));
  EXPECT_EQ(got.root.depth(), 2u);
}

// Stacks of 100,000 states on a small thread stack: nothing walks them
// recursively, and freeing the results does not either.
TEST(VirtualStack, DeepStacksOnASmallThreadStack) {
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    gss_test::run_on_small_stack([v] {
      constexpr std::uint32_t kDepth = 100000;
      Stack states(kDepth);
      for (std::uint32_t i = 0; i < kDepth; ++i) states[i] = i % 97;
      Lower below = new_lower(lower_children({{1, bottom()}, {2, bottom()}}), false);
      G g = gss_of(seg(v, states, below), acc_n(0));
      VS vs = vstack_of(g, PushMode::Split);
      VS other = vs.copy();
      vs.push(500);
      vs.push(501);
      EXPECT_EQ(vs.pop(50001), 0u);
      EXPECT_EQ(vs.chain_len(), kDepth + 1 - 50000);
      vs.push(502);
      other.pop(50000);
      other.push(states[49999]);
      EXPECT_FALSE(vs.single_top_extension_of(other).has_value());
      other.replace_top(states[50000]);  // now vs's chain without its top
      EXPECT_EQ(vs.single_top_extension_of(other), 502u);
      // One state more than the chain: the last pop goes through the branch.
      G out = vs.copy().into_gss_after_popping(50003);
      EXPECT_FALSE(is_empty(out));
      EXPECT_EQ(height(out), 0u);
      G full = std::move(vs).into_gss();
      EXPECT_EQ(height(full), kDepth - 50000 + 2 + 1);
      G absorbed = absorb_vstack_same_acc_owned(full, std::move(other));
      EXPECT_EQ(height(absorbed), kDepth - 50000 + 2 + 1);
    });
  }
}

}  // namespace
}  // namespace kestrum::glr
