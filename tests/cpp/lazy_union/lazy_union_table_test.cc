// The lazy union table against the lexer's own set step (`step_all`): from
// random root sets, along random byte strings, every cell must name the
// union of the members' successors (one physical state as itself, several
// as an interned union whose member list is that set), with the accepting
// bit and metadata of that set; several threads share one cache at once,
// over each of the three physical bases. Then the table's edge cases.
#include "lazy_union/lazy_union_table.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "tokenizer/tokenizer_test_support.h"

namespace kestrum::lazy_union {
namespace {

using tokenizer::Tokenizer;
using tokenizer::testing::merged_dfa;
using tokenizer::testing::regex;
using tokenizer::testing::tokenizer_of;

std::shared_ptr<const Tokenizer> make_tokenizer(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> terms;
  for (const std::string& p : patterns) terms.push_back(regex(p));
  auto tok = std::make_shared<Tokenizer>(tokenizer_of(merged_dfa(terms), terms));
  EXPECT_FALSE(tok->has_epsilon_transitions());
  return tok;
}

// Keywords over identifiers, numbers, strings and blanks.
std::shared_ptr<const Tokenizer> keyword_lexer() {
  return make_tokenizer({"if", "in", "int", "for", "[a-z]+", "[0-9]+", "\"[a-z ]*\"", "[ ]+", "=|==|<=|<"});
}

// Flat cells of every state, 16- and 32-bit (dead all ones, bit 15 / 31
// for a target that matches a terminal).
struct Flat {
  std::vector<std::uint16_t> c16;
  std::vector<std::uint32_t> c32;
};
Flat flat_of(const Tokenizer& tok) {
  Flat f;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s)
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint32_t t = tok.get_transition(s, static_cast<std::uint8_t>(b));
      if (t == lexer::kDeadState) {
        f.c16.push_back(0xFFFF);
        f.c32.push_back(0xFFFFFFFF);
        continue;
      }
      const bool acc = !tok.matched_terminal_bitset(t).is_empty();
      f.c16.push_back(static_cast<std::uint16_t>(t | (acc ? 0x8000u : 0u)));
      f.c32.push_back(t | (acc ? kAcceptBit : 0u));
    }
  return f;
}

enum class Base { Flat16, Flat32, Tokenizer };

FullWalkLazyUnion::BaseTables tables_for(Base b, const Flat& f) {
  FullWalkLazyUnion::BaseTables t;
  if (b == Base::Flat16) t.flat16 = f.c16;
  if (b == Base::Flat32) t.flat32 = f.c32;
  return t;
}

// The members a state id stands for.
std::vector<std::uint32_t> members_of(FullWalkLazyUnion& t, std::uint32_t id) {
  if (id < t.base()) return {id};
  const MemberList& l = t.cache().subsets.at(id - t.base());
  return {l.begin(), l.end()};
}

// One thread's run: `rounds` tables, each from a random root set, stepped
// along random strings and checked against step_all of the member set.
void check_against_step_all(LazyUnionCacheCell& cell, std::shared_ptr<const Tokenizer> tok, const Flat& flat,
                            Base base, std::uint32_t seed, int rounds, std::string& failure) {
  const Tokenizer& k = *tok;
  std::mt19937 rng(seed);
  const std::string alphabet = "ifnort\"a z09=<x";
  for (int r = 0; r < rounds && failure.empty(); ++r) {
    std::vector<std::uint32_t> roots;
    const std::size_t n = 2 + rng() % 4;
    for (std::size_t i = 0; i < n; ++i) roots.push_back(static_cast<std::uint32_t>(rng() % k.num_states()));
    bool flag = false;
    std::optional<FullWalkLazyUnion> t =
        FullWalkLazyUnion::make(tok, tables_for(base, flat), cell.lock(), roots, flag, rng() % 2 == 0, true);
    if (!t) {
      failure = "no table";
      return;
    }
    std::vector<std::uint32_t> want(roots.begin(), roots.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    if (members_of(*t, t->root()) != want) failure = "root members differ";
    for (int len = 0; len < 24 && failure.empty(); ++len) {
      std::uint32_t cur = t->root();
      std::vector<std::uint32_t> ref = want;
      for (int step = 0; step < len; ++step) {
        const auto b = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
        const lexer::StateList next = k.step_all(ref, b);
        const std::uint32_t cellv = t->transition(cur, b);
        if (next.empty()) {
          if (cellv != kDeadCell) failure = "a dead set has a live cell";
          break;
        }
        if (cellv == kDeadCell) {
          failure = "a live set has the dead cell";
          break;
        }
        ref.assign(next.begin(), next.end());
        cur = cellv & ~kAcceptBit;
        bool accepting = false;
        BitSet matched(k.num_terminals), futures(k.num_terminals);
        for (std::uint32_t s : ref) {
          accepting = accepting || !k.matched_terminal_bitset(s).is_empty();
          matched.union_with(k.matched_terminal_bitset(s));
          futures.union_with(k.possible_future_terminals(s));
        }
        if (members_of(*t, cur) != ref) failure = "members differ from step_all";
        if (((cellv & kAcceptBit) != 0) != accepting) failure = "accepting bit differs";
        if (!(t->matched(cur) == matched) || !(t->futures(cur) == futures)) failure = "metadata differs";
        const std::uint64_t m = matched.count_ones();
        const std::uint32_t code =
            m == 0 ? kNoFinalizer : m > 1 ? kManyFinalizers : static_cast<std::uint32_t>(*matched.iter_ones().begin());
        if (t->finalizer_code(cur) != code) failure = "finalizer code differs";
        if (t->single_finalizer_continues(cur) != (m == 1 && futures.contains(code)))
          failure = "continuation differs";
        if (!failure.empty()) break;
      }
    }
    if (flag) failure = "a table within its limits was flagged";
  }
}

TEST(LazyUnionTable, AgreesWithStepAllFromSeveralThreadsSharingOneCache) {
  const auto tok = keyword_lexer();
  const Flat flat = flat_of(*tok);
  LazyUnionCacheCell cell;
  std::vector<std::string> failures(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      check_against_step_all(cell, tok, flat, static_cast<Base>(i % 3), 1000 + static_cast<std::uint32_t>(i), 60,
                             failures[i]);
    });
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
  EXPECT_GT(cell.lock().cache().subsets.size(), 10u) << "unions were interned and kept";
}

TEST(LazyUnionTable, BusyCacheIsNotWaitedFor) {
  LazyUnionCacheCell cell;
  std::optional<LazyUnionCacheGuard> held = cell.try_lock();
  ASSERT_TRUE(held);
  bool other = true;
  std::thread([&] { other = cell.try_lock().has_value(); }).join();
  EXPECT_FALSE(other);
  held.reset();
  EXPECT_TRUE(cell.try_lock().has_value());
}

struct Fixture {
  std::shared_ptr<const Tokenizer> tok = keyword_lexer();
  LazyUnionCacheCell cell;
  bool flag = false;
  std::optional<FullWalkLazyUnion> make(std::vector<std::uint32_t> roots, bool pair_keyed = false) {
    return FullWalkLazyUnion::make(tok, {}, cell.lock(), roots, flag, pair_keyed, true);
  }
};

TEST(LazyUnionTable, RootsAndInterning) {
  Fixture f;
  EXPECT_FALSE(f.make({3})) << "a single root makes no table";
  {
    auto t = f.make({4, 4});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->root(), 4u) << "equal roots are that state";
  }
  for (bool pair_keyed : {false, true}) {
    Fixture g;
    auto t = g.make({3, 5}, pair_keyed);
    ASSERT_TRUE(t);
    const std::uint32_t v = t->root();
    EXPECT_GE(v, t->base());
    const std::uint32_t again[] = {5, 3};
    EXPECT_EQ(t->intern_states(again), v);
    const bool in_pairs = t->cache().state_by_pair && t->cache().state_by_pair->contains((3ull << 32) | 5);
    EXPECT_EQ(in_pairs, pair_keyed);
    EXPECT_EQ(t->cache().state_by_subset.contains(MemberList{3, 5}), !pair_keyed);
  }
  {
    auto t = f.make({4, 7});
    ASSERT_TRUE(t);
    const std::uint32_t v = t->root();
    const std::uint32_t ids[] = {v, 4};
    EXPECT_EQ(t->intern_states(ids), v) << "[v, 4] with v = {4, 7} is v";
  }
  EXPECT_FALSE(f.flag);
}

TEST(LazyUnionTable, CapacityAndClearing) {
  Fixture g;
  {
    auto t = g.make({1, 2});
    ASSERT_TRUE(t);
    DynamicLazyUnionCache& c = t->cache();
    const std::uint32_t n = t->base();
    ASSERT_GE(n, 12u);
    std::mt19937 rng(7);
    while (c.subsets.size() < kVirtualStateReserve) {
      MemberList l;
      for (std::uint32_t s = 0; s < n; ++s)
        if (rng() % 2) l.push_back(s);
      if (l.size() >= 2) (void)intern_sorted_physical_inner(n, c, l, false);
    }
    EXPECT_FALSE(intern_sorted_physical_inner(n, c, MemberList{0, n - 1}, true)) << "the 8193rd union is refused";
    // A union that needs a new id is refused and flags the table; a cell
    // that needs one answers dead and stores nothing.
    std::uint32_t a = 0, b = 1;
    while (c.state_by_subset.contains(MemberList{a, b})) b = b + 1 < n ? b + 1 : (++a) + 1;
    const std::uint32_t pair[] = {a, b};
    EXPECT_FALSE(t->intern_states(pair));
    EXPECT_TRUE(g.flag);
    for (unsigned byte = 0; byte < 256; ++byte) {
      g.flag = false;
      const std::uint32_t cell = t->transition(t->root(), static_cast<std::uint8_t>(byte));
      if (g.flag) EXPECT_EQ(cell, kDeadCell);
    }
    EXPECT_EQ(c.subsets.size(), kVirtualStateReserve);
  }
  // More than 4095 unions at the start of a walk: the cache starts afresh.
  auto t = g.make({2, 3});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cache().subsets.size(), 1u);
}

TEST(LazyUnionTable, SparseRowsTurnDenseAtTheNinthByte) {
  Fixture f;
  auto t = f.make({0, 1});
  ASSERT_TRUE(t);
  const std::uint32_t v = t->root();
  ASSERT_GE(v, t->base());
  std::vector<std::uint32_t> cells;
  for (unsigned b = 0; b < 8; ++b) cells.push_back(t->transition(v, static_cast<std::uint8_t>('a' + b)));
  const DynamicLazyUnionRow& row = t->cache().rows[v - t->base()];
  EXPECT_FALSE(row.is_dense());
  EXPECT_EQ(row.sparse.size(), 8u);
  const std::uint32_t ninth = t->transition(v, 'z');
  const DynamicLazyUnionRow& same = t->cache().rows[v - t->base()];
  ASSERT_TRUE(same.is_dense());
  for (unsigned b = 0; b < 8; ++b) EXPECT_EQ((*same.dense)['a' + b], cells[b]);
  EXPECT_EQ((*same.dense)['z'], ninth);
  EXPECT_EQ((*same.dense)['Q'], kPendingCell);
  EXPECT_EQ(t->transition(v, 'Q'), kDeadCell) << "a union none of whose members moves is dead";
}

// A chain lexer whose states each leave on two bytes: a union of 64 or more
// of them builds its whole row at once after eight sparse pairs.
TEST(LazyUnionTable, WideUnionsMaterialiseTheirRow) {
  auto tok = make_tokenizer({"[ab]{1,90}c"});
  LazyUnionCacheCell cell;
  bool flag = false;
  std::vector<std::uint32_t> roots;
  for (std::uint32_t s = 0; s < tok->num_states() && roots.size() < 70; ++s)
    if (const auto n = tok->dynamic_direct_transition_count(s); n && *n >= 1 && *n <= 8) roots.push_back(s);
  ASSERT_GE(roots.size(), 64u);
  auto t = FullWalkLazyUnion::make(tok, {}, cell.lock(), roots, flag, false, true);
  ASSERT_TRUE(t);
  const std::uint32_t v = t->root();
  for (unsigned b = 0; b < 8; ++b) (void)t->transition(v, static_cast<std::uint8_t>('0' + b));
  EXPECT_FALSE(t->cache().rows[v - t->base()].is_dense());
  const std::uint32_t a = t->transition(v, 'a');
  const DynamicLazyUnionRow& row = t->cache().rows[v - t->base()];
  ASSERT_TRUE(row.is_dense()) << "the ninth byte materialised the row";
  std::vector<std::uint32_t> members(roots.begin(), roots.end());
  std::sort(members.begin(), members.end());
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t c = (*row.dense)[b];
    EXPECT_NE(c, kPendingCell) << "a materialised row is complete";
    const lexer::StateList next = tok->step_all(members, static_cast<std::uint8_t>(b));
    if (next.empty()) {
      EXPECT_EQ(c, kDeadCell) << b;
    } else {
      ASSERT_NE(c, kDeadCell) << b;
      EXPECT_EQ(members_of(*t, c & ~kAcceptBit), std::vector<std::uint32_t>(next.begin(), next.end())) << b;
    }
  }
  EXPECT_EQ(a, (*row.dense)['a']);
  EXPECT_FALSE(flag);
}

TEST(LazyUnionTable, FinalizerCodesOfUnions) {
  // After "x" both X and Y match, after "y" only Y, after "z" Z (which
  // grows), after "w" nothing yet.
  auto tok = make_tokenizer({"x", "[xy]", "z+", "wq"});
  LazyUnionCacheCell cell;
  bool flag = false;
  const std::uint32_t s0 = 0;
  const std::uint32_t sx = tok->get_transition(s0, 'x'), sz = tok->get_transition(s0, 'z');
  const std::uint32_t sy = tok->get_transition(s0, 'y'), sw = tok->get_transition(s0, 'w');
  struct Case {
    std::vector<std::uint32_t> roots;
    std::uint32_t code;
    bool continues;
  };
  const Case cases[] = {
      {{sx, sw}, kManyFinalizers, false},  // X and Y
      {{sy, sw}, 1, false},                // Y alone, cannot grow
      {{sy, sz}, kManyFinalizers, false},  // Y and Z
      {{sz, sw}, 2, true},                 // Z alone, grows
      {{s0, sw}, kNoFinalizer, false},
  };
  for (const Case& c : cases) {
    auto t = FullWalkLazyUnion::make(tok, {}, cell.lock(), c.roots, flag, false, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->finalizer_code(t->root()), c.code);
    EXPECT_EQ(t->single_finalizer_continues(t->root()), c.continues);
  }
  auto t = FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{s0, s0}, flag, false, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root(), s0);
  EXPECT_EQ(t->finalizer_code(t->root()), kNoFinalizer);
}

TEST(LazyUnionTable, IdentityClassesCombineMembers) {
  // "a*" loops on a with Y matched; "[ab]*b" loops on b and a at its
  // states; the union loops only on bytes both members loop on.
  auto tok = make_tokenizer({"a+", "b[ab]*", "c"});
  LazyUnionCacheCell cell;
  bool flag = false;
  const std::uint32_t sa = tok->get_transition(0, 'a'), sb = tok->get_transition(0, 'b');
  const Flat flat = flat_of(*tok);
  for (Base base : {Base::Flat16, Base::Tokenizer}) {
    auto t = FullWalkLazyUnion::make(tok, tables_for(base, flat), cell.lock(), std::vector<std::uint32_t>{sa, sb},
                                     flag, false, true);
    ASSERT_TRUE(t);
    const auto ka = t->proven_identity_byte_classes(sa);
    const auto ku = t->proven_identity_byte_classes(t->root());
    ASSERT_TRUE(ka && ku);
    EXPECT_TRUE((ka->identity_matched_bytes['a' / 64] >> ('a' % 64)) & 1u);
    EXPECT_TRUE((ku->identity_matched_bytes['a' / 64] >> ('a' % 64)) & 1u) << "both members loop on a, matched";
    EXPECT_FALSE((ku->identity_matched_bytes['b' / 64] >> ('b' % 64)) & 1u) << "only one member loops on b";
    EXPECT_EQ(t->continuation_witness_components(t->root()).size(), 2u);
  }
  // Nine members: no classes, no witness components.
  auto big = make_tokenizer({"[a-z]{1,12}"});
  std::vector<std::uint32_t> nine;
  for (std::uint32_t s = 0; nine.size() < 9; ++s) nine.push_back(s);
  auto t = FullWalkLazyUnion::make(big, {}, cell.lock(), nine, flag, false, true);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->proven_identity_byte_classes(t->root()));
  EXPECT_TRUE(t->continuation_witness_components(t->root()).empty());
}

TEST(LazyUnionTable, InvalidStatesAreReportedFlaggedAndAnsweredNeutrally) {
  Fixture f;
  auto t = f.make({1, 2});
  ASSERT_TRUE(t);
  const std::uint32_t bad = t->base() + 200;
  {
    test_support::ScopedEnv env("KESTRUM_PROFILE_INVALID_LAZY_UNION_STATE", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(t->transition(bad, 'a'), kDeadCell);
    EXPECT_TRUE(t->futures(bad).is_empty());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[kestrum/profile][invalid_lazy_union_state] state=" + std::to_string(bad) +
                             " base=" + std::to_string(t->base()) + " index=200 subsets=1 rows=1 metadata=1 reserved=8192";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "one line per query";
  }
  EXPECT_TRUE(f.flag);
  f.flag = false;
  {
    test_support::ScopedEnv env("KESTRUM_PROFILE_INVALID_LAZY_UNION_STATE", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t->finalizer_code(bad), kNoFinalizer);
    EXPECT_TRUE(t->matched_terminals(bad).empty());
    EXPECT_FALSE(t->proven_identity_byte_classes(bad));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(f.flag);
  // Metadata shorter than the other two lists: invalid as well.
  f.flag = false;
  t->cache().metadata.pop_back();
  EXPECT_EQ(t->transition(t->root(), 'a'), kDeadCell);
  EXPECT_TRUE(f.flag);
}

// The cache answers for one tokenizer: another one, even of the same shape
// and at the address of a freed one, starts it afresh.
TEST(LazyUnionTable, AnotherTokenizerNeverReadsTheCache) {
  LazyUnionCacheCell cell;
  bool flag = false;
  for (int round = 0; round < 20; ++round) {
    auto tok = keyword_lexer();
    auto t = FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{1, 2}, flag, false, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->cache().subsets.size(), 1u) << "round " << round;
    (void)t->transition(t->root(), 'i');
    (void)t->intern_states(std::vector<std::uint32_t>{3, 4});
  }
  auto tok = keyword_lexer();
  for (int i = 0; i < 2; ++i) {
    auto t = FullWalkLazyUnion::make(tok, {}, cell.lock(), std::vector<std::uint32_t>{3, 4}, flag, false, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->cache().subsets.size(), i == 0 ? 1u : 2u) << "the same tokenizer keeps its unions";
    (void)t->intern_states(std::vector<std::uint32_t>{5, 6});
  }
}

TEST(LazyUnionTable, CanonicalTargets) {
  struct Case {
    std::vector<std::uint32_t> in, out;
  };
  const Case cases[] = {{{5, 3, 5}, {3, 5}}, {{3, 3, 5}, {3, 5}}, {{}, {}}, {{9}, {9}}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> v = c.in;
    canonicalize_lazy_targets(v);
    EXPECT_EQ(v, c.out);
  }
  std::mt19937 rng(3);
  for (int n : {25, 60}) {
    std::vector<std::uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(rng() % 30);
    std::vector<std::uint32_t> want = v;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    canonicalize_lazy_targets(v);
    EXPECT_EQ(v, want);
  }
}

}  // namespace
}  // namespace kestrum::lazy_union
