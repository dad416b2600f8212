// Hot-slot cells of the configuration table: every cell and query of a
// hot-slot coordinate against the scan cache stepping its raw coordinate,
// the row codes and their counters, the slot cap, errors, the per-thread
// store of persisted caches, and the virtual dense row store.
//
// Whole walks over the table (lane included) are compared with the commit
// oracle in mask_oracle_test.cc and route_matrix_test.cc.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "absl/container/flat_hash_set.h"
#include "constraint/constraint_fixture.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/hot_scalar_cache.h"
#include "dynamic_mask/virtual_dense_rows.h"
#include "dynamic_mask/walk_tables.h"
#include "mask_fill/runtime_prepare.h"
#include "support/commit_oracle.h"
#include "support/partitioned_lexer.h"

namespace kestrum::dynamic_mask {
namespace {

constexpr std::size_t kLongRun = 300;

// A lexer with epsilon moves (one part per terminal, joined at the start)
// and a literal long enough to fill every hot slot: "q", 300 'x', "!".
std::shared_ptr<const constraint::Constraint> epsilon_constraint() {
  static const std::shared_ptr<const constraint::Constraint> built = [] {
    const std::string text = "start: item+\nitem: LONG | WORD | NUM\nLONG: \"q" + std::string(kLongRun, 'x') +
                             "!\"\nWORD: /ab+/\nNUM: /[0-9]+/\n%ignore \" \"\n";
    const constraint::commit_oracle::GrammarCase gc{"hot slots", false, text.c_str(), {}};
    const grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
    const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(
        {{0, "q"}, {1, "x"}, {2, "xx"}, {3, "ab"}, {4, "b"}, {5, "1"}, {6, " "}, {7, "!"}}));
    constraint::Constraint c = constraint::constraint_testing::build_record(def, vocab);
    test_support::install_partitioned_tokenizer(c, def);
    rebuild_dynamic_runtime_caches(c);
    return std::make_shared<const constraint::Constraint>(std::move(c));
  }();
  return built;
}

struct Walk {
  std::shared_ptr<const constraint::Constraint> c = epsilon_constraint();
  DynamicNfaScanCache cache{*c, *c->tokenizer, true};
  FullWalkConfigTransitions table{cache, c->tokenizer_start_state()};
  std::uint32_t root = table.root_state(c->tokenizer_start_state());

  // The coordinate after feeding `bytes` from the root.
  std::uint32_t after(const std::string& bytes) {
    std::uint32_t s = root;
    for (unsigned char b : bytes) {
      const WalkCell w = table.cell(s, b);
      EXPECT_FALSE(w.dead()) << bytes;
      s = w.target;
    }
    return s;
  }
};

std::uint8_t slot_of(std::uint32_t coordinate) {
  EXPECT_TRUE(is_hot_slot_coordinate(coordinate)) << std::hex << coordinate;
  return static_cast<std::uint8_t>(coordinate);
}

// Every cell of every coordinate reachable from the root (breadth first,
// at most 1200 coordinates) against the scan cache stepping the physical
// coordinate: the same successor, the same finalizer, a hot slot only for
// a plain state, the slot's row code matching the answer, and every query
// of a hot slot answered as for its raw coordinate.
TEST(HotSlotCells, EveryCellAndQueryAgreesWithTheScanCache) {
  Walk w;
  const tokenizer::Tokenizer& tok = *w.c->tokenizer;
  ASSERT_TRUE(tok.has_epsilon_transitions());
  DynamicNfaScanCache& ref = w.cache;  // interned ids are canonical within one cache
  std::deque<std::uint32_t> queue{w.root};
  absl::flat_hash_set<std::uint32_t> seen{w.root};
  std::size_t hot_cells = 0;  // live cells of hot slots
  while (!queue.empty() && seen.size() < 1200) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    const std::uint32_t p = w.table.physical_coordinate(s);
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      const WalkCell got = w.table.cell(s, byte);
      const WalkCell again = w.table.cell(s, byte);
      EXPECT_EQ(got.target, again.target);
      EXPECT_EQ(got.finalizer, again.finalizer);
      const std::uint32_t want = ref.step_config(p, byte);
      if (want == kDeadConfig) {
        EXPECT_TRUE(got.dead()) << s << " " << b;
        if (is_hot_slot_coordinate(s)) {
          EXPECT_EQ(w.table.hot_scalar().cell(slot_of(s), byte), kHotDead);
        }
        continue;
      }
      ASSERT_FALSE(got.dead()) << s << " " << b;
      EXPECT_EQ(w.table.physical_coordinate(got.target), want) << s << " " << b;
      EXPECT_EQ(got.finalizer, !ref.config_matched(want).is_empty());
      if (is_hot_slot_coordinate(got.target)) {
        ASSERT_TRUE(hot_scalar_cache_enabled());
        const std::uint32_t q = want & ~kRawConfigTag;
        EXPECT_TRUE(ref.is_raw(want));
        EXPECT_FALSE(tok.state_has_epsilon_transitions(q));
        EXPECT_TRUE(tok.matched_terminal_bitset(q).is_empty());
      }
      if (is_hot_slot_coordinate(s)) {
        ++hot_cells;
        const std::uint8_t code = w.table.hot_scalar().cell(slot_of(s), byte);
        if (is_hot_slot_coordinate(got.target)) {
          EXPECT_EQ(code, slot_of(got.target));
        } else {
          EXPECT_EQ(code, kHotEscape);
        }
      }
      if (seen.insert(got.target).second) queue.push_back(got.target);
    }
    if (!is_hot_slot_coordinate(s)) continue;
    // Queries of the hot slot against those of its raw coordinate.
    EXPECT_TRUE(w.table.is_raw(s));
    EXPECT_FALSE(w.table.stable_coordinate(s));
    EXPECT_EQ(w.table.boundary_key(s), w.table.boundary_key(p));
    EXPECT_EQ(w.table.is_start(s), w.table.is_start(p));
    EXPECT_EQ(w.table.finalizer_code(s), w.table.finalizer_code(p));
    EXPECT_EQ(w.table.matched_terminals(s), w.table.matched_terminals(p));
    EXPECT_EQ(&w.table.futures(s), &w.table.futures(p));
    EXPECT_EQ(w.table.single_finalizer_continues(s), w.table.single_finalizer_continues(p));
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t) {
      EXPECT_EQ(w.table.matches(s, t), w.table.matches(p, t));
      EXPECT_EQ(w.table.future_contains(s, t), w.table.future_contains(p, t));
    }
    const std::uint32_t pair[] = {s, w.root};
    const std::uint32_t raw_pair[] = {p, w.root};
    EXPECT_EQ(w.table.merge_states(pair), w.table.merge_states(raw_pair));
    const std::uint32_t twice[] = {s, s};
    EXPECT_EQ(w.table.merge_states(twice), std::optional<std::uint32_t>(p));
  }
  EXPECT_TRUE(queue.empty());
  if (hot_scalar_cache_enabled()) {
    EXPECT_EQ(hot_cells, kHotSlots);  // every slot's one live byte
    EXPECT_EQ(w.table.hot_scalar().size(), kHotSlots);
  } else {
    EXPECT_EQ(hot_cells, 0u);
  }
  EXPECT_TRUE(w.table.recorded_error().empty());
  EXPECT_EQ(std::move(w.table).finish(), std::nullopt);
}

// Row codes and counters: a first visit fills the code and counts a miss,
// later visits read the row; an escape code counts `slow` on every visit.
TEST(HotSlotCells, CodesAndCounters) {
  if (!hot_scalar_cache_enabled()) GTEST_SKIP() << "the hot-scalar cache is off";
  Walk w;
  FullWalkHotScalarCache& hot = w.table.hot_scalar();
  const std::uint32_t q = w.after("q");  // a plain state, promoted on the configuration path
  const std::uint32_t a = w.after("a");
  struct Case {
    const char* what;
    std::uint32_t from;
    char byte;
    std::uint8_t code;       // the code after the first visit (a slot: any code below kHotEscape)
    bool finalizer;
    std::uint64_t slow_per_visit;
  };
  const Case cases[] = {
      {"plain successor", q, 'x', 0, false, 0},
      {"dead successor", q, '!', kHotDead, false, 0},
      {"successor ending a terminal", a, 'b', kHotEscape, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::uint8_t slot = slot_of(k.from);
    const auto byte = static_cast<std::uint8_t>(k.byte);
    ASSERT_EQ(hot.cell(slot, byte), kHotUnknown);
    const std::uint64_t misses = hot.misses, slow = hot.slow;
    const WalkCell first = w.table.cell(k.from, byte);
    EXPECT_EQ(hot.misses, misses + 1);
    EXPECT_EQ(hot.slow, slow + k.slow_per_visit);
    const std::uint8_t code = hot.cell(slot, byte);
    if (k.code < kHotEscape) {
      EXPECT_LT(code, kHotEscape);
      EXPECT_EQ(first.target, kHotSlotCoordinateBase | code);
    } else {
      EXPECT_EQ(code, k.code);
    }
    EXPECT_EQ(first.finalizer, k.finalizer);
    const WalkCell second = w.table.cell(k.from, byte);
    EXPECT_EQ(second.target, first.target);
    EXPECT_EQ(hot.misses, misses + 1);
    EXPECT_EQ(hot.slow, slow + 2 * k.slow_per_visit);
    if (k.code == kHotEscape) {
      // The raw coordinate of the successor state, from the scan cache.
      const std::uint32_t n = w.c->tokenizer->get_transition(hot.state(slot), byte);
      EXPECT_EQ(first.target, w.cache.config_for_raw_start(n));
    }
  }
}

// With 253 states held, a new plain successor escapes with its raw
// coordinate, while held successors keep their slots.
TEST(HotSlotCells, SlotCapLeavesLaterStatesRaw) {
  if (!hot_scalar_cache_enabled()) GTEST_SKIP() << "the hot-scalar cache is off";
  Walk w;
  std::uint32_t s = w.after("q");
  std::vector<std::uint32_t> path{s};
  for (std::size_t i = 0; i < kLongRun; ++i) path.push_back(s = w.table.cell(s, 'x').target);
  FullWalkHotScalarCache& hot = w.table.hot_scalar();
  ASSERT_EQ(hot.size(), kHotSlots);
  std::size_t first_raw = path.size();
  for (std::size_t i = 0; i < path.size(); ++i)
    if (!is_hot_slot_coordinate(path[i])) {
      first_raw = i;
      break;
    }
  ASSERT_LT(first_raw, path.size());
  EXPECT_TRUE(w.table.is_raw(path[first_raw]));
  EXPECT_EQ(hot.cell(slot_of(path[first_raw - 1]), 'x'), kHotEscape);
  for (std::size_t i = first_raw; i < path.size(); ++i) EXPECT_FALSE(is_hot_slot_coordinate(path[i])) << i;
  // Held successors still answer their slots, from the row.
  const std::uint64_t misses = hot.misses;
  for (std::size_t i = 0; i + 1 < first_raw; ++i) EXPECT_EQ(w.table.cell(path[i], 'x').target, path[i + 1]);
  EXPECT_EQ(hot.misses, misses);
}

// A slot the cache does not hold: an error (replacing an earlier one) and
// a dead answer, without reading outside the rows.
TEST(HotSlotCells, UnheldSlotIsAnError) {
  Walk w;
  w.table.record_error("earlier");
  const std::uint8_t unheld = static_cast<std::uint8_t>(w.table.hot_scalar().size());
  EXPECT_TRUE(w.table.hot_cell_slow(unheld, 'x').dead());
  EXPECT_EQ(w.table.recorded_error(), "invalid full-walk hot scalar state");
  EXPECT_TRUE(w.table.cell(kHotSlotCoordinateBase | 252u, 'x').dead());
  EXPECT_EQ(std::move(w.table).finish(), std::optional<std::string>("invalid full-walk hot scalar state"));
}

TEST(HotSlotCells, PhysicalCoordinate) {
  Walk w;
  FullWalkHotScalarCache& hot = w.table.hot_scalar();
  for (std::uint32_t q : {11u, 12u, 7u}) ASSERT_TRUE(hot.intern(q));
  const std::uint32_t slot2 = kHotSlotCoordinateBase | 2u;
  if (!hot_scalar_cache_enabled()) {
    EXPECT_EQ(w.table.physical_coordinate(slot2), slot2);
    return;
  }
  EXPECT_EQ(w.table.physical_coordinate(slot2), kRawConfigTag | 7u);
  EXPECT_EQ(w.table.physical_coordinate(kHotSlotCoordinateBase | 3u), kHotSlotCoordinateBase | 3u);  // not held
  for (std::uint32_t c : {5u, kRawConfigTag | 5u, kDeadCoordinate}) EXPECT_EQ(w.table.physical_coordinate(c), c);
  ASSERT_TRUE(hot.intern(0x7FFFFFFCu));
  EXPECT_THROW((void)w.table.physical_coordinate(kHotSlotCoordinateBase | 3u), InternalInvariantViolation);
}

// A lexer owner of its own at `c`'s lexer's address: another lexer as
// far as the store can tell, at the very same address.
std::shared_ptr<const tokenizer::Tokenizer> lexer_at_same_address() {
  return std::shared_ptr<const tokenizer::Tokenizer>(std::make_shared<int>(0), epsilon_constraint()->tokenizer.get());
}

// The per-thread store: a cache handed back after a walk comes back for
// the same lexer and generation only, once, with its counts.
TEST(HotScalarPersistStore, RestoresOnlyForItsKey) {
  const auto lexer = lexer_at_same_address();
  const auto other = lexer_at_same_address();
  {
    HotScalarCacheHandle h(lexer, 4, true);
    ASSERT_TRUE(h.persistent());
    EXPECT_EQ(h.get().size(), 0u);
    ASSERT_TRUE(h.get().intern(9));
    h.get().misses = 3;
    h.get().slow = 1;
    h.hand_back();
    EXPECT_EQ(h.get().size(), 0u);
  }
  struct Case {
    const char* what;
    const std::shared_ptr<const tokenizer::Tokenizer>* lexer;
    std::uint64_t generation;
    bool restored;
  };
  const Case cases[] = {
      {"another generation", &lexer, 5, false},
      {"another lexer at the same address", &other, 4, false},
      {"the key", &lexer, 4, true},
      {"the key, already taken out", &lexer, 4, false},
  };
  std::optional<HotScalarCacheHandle> taken;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.restored) {
      HotScalarCacheHandle h(*k.lexer, k.generation, true);
      EXPECT_EQ(h.get().size(), 0u);
      continue;
    }
    taken.emplace(*k.lexer, k.generation, true);
    ASSERT_EQ(taken->get().size(), 1u);
    EXPECT_EQ(taken->get().state(0), 9u);
    EXPECT_EQ(taken->get().misses, 3u);
    EXPECT_EQ(taken->get().slow, 1u);
  }
  // Counts keep growing across walks; a handle dropped without handing
  // back (a failed walk) leaves no entry.
  ++taken->get().misses;
  taken->hand_back();
  taken.reset();
  {
    HotScalarCacheHandle h(lexer, 4, true);
    EXPECT_EQ(h.get().misses, 4u);
  }
  HotScalarCacheHandle none(lexer, 4, true);
  EXPECT_EQ(none.get().size(), 0u);
  // Without persistence the handle lends the thread's storage, cleared.
  HotScalarCacheHandle lent(lexer, 4, false);
  EXPECT_FALSE(lent.persistent());
  EXPECT_EQ(lent.get().size(), 0u);
}

// A lexer freed after its cache was handed back never gets it again, even
// when a new lexer takes its address.
TEST(HotScalarPersistStore, FreedLexerMisses) {
  for (int round = 0; round < 4; ++round) {
    const auto lexer = lexer_at_same_address();
    HotScalarCacheHandle h(lexer, 0, true);
    EXPECT_EQ(h.get().size(), 0u) << round;
    ASSERT_TRUE(h.get().intern(static_cast<std::uint32_t>(round)));
    h.hand_back();
  }
}

// With persistence switched on, a finished table hands its cache to the
// next table over the same lexer and generation.
TEST(HotScalarPersistStore, TablesShareSlotsAcrossWalks) {
  if (!hot_scalar_cache_enabled() || !hot_scalar_persist_enabled())
    GTEST_SKIP() << "needs KESTRUM_EXPERIMENT_HOT_SCALAR_PERSIST";
  const auto c = epsilon_constraint();
  DynamicNfaScanCache cache(*c, *c->tokenizer, true);
  ConfigTableOptions options;
  options.lexer = c->tokenizer;
  options.generation = 77;
  std::uint32_t first_slot;
  std::size_t held;
  {
    FullWalkConfigTransitions t(cache, c->tokenizer_start_state(), options);
    first_slot = t.cell(t.root_state(c->tokenizer_start_state()), 'q').target;
    ASSERT_TRUE(is_hot_slot_coordinate(first_slot));
    (void)t.cell(first_slot, 'x');
    held = t.hot_scalar().size();
    EXPECT_EQ(std::move(t).finish(), std::nullopt);
  }
  FullWalkConfigTransitions t(cache, c->tokenizer_start_state(), options);
  EXPECT_EQ(t.hot_scalar().size(), held);
  EXPECT_EQ(t.cell(t.root_state(c->tokenizer_start_state()), 'q').target, first_slot);
  const std::uint64_t misses = t.hot_scalar().misses;
  (void)t.cell(first_slot, 'x');  // a code learned by the earlier walk
  EXPECT_EQ(t.hot_scalar().misses, misses);
  // While this table holds the cache, another one starts empty.
  FullWalkConfigTransitions beside(cache, c->tokenizer_start_state(), options);
  EXPECT_EQ(beside.hot_scalar().size(), 0u);
}

// ---------------------------------------------------------------------------
// Virtual dense rows, through a key source standing in for the lexer.

TEST(VirtualDenseRows, RowsPerKeyAskedOncePerState) {
  VirtualDenseRows rows;
  std::vector<std::uint32_t> asked;
  // States 100 and 101 share a key, 102 has another, 103 has none.
  auto key_of = [&](std::uint32_t s) -> std::optional<VirtualDenseKey> {
    asked.push_back(s);
    if (s == 103) return std::nullopt;
    return VirtualDenseKey{s == 102 ? 2u : 1u, 9u};
  };
  struct Case {
    std::uint32_t state;
    std::optional<std::uint32_t> row;
    std::size_t rows_after;
    std::size_t asked_after;
  };
  const Case cases[] = {
      {100, 0u, 1, 1},  {101, 0u, 1, 2},  // the second state of a key gets its row from the map
      {102, 1u, 2, 3},  {103, std::nullopt, 2, 4},
      {103, std::nullopt, 2, 4},          // remembered as having no row: the lexer is not asked again
      {101, 0u, 2, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    EXPECT_EQ(rows.row_for_raw_state(k.state, key_of), k.row);
    EXPECT_EQ(rows.row_count(), k.rows_after);
    EXPECT_EQ(asked.size(), k.asked_after);
  }
  EXPECT_EQ(rows.virtual_dense_row_index.at(103), VirtualDenseRows::kNoRow);
  // Cells start unfilled and are written once.
  EXPECT_EQ(rows.cell(0, 'a'), VirtualDenseRows::kUnfilledCell);
  rows.fill_cell(0, 'a', 0x1'8000'0005u);
  rows.fill_cell(0, 'a', 7);
  EXPECT_EQ(rows.cell(0, 'a'), 0x1'8000'0005u);
}

// The lexer side: no key without a horizon, and none for a state of no
// virtual runtime; the table finds no row for such states either.
TEST(VirtualDenseRows, LexerKeys) {
  const auto c = epsilon_constraint();
  const tokenizer::Tokenizer& tok = *c->tokenizer;
  EXPECT_EQ(virtual_dense_key(tok, tok.num_states(), 0), std::nullopt);
  EXPECT_EQ(virtual_dense_key(tok, 1, 64), std::nullopt);
  Walk w;
  EXPECT_EQ(w.table.virtual_dense_row_for_raw_state(tok.num_states() + 3), std::nullopt);
  EXPECT_EQ(w.table.virtual_dense_rows().row_count(), 0u);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
