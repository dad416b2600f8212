#include "parse_table/action_row.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>

namespace kestrum::parse_table {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, Action>>;
using Form = ActionRow::Form;

Action sh(std::uint32_t t) { return Action::shift(t, false); }
Action rd(std::uint32_t nt) { return Action::reduce(nt, 1); }

// The cells a row yields, as an ordered map (iteration must not repeat a
// terminal).
std::map<std::uint32_t, Action> cells(const ActionRow& row) {
  std::map<std::uint32_t, Action> out;
  row.for_each([&](std::uint32_t t, const Action& a) {
    EXPECT_TRUE(out.emplace(t, a).second) << "terminal " << t << " yielded twice";
  });
  return out;
}

// `get` must agree with iteration for every terminal in [0, limit) and eof.
void expect_lookup_matches_iteration(const ActionRow& row, std::uint32_t limit) {
  const auto c = cells(row);
  for (std::uint32_t t = 0; t < limit; ++t) {
    const Action* a = row.get(t);
    auto it = c.find(t);
    ASSERT_EQ(a != nullptr, it != c.end()) << t;
    if (a) { EXPECT_EQ(*a, it->second); }
  }
  auto it = c.find(kEofTerminal);
  ASSERT_EQ(row.get(kEofTerminal) != nullptr, it != c.end());
}

ActionRow sparse(Pairs p) { return ActionRow::from_pairs(std::move(p)); }

TEST(CompressDefaultTest, ChoiceOfTheDefaultForm) {
  struct Case {
    const char* name;
    std::uint32_t n;
    Pairs pairs;
    bool compressed;
  };
  Pairs nine_distinct;  // 10 terminals, 9 distinct actions, sh(1) twice
  for (std::uint32_t t = 0; t < 10; ++t) nine_distinct.emplace_back(t, sh(t == 9 ? 1 : t));
  Pairs six_same, five_same;
  for (std::uint32_t t = 0; t < 6; ++t) six_same.emplace_back(t, rd(3));
  five_same = six_same;
  five_same[5].second = rd(4);
  const Case cases[] = {
      {"one action repeated pays", 10, nine_distinct, true},
      {"six equal of ten", 10, six_same, true},
      {"five equal and one other", 10, five_same, false},
      {"n=2 both equal", 2, {{0, sh(1)}, {1, sh(1)}}, true},
      {"n=1 one entry", 1, {{0, sh(1)}}, false},
      {"n=3 two entries", 3, {{0, sh(1)}, {1, sh(1)}}, false},
      {"all distinct", 4, {{0, sh(0)}, {1, sh(1)}, {2, sh(2)}, {3, sh(3)}}, false},
      {"empty", 4, {}, false},
      {"n=0", 0, {{0, sh(1)}}, false},
      {"eof action", 2, {{0, sh(1)}, {1, sh(1)}, {kEofTerminal, sh(1)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRow row = sparse(c.pairs);
    const auto before = cells(row);
    row.compress_default(c.n);
    EXPECT_EQ(row.form() == Form::Default, c.compressed);
    // Compression never changes a cell below n.
    const auto after = cells(row);
    for (std::uint32_t t = 0; t < c.n; ++t) {
      auto b = before.find(t);
      auto a = after.find(t);
      ASSERT_EQ(b != before.end(), a != after.end()) << t;
      if (a != after.end()) { EXPECT_EQ(a->second, b->second); }
    }
  }
  ActionRow row = sparse(nine_distinct);
  row.compress_default(10);
  ASSERT_EQ(row.form(), Form::Default);
  EXPECT_EQ(row.as_default()->default_action, sh(1));
  EXPECT_EQ(row.as_default()->exceptions.size(), 8u);
  ActionRow six = sparse(six_same);
  six.compress_default(10);
  ASSERT_EQ(six.form(), Form::Default);
  for (std::uint32_t t = 6; t < 10; ++t) {
    const auto* e = six.as_default()->exceptions.get(t);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->has_value());
  }
}

ActionRow default_row() {
  // default sh(1) on 0..9; 2 -> rd(5); 3 -> none.
  Pairs p;
  for (std::uint32_t t = 0; t < 10; ++t)
    if (t != 3) p.emplace_back(t, t == 2 ? rd(5) : sh(1));
  ActionRow row = sparse(p);
  row.compress_default(10);
  EXPECT_EQ(row.form(), Form::Default);
  return row;
}

TEST(DefaultRowTest, LookupAndIteration) {
  ActionRow row = default_row();
  EXPECT_EQ(*row.get(0), sh(1));
  EXPECT_EQ(*row.get(2), rd(5));
  EXPECT_EQ(row.get(3), nullptr);
  EXPECT_EQ(row.get(10), nullptr);
  EXPECT_EQ(row.get(kEofTerminal), nullptr);
  std::vector<std::uint32_t> keys;
  row.for_each_key([&](std::uint32_t t) { keys.push_back(t); });
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(row.len(), 9u);
}

TEST(DefaultRowTest, ExceptionsAtOrAboveTheCountAreIgnored) {
  DefaultActionRow d;
  d.default_action = sh(1);
  d.num_terminals = 2;
  d.exceptions.insert(5, std::optional<Action>(rd(1)));
  ActionRow row{std::move(d)};
  EXPECT_EQ(row.get(5), nullptr);
  EXPECT_EQ(cells(row).size(), 2u);
  row.expand_default_to_sparse();
  EXPECT_EQ(row.form(), Form::Sparse);
  EXPECT_EQ(cells(row).size(), 2u);
}

TEST(DefaultRowTest, Edits) {
  ActionRow row = default_row();
  // Inserting the default over an exception removes the exception.
  auto prev = row.insert(2, sh(1));
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(*prev, rd(5));
  EXPECT_EQ(row.as_default()->exceptions.get(2), nullptr);
  EXPECT_FALSE(row.insert(3, sh(1)).has_value());  // "none" gave nothing
  EXPECT_EQ(*row.get(3), sh(1));
  // Removing a defaulted terminal leaves a "none" exception.
  auto removed = row.remove(4);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, sh(1));
  EXPECT_EQ(row.get(4), nullptr);
  EXPECT_FALSE(row.remove(4).has_value());
  EXPECT_EQ(row.form(), Form::Default);
  // A terminal at the count turns the row Sparse with every implied pair.
  const auto before = cells(row);
  EXPECT_FALSE(row.insert(10, rd(9)).has_value());
  EXPECT_EQ(row.form(), Form::Sparse);
  auto expected = before;
  expected.emplace(10, rd(9));
  EXPECT_EQ(cells(row), expected);
}

Pairs indexed_pairs(std::size_t n, std::uint32_t last_terminal) {
  Pairs p;
  for (std::size_t i = 0; i + 1 < n; ++i) p.emplace_back(static_cast<std::uint32_t>(i), sh(i));
  p.emplace_back(last_terminal, rd(1));
  return p;
}

TEST(IndexedRowTest, FromIndexedEntries) {
  struct Case {
    const char* name;
    Pairs pairs;
    Form form;
  };
  Pairs repeated = indexed_pairs(10, 40);
  repeated[3].first = 5;
  Pairs two_eof = indexed_pairs(10, kEofTerminal);
  two_eof[0].first = kEofTerminal;
  Pairs only_eof(9, {kEofTerminal, sh(1)});
  const Case cases[] = {
      {"8 pairs", indexed_pairs(8, 40), Form::Sparse},
      {"9 pairs", indexed_pairs(9, 16383), Form::Indexed},
      {"254 pairs", indexed_pairs(254, 300), Form::Indexed},
      {"255 pairs", indexed_pairs(255, 300), Form::Sparse},
      {"terminal 16384", indexed_pairs(9, 16384), Form::Sparse},
      {"repeated terminal", repeated, Form::Sparse},
      {"two eof pairs", two_eof, Form::Sparse},
      {"only eof pairs", only_eof, Form::Sparse},
      {"one eof pair", indexed_pairs(12, kEofTerminal), Form::Indexed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRow row = ActionRow::from_indexed_entries(c.pairs);
    EXPECT_EQ(row.form(), c.form);
    // Reference: inserting the pairs in order.
    std::map<std::uint32_t, Action> ref;
    for (const auto& [t, a] : c.pairs) ref.insert_or_assign(t, a);
    EXPECT_EQ(cells(row), ref);
    expect_lookup_matches_iteration(row, 16400);
  }
  ActionRow big = ActionRow::from_indexed_entries(indexed_pairs(9, 16383));
  EXPECT_EQ(big.as_indexed()->slots.size(), 16384u);
}

TEST(IndexedRowTest, LookupEofAndExpansion) {
  Pairs p = indexed_pairs(12, kEofTerminal);
  ActionRow row = ActionRow::from_indexed_entries(p);
  ASSERT_EQ(row.form(), Form::Indexed);
  EXPECT_EQ(*row.get(kEofTerminal), rd(1));
  EXPECT_EQ(row.get(11), nullptr);
  EXPECT_EQ(row.get(100000), nullptr);
  std::vector<std::uint32_t> keys;
  row.for_each_key([&](std::uint32_t t) { keys.push_back(t); });
  EXPECT_EQ(keys.back(), kEofTerminal);
  row.expand_runtime_rows_to_sparse();
  EXPECT_EQ(row.form(), Form::Sparse);
  EXPECT_EQ(row.as_sparse()->form(), ActionSparseRow::Form::Large);
  // compress_default expands even when it does not compress.
  ActionRow again = ActionRow::from_indexed_entries(p);
  again.compress_default(1000);
  EXPECT_EQ(again.form(), Form::Sparse);
  // Editing an indexed row makes it Sparse.
  ActionRow edited = ActionRow::from_indexed_entries(p);
  edited.remove(0);
  EXPECT_EQ(edited.form(), Form::Sparse);
  EXPECT_EQ(cells(edited).size(), 11u);
}

TEST(IndexedRowTest, MalformedSlotsNeverReadOutsideEntries) {
  IndexedActionRow x;
  x.slots = {0, 7, 254};
  x.eof_slot = 9;
  x.entries = {{0, sh(1)}};
  ActionRow row{std::move(x)};
  EXPECT_EQ(*row.get(0), sh(1));
  EXPECT_EQ(row.get(1), nullptr);
  EXPECT_EQ(row.get(2), nullptr);
  EXPECT_EQ(row.get(kEofTerminal), nullptr);
}

TEST(ActionRowTest, ForEachValueMutMakesSparse) {
  ActionRow row = default_row();
  row.for_each_value_mut([](Action& a) {
    if (auto* s = a.get_if<Action::Shift>()) s->target += 100;
  });
  EXPECT_EQ(row.form(), Form::Sparse);
  EXPECT_EQ(*row.get(0), sh(101));
  EXPECT_EQ(*row.get(2), rd(5));
}

Result<ActionRow> read_row(std::span<const std::uint8_t> bytes) {
  RecordDecoder in(bytes);
  ActionRow r;
  if (!ActionRow::read_record(in, r)) return Error::serialization(in.error());
  return r;
}

TEST(ActionRowRecordTest, RoundTripKeepsTheForm) {
  const ActionRow rows[] = {
      sparse({{1, sh(2)}, {kEofTerminal, Action::accept()}}),
      default_row(),
      ActionRow::from_indexed_entries(indexed_pairs(12, kEofTerminal)),
      ActionRow(),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug_string());
    ByteWriter w;
    row.write_record(w);
    const auto bytes = w.take();
    EXPECT_EQ(bytes.size(), row.record_size());
    auto back = read_row(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->form(), row.form());
    EXPECT_TRUE(back->same_cells(row));
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(read_row(std::span(bytes).first(n)).ok());
  }
  EXPECT_EQ(read_row(std::vector<std::uint8_t>{3, 0, 0, 0}).error().message(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// An indexed row read from bytes must be one `from_indexed_entries` could
// build: each entry in its own slot, no other slot set. Otherwise lookups
// (by slot) and iteration (by entry) disagree, or a terminal is listed
// twice. (The sparse forms refuse a repeated key in their own reader.)
TEST(ActionRowRecordTest, InconsistentRowsAreRefused) {
  auto indexed = [](std::vector<std::uint8_t> slots, std::uint8_t eof_slot,
                    std::vector<std::pair<std::uint32_t, Action>> entries) {
    IndexedActionRow x;
    x.slots = std::move(slots);
    x.eof_slot = eof_slot;
    x.entries = std::move(entries);
    return ActionRow(std::move(x));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // null: loads
  };
  auto bytes_of = [](const ActionRow& r) {
    ByteWriter b;
    r.write_record(b);
    return b.take();
  };
  const std::uint8_t no = 255;
  const std::vector<Case> cases = {
      {"consistent", bytes_of(indexed({0, no, 1}, 2, {{0, sh(1)}, {2, sh(2)}, {kEofTerminal, sh(3)}})),
       nullptr},
      {"terminal twice", bytes_of(indexed({0, no, 1}, no, {{0, sh(1)}, {0, sh(2)}})),
       "invalid indexed action row: terminal 0 is not in its slot (repeated key or wrong slot)"},
      {"slot names another entry", bytes_of(indexed({1, 0}, no, {{0, sh(1)}, {1, sh(2)}})),
       "invalid indexed action row: terminal 0 is not in its slot (repeated key or wrong slot)"},
      {"slot without entry", bytes_of(indexed({0, 0}, no, {{0, sh(1)}})),
       "invalid indexed action row: 2 slots for 1 entries"},
      {"entry past the slots", bytes_of(indexed({no}, no, {{5, sh(1)}})),
       "invalid indexed action row: 0 slots for 1 entries"},
      {"eof entry without its slot", bytes_of(indexed({0}, no, {{0, sh(1)}, {kEofTerminal, sh(2)}})),
       "invalid indexed action row: 1 slots for 2 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_row(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(bytes_of(*r), c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ActionRowTest, DebugText) {
  EXPECT_EQ(sparse({{1, sh(2)}}).debug_string(), "Sparse(Inline([(1, Shift(2, false))]))");
  DefaultActionRow d;
  d.default_action = sh(1);
  d.num_terminals = 3;
  d.exceptions.insert(2, std::nullopt);
  EXPECT_EQ(ActionRow(std::move(d)).debug_string(),
            "Default { default: Shift(1, false), exceptions: Inline([(2, None)]), "
            "num_terminals: 3 }");
  IndexedActionRow x;
  x.slots = {255, 0};
  x.eof_slot = 255;
  x.entries = {{1, Action::skip()}};
  EXPECT_EQ(ActionRow(std::move(x)).debug_string(),
            "Indexed { slots: [255, 0], eof_slot: 255, entries: [(1, Skip)] }");
}

TEST(ActionRowTest, DefaultRowsSwitch) {
  const char* var = "KESTRUM_DISABLE_DEFAULT_ACTION_ROWS";
  const struct {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {{" TRUE ", false}, {"Yes", false}, {"on", false}, {"1", false},
               {"0", true},       {"false", true}, {"2", true},  {"", true},
               {nullptr, true}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv(var, c.value, 1);
    } else {
      unsetenv(var);
    }
    EXPECT_EQ(default_action_rows_enabled(), c.enabled) << (c.value ? c.value : "unset");
  }
  unsetenv(var);
}

// Random rows through compression, edits, the indexed form and the record
// form: every path must keep the same cells as a plain map.
TEST(ActionRowTest, RandomRowsKeepTheirCells) {
  std::mt19937 rng(11);
  const Action palette[] = {sh(1), sh(2), rd(3), Action::accept(), Action::skip()};
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 1 + rng() % 20;
    std::map<std::uint32_t, Action> ref;
    Pairs pairs;
    const std::uint32_t count = rng() % (n + 2);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t t = rng() % 7 == 0 ? kEofTerminal : rng() % n;
      const Action a = palette[rng() % (round % 2 ? 2 : 5)];
      pairs.emplace_back(t, a);
      ref.insert_or_assign(t, a);
    }
    ActionRow row = rng() % 2 ? ActionRow::from_indexed_entries(pairs) : sparse(pairs);
    ASSERT_EQ(cells(row), ref);
    row.compress_default(n);
    ASSERT_EQ(cells(row), ref);
    expect_lookup_matches_iteration(row, n + 2);
    for (int e = 0; e < 10; ++e) {
      const std::uint32_t t = rng() % (n + 1);
      if (rng() % 2) {
        const Action a = palette[rng() % 5];
        auto prev = row.insert(t, a);
        auto it = ref.find(t);
        ASSERT_EQ(prev.has_value(), it != ref.end());
        if (prev) { EXPECT_EQ(*prev, it->second); }
        ref.insert_or_assign(t, a);
      } else {
        auto prev = row.remove(t);
        auto it = ref.find(t);
        ASSERT_EQ(prev.has_value(), it != ref.end());
        if (prev) {
          EXPECT_EQ(*prev, it->second);
          ref.erase(it);
        }
      }
      ASSERT_EQ(cells(row), ref) << row.debug_string();
    }
    ByteWriter w;
    row.write_record(w);
    auto back = read_row(w.take());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(cells(*back), ref);
  }
}

}  // namespace
}  // namespace kestrum::parse_table
