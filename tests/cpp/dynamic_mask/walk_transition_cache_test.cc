// The branch-set transition cache: interning and its bound, the irregular
// shapes, the recorded byte sets, and its steps against the walk's own
// stepping (full_walk_step_many) over a real flat table, set for set.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dynamic_mask/walk_tables.h"
#include "dynamic_mask/walk_transition_cache.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using Cache = FullWalkManyTransitionCache;

BranchList branches(std::initializer_list<FullWalkBranch> list) { return BranchList(list); }

TEST(ManyTransitionCache, InternsEqualSetsOnceUpToItsBound) {
  Cache cache(256, false, false);
  const BranchList a = branches({{1, 0, {}}, {2, 0, {}}});
  const BranchList a_guarded = branches({{1, 0, {{7, 3}}}, {2, 0, {}}});
  const BranchList a_reversed = branches({{2, 0, {}}, {1, 0, {}}});
  EXPECT_EQ(cache.intern(a), 0u);
  EXPECT_EQ(cache.intern(a_guarded), 1u);   // a guard makes another set
  EXPECT_EQ(cache.intern(a_reversed), 2u);  // so does another order
  EXPECT_EQ(cache.intern(BranchList(a)), 0u);
  EXPECT_EQ(cache.intern(BranchList{}), 3u);
  for (std::uint32_t i = 4; i < 256; ++i) EXPECT_EQ(cache.intern(branches({{100 + i, 5, {}}})), i);
  EXPECT_EQ(cache.size(), 256u);
  // Full: a new set finds no handle, the interned ones still do.
  EXPECT_EQ(cache.intern(branches({{9999, 5, {}}})), std::nullopt);
  EXPECT_EQ(cache.intern(a_reversed), 2u);
  EXPECT_EQ(cache.intern(branches({{355, 5, {}}})), 255u);
  for (std::uint32_t h = 0; h < 256; ++h)
    for (int b = 0; b < 256; ++b) ASSERT_EQ(cache.cell(h, static_cast<std::uint8_t>(b)), Cache::kUnknownCell);

  // A reset cache is empty and hands out handles from 0 again, at the same
  // bound (its index emptied slot by slot) and at another.
  cache.reset(256, false, false);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.intern(a_reversed), 0u);
  EXPECT_EQ(cache.intern(a), 1u);
  EXPECT_EQ(cache.intern(a_reversed), 0u);
  for (std::uint32_t i = 2; i < 256; ++i) EXPECT_EQ(cache.intern(branches({{100 + i, 5, {}}})), i);
  EXPECT_EQ(cache.intern(a_guarded), std::nullopt);
  cache.reset(1, false, false);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.intern(a_guarded), 0u);
  EXPECT_EQ(cache.intern(a), std::nullopt);
  cache.reset(0, false, false);
  EXPECT_EQ(cache.intern(a), std::nullopt);
}

// Large sets count against a bound on the branches and prune memories
// held, whatever the number of handles left.
TEST(ManyTransitionCache, HeldBranchesAreBounded) {
  const auto many = [](std::uint32_t n, std::uint32_t lexer0, std::size_t memories) {
    BranchList set;
    for (std::uint32_t i = 0; i < n; ++i) set.push_back(FullWalkBranch{lexer0 + i, 0, {}});
    for (std::size_t m = 0; m < memories; ++m) set[0].guard.push_back(PruneMemory{static_cast<std::uint32_t>(m), 1});
    return set;
  };
  Cache cache(64, false, false);
  const BranchList big = many(60000, 0, 0);
  EXPECT_EQ(cache.intern(big), 0u);
  EXPECT_EQ(cache.intern(many(5000, 1000000, 536)), 1u);  // exactly at the bound
  EXPECT_EQ(cache.intern(many(1, 2000000, 0)), std::nullopt);
  EXPECT_EQ(cache.intern(BranchList{}), 2u);  // holds nothing
  EXPECT_EQ(cache.intern(big), 0u);
  cache.reset(64, false, false);
  EXPECT_EQ(cache.intern(many(1, 2000000, 0)), 0u);
}

TEST(ManyTransitionCache, IrregularShapes) {
  const FullWalkBranch p0{1, 0, {}}, q0{2, 0, {}}, r0{3, 0, {}}, r1{3, 1, {}}, guarded{4, 0, {{5, 6}}};
  struct Case {
    const char* name;
    BranchList set;
    bool mark_two, mark_one, irregular;
  };
  const Case cases[] = {
      {"empty", {}, true, true, false},
      {"one bare branch, marks off", branches({p0}), false, false, false},
      {"one bare branch, one mark", branches({p0}), false, true, true},
      {"one bare branch, two mark only", branches({p0}), true, false, false},
      {"two bare branches, marks off", branches({p0, q0}), false, false, false},
      {"two bare branches, two mark", branches({p0, q0}), true, false, true},
      {"two over two entries, marks off", branches({p0, r1}), false, false, false},
      {"three over one entry", branches({p0, q0, r0}), true, true, false},
      {"three over two entries", branches({p0, q0, r1}), false, false, true},
      {"a guarded branch", branches({guarded}), false, false, true},
      {"four with a guard", branches({p0, q0, r0, guarded}), false, false, true},
  };
  for (const Case& k : cases) {
    Cache cache(4, k.mark_two, k.mark_one);
    const std::optional<std::uint32_t> h = cache.intern(k.set);
    ASSERT_TRUE(h) << k.name;
    EXPECT_EQ(cache.irregular(*h), k.irregular) << k.name;
  }
}

TEST(ManyTransitionCache, RecordedBytes) {
  Cache cache(8, false, false);
  const std::uint32_t h = *cache.intern(branches({{1, 0, {}}}));
  cache.store_transition(h, 'x');
  EXPECT_EQ(cache.cell(h, 'x'), Cache::kDeadCell);
  EXPECT_TRUE(cache.exit_byte(h, 'x'));
  EXPECT_FALSE(cache.loop_byte(h, 'x'));
  EXPECT_FALSE(cache.self_loop(h));
  EXPECT_FALSE(cache.exit_byte(h, 'y'));
  EXPECT_EQ(cache.boundary(h), std::nullopt);
}

// Prints nothing when the cache can hold no set, even when profiling.
TEST(ManyTransitionCache, ProfileLineOnlyForACacheThatHolds) {
  const test_support::ScopedEnv profile("KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS");
  testing::internal::CaptureStderr();
  {
    Cache none(0, false, false);
    none.report();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  Cache one(1, false, false);
  (void)one.intern(BranchList{});
  one.report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kestrum/profile][many_product_cache] states=1 calls=0 hits=0 misses=0 exhausted=0 max_branches=0\n");
}

// A flat walk table and parser cache over one grammar, with the root
// branch at the start state.
struct FlatWalk {
  std::shared_ptr<const constraint::Constraint> c;
  mask_vocab::FullWalkFlat16Tables tables;
  std::optional<FullWalkFlat16> table;
  std::optional<FullWalkParserCache> parsers;
  std::uint32_t start = 0;

  explicit FlatWalk(const std::string& grammar) {
    c = constraint::constraint_testing::build_fixture(grammar, {{0, "a"}}).constraint;
    auto flat = mask_vocab::build_full_walk_fast_transitions(*c->tokenizer);
    EXPECT_TRUE(flat && std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*flat));
    tables = std::get<mask_vocab::FullWalkFlat16Tables>(*flat);
    start = c->tokenizer_start_state();
    table.emplace(*tables.transitions, *tables.finalizer_code, *tables.single_finalizer_continues, *c->tokenizer,
                  start);
    parsers.emplace(*c);
    parsers->push_stacks(c->start().parser_states[0].second);
  }
  BranchList root() const { return branches({{start, 0, {}}}); }
  std::uint32_t step(Cache& cache, std::uint32_t h, const BranchList* set, std::uint8_t byte, BranchList& out,
                     bool boundary_check = false) {
    return cache.step_handle(h, set, byte, start, *table, *parsers, out, boundary_check);
  }
};

// Along random byte strings (many sharing prefixes), every step of the
// cache gives the set the walk's stepping gives, the same answer again
// from its row, and the token-end answer of the set; with a cache too
// small for the walk, the sets that find no handle come back in the
// output list, equal all the same.
TEST(ManyTransitionCache, StepsEqualTheWalksOwnStepping) {
  const test_support::ScopedEnv profile("KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS");
  FlatWalk w(R"G(
start: (stmt | WS)+
stmt: "in" ID ";" | "int" ID ";" | "inline" ";" | ID "=" NUM ";" | STR
ID: /[a-z]+/
NUM: /[0-9]+/
STR: /"[a-z ]*"/
WS: / +/
)G");
  const std::string alphabet = "intle=;0\" ";
  for (const std::uint32_t bound : {2048u, 6u}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    Cache cache(bound, false, false);
    std::mt19937 rng(23 + bound);
    std::uint64_t exhausted = 0, looped = 0;
    for (int walk = 0; walk < 300; ++walk) {
      BranchList want = w.root(), next, out;
      std::uint32_t h = Cache::kNoHandle;
      BranchList set = w.root();  // the set when it has no handle
      for (int depth = 0; depth < 12; ++depth) {
        const auto byte = static_cast<std::uint8_t>(alphabet[rng() % (depth < 3 ? 4 : alphabet.size())]);
        full_walk_step_many(want, byte, w.start, *w.table, *w.parsers, next);
        const std::uint32_t to = w.step(cache, h, h == Cache::kNoHandle ? &set : nullptr, byte, out);
        if (to == Cache::kDeadHandle) {
          ASSERT_TRUE(next.empty()) << "walk " << walk << " depth " << depth;
          break;
        }
        if (to == Cache::kNoHandle) {
          ASSERT_EQ(out, next) << "walk " << walk << " depth " << depth;
          ++exhausted;
          set = out;
        } else {
          ASSERT_EQ(cache.state(to), next) << "walk " << walk << " depth " << depth;
          ASSERT_EQ(cache.token_boundary_allowed(to, *w.table, *w.parsers),
                    token_end_allowed(next, *w.table, *w.parsers));
          if (h != Cache::kNoHandle) {
            // Asked again: the row answers, counted as a hit.
            const std::uint64_t hits = cache.counters().hits;
            ASSERT_EQ(w.step(cache, h, nullptr, byte, out), to);
            ASSERT_EQ(cache.counters().hits, hits + 1);
            ASSERT_EQ(cache.loop_byte(h, byte), to == h);
            ASSERT_EQ(cache.exit_byte(h, byte), to != h);
            if (to == h) {
              ASSERT_TRUE(cache.self_loop(h));
              ++looped;
            }
          }
        }
        h = to;
        std::swap(want, next);
      }
    }
    const Cache::Counters& n = cache.counters();
    EXPECT_GT(n.hits, n.misses);
    EXPECT_GT(n.max_branches, 1u);
    EXPECT_GT(looped, 0u);  // spaces, letters inside a word
    if (bound == 2048) {
      EXPECT_EQ(exhausted + n.exhausted, 0u);
      EXPECT_LT(cache.size(), 2048u);
    } else {
      EXPECT_EQ(cache.size(), 6u);
      EXPECT_GT(exhausted, 0u);
      EXPECT_GT(n.exhausted, 0u);
    }
  }
}

// A step whose successor finds no handle leaves its cell not computed.
TEST(ManyTransitionCache, FullCacheHandsTheSuccessorBack) {
  FlatWalk w(R"G(
start: "ab" | "ac"
)G");
  Cache cache(1, false, false);
  const BranchList root = w.root();
  BranchList out;
  EXPECT_EQ(w.step(cache, Cache::kNoHandle, &root, 'a', out), Cache::kNoHandle);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.cell(0, 'a'), Cache::kUnknownCell);
  // A dead step is recorded whatever the room.
  EXPECT_EQ(w.step(cache, 0, nullptr, 'z', out), Cache::kDeadHandle);
  EXPECT_EQ(cache.cell(0, 'z'), Cache::kDeadCell);
  EXPECT_TRUE(cache.exit_byte(0, 'z'));
}

// After "az" the one branch left lexes W under stacks that cannot shift
// it: with the one-branch mark and the check asked, the step is dead (and
// stays dead from the row); otherwise the set is interned and only its
// token-end answer says no. An empty set never ends a token.
TEST(ManyTransitionCache, OneBranchBoundaryCheck) {
  FlatWalk w(R"G(
start: X Y | Q W
X: "a"
Y: "b"
Q: "q"
W: "az"
)G");
  const BranchList root = w.root();
  for (const bool marked : {false, true})
    for (const bool asked : {false, true}) {
      SCOPED_TRACE(std::string(marked ? "marked" : "unmarked") + (asked ? ", check asked" : ""));
      Cache cache(16, marked, marked);
      BranchList out;
      const std::uint32_t a = w.step(cache, Cache::kNoHandle, &root, 'a', out, asked);
      ASSERT_LT(a, Cache::kDeadHandle);
      EXPECT_EQ(cache.state(a).size(), 2u);  // X ended, and the lexeme goes on
      const std::uint32_t az = w.step(cache, a, nullptr, 'z', out, asked);
      if (marked && asked) {
        EXPECT_EQ(az, Cache::kDeadHandle);
        EXPECT_EQ(w.step(cache, a, nullptr, 'z', out, false), Cache::kDeadHandle);
      } else {
        ASSERT_LT(az, Cache::kDeadHandle);
        ASSERT_EQ(cache.state(az).size(), 1u);
        EXPECT_FALSE(cache.token_boundary_allowed(az, *w.table, *w.parsers));
        EXPECT_EQ(cache.boundary(az), false);
      }
      // A successor the check let through is known to allow a token end.
      const std::uint32_t ab = w.step(cache, a, nullptr, 'b', out, asked);
      ASSERT_LT(ab, Cache::kDeadHandle);
      if (marked && asked && cache.state(ab).size() == 1) {
        EXPECT_EQ(cache.boundary(ab), true);
      }
      const std::uint32_t empty = *cache.intern(BranchList{});
      EXPECT_FALSE(cache.token_boundary_allowed(empty, *w.table, *w.parsers));
      EXPECT_EQ(cache.boundary(empty), false);
    }
}

}  // namespace
}  // namespace kestrum::dynamic_mask
