#include "parse_table/sparse_row.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kestrum::parse_table {
namespace {

using Row = SparseRow<GotoEntry>;
using Form = Row::Form;

GotoEntry g(std::uint32_t t, bool r = false) { return GotoEntry{t, r}; }

std::vector<std::pair<std::uint32_t, GotoEntry>> entries(const Row& row) {
  std::vector<std::pair<std::uint32_t, GotoEntry>> out;
  for (auto [k, v] : row) out.emplace_back(k, v);
  return out;
}

std::vector<std::uint8_t> bytes_of(const Row& row) {
  ByteWriter w;
  row.write_record(w);
  return w.take();
}

Result<Row> read_row(std::span<const std::uint8_t> bytes) {
  RecordDecoder in(bytes);
  Row r;
  if (!Row::read_record(in, r)) return Error::serialization(in.error());
  return r;
}

// A goto row record of (key, target) entries, flags clear.
std::vector<std::uint8_t> record_of(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& e) {
  ByteWriter w;
  w.write_u64(e.size());
  for (auto [k, t] : e) {
    w.write_u32(k);
    w.write_u32(t);
    w.write_u8(0);
  }
  return w.take();
}

TEST(SparseRowTest, InlineGrowsIntoLargeAtTheNinthKey) {
  Row row;
  for (std::uint32_t k = 1; k <= 8; ++k) EXPECT_FALSE(row.insert(k, g(k * 10)).has_value());
  EXPECT_EQ(row.form(), Form::Inline);
  EXPECT_EQ(entries(row).front().first, 1u);
  EXPECT_EQ(entries(row).back().first, 8u);
  // Replacing keeps the form and the position.
  auto old = row.insert(3, g(99));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, g(30));
  EXPECT_EQ(row.form(), Form::Inline);
  EXPECT_EQ(entries(row)[2], std::make_pair(3u, g(99)));
  row.insert(9, g(90));
  EXPECT_EQ(row.form(), Form::Large);
  EXPECT_EQ(row.size(), 9u);
  for (std::uint32_t k = 1; k <= 9; ++k) EXPECT_NE(row.get(k), nullptr);
}

TEST(SparseRowTest, InlineRemovalMovesTheLastEntry) {
  Row row = Row::from_pairs({{1, g(1)}, {2, g(2)}, {3, g(3)}});
  EXPECT_EQ(*row.remove(1), g(1));
  EXPECT_EQ(entries(row), (std::vector<std::pair<std::uint32_t, GotoEntry>>{{3, g(3)}, {2, g(2)}}));
  EXPECT_FALSE(row.remove(7).has_value());
  EXPECT_EQ(row.size(), 2u);
}

TEST(SparseRowTest, LargeStaysLarge) {
  Row row;
  for (std::uint32_t k = 0; k < 9; ++k) row.insert(k, g(k));
  for (std::uint32_t k = 0; k < 9; ++k) EXPECT_TRUE(row.remove(k).has_value());
  EXPECT_EQ(row.form(), Form::Large);
  EXPECT_TRUE(row.empty());
  row.insert(4, g(4));
  EXPECT_EQ(row.form(), Form::Large);
  EXPECT_EQ(*row.get(4), g(4));
}

TEST(SparseRowTest, SortedInsertKeepsOrder) {
  Row row = Row::from_sorted({{2, g(1)}, {7, g(2)}});
  row.insert(5, g(3));
  row.insert(9, g(4));
  row.insert(1, g(5));
  EXPECT_EQ(row.form(), Form::Sorted);
  std::vector<std::uint32_t> keys;
  for (auto [k, v] : row) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 2, 5, 7, 9}));
  EXPECT_EQ(*row.get(5), g(3));
  EXPECT_EQ(row.get(6), nullptr);
  EXPECT_EQ(*row.remove(2), g(1));
  EXPECT_EQ(row.get(2), nullptr);
  EXPECT_EQ(*row.get(7), g(2));
  EXPECT_EQ(Row::from_sorted({}).get(0), nullptr);
}

TEST(SparseRowTest, EqualityIgnoresFormAndOrder) {
  Row inline_row = Row::from_pairs({{1, g(1)}, {2, g(2)}});
  Row reordered = Row::from_pairs({{2, g(2)}, {1, g(1)}});
  Row large = Row::with_capacity_large(4);
  large.insert(1, g(1));
  large.insert(2, g(2));
  EXPECT_EQ(inline_row, reordered);
  EXPECT_EQ(inline_row, large);
  EXPECT_EQ(large, Row::from_sorted({{1, g(1)}, {2, g(2)}}));
  EXPECT_NE(inline_row, Row::from_pairs({{1, g(1)}, {2, g(2, true)}}));
  EXPECT_NE(inline_row, Row::from_pairs({{1, g(1)}}));
}

TEST(SparseRowTest, CollectionKeepsFirstPositionAndLastValue) {
  Row row = Row::from_pairs({{5, g(1)}, {3, g(2)}, {5, g(3)}});
  EXPECT_EQ(entries(row), (std::vector<std::pair<std::uint32_t, GotoEntry>>{{5, g(3)}, {3, g(2)}}));
}

TEST(SparseRowRecordTest, FormChosenByCount) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> e;
  for (std::uint32_t k = 0; k < 8; ++k) e.emplace_back(k, k);
  auto eight = read_row(record_of(e));
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(eight->form(), Form::Inline);
  e.emplace_back(8, 8);
  auto nine = read_row(record_of(e));
  ASSERT_TRUE(nine.ok());
  EXPECT_EQ(nine->form(), Form::Large);
  EXPECT_EQ(nine->size(), 9u);
  auto empty = read_row(record_of({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->form(), Form::Inline);
  EXPECT_EQ(bytes_of(*empty), std::vector<std::uint8_t>(8, 0));
}

// A key written twice is refused in both forms: lookups would find one
// entry and iteration both, and the row would not equal its round trip.
TEST(SparseRowRecordTest, RepeatedKeysAreRefused) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> large{{4, 1}};
  for (std::uint32_t k = 10; k < 18; ++k) large.emplace_back(k, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> large_repeat = large;
  large_repeat.emplace_back(4, 3);
  large.emplace_back(5, 3);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    const char* error;  // null: loads
  };
  const std::vector<Case> cases = {
      {"inline, repeated apart", {{4, 1}, {5, 2}, {4, 3}}, "repeated key 4 in a sparse row"},
      {"inline, repeated in a row", {{7, 1}, {7, 1}}, "repeated key 7 in a sparse row"},
      {"inline, distinct", {{4, 1}, {5, 2}, {6, 3}}, nullptr},
      {"large, repeated", large_repeat, "repeated key 4 in a sparse row"},
      {"large, distinct", large, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_row(record_of(c.entries));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), c.entries.size());
    for (auto [k, t] : c.entries) EXPECT_EQ(r->get(k)->target, t);
    auto back = read_row(bytes_of(*r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *r);
  }
}

TEST(SparseRowRecordTest, GotoBytesAndErrors) {
  Row row = Row::from_pairs({{5, g(1, true)}});
  EXPECT_EQ(bytes_of(row), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0,
                                                      0, 0, 1}));
  EXPECT_EQ(row.record_size(), 17u);
  auto bad = bytes_of(row);
  bad.back() = 2;
  EXPECT_EQ(read_row(bad).error().message(),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // A count far beyond the input fails at once.
  std::vector<std::uint8_t> huge(20, 0);
  huge[7] = 0x10;
  EXPECT_EQ(read_row(huge).error().message(), "io error: unexpected end of file");
  const auto good = bytes_of(Row::from_pairs({{5, g(1)}, {6, g(2)}}));
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(read_row(std::span(good).first(n)).ok()) << n;
}

TEST(SparseRowTest, DebugText) {
  EXPECT_EQ(Row::from_pairs({{3, g(17)}, {5, g(2, true)}}).debug_string(),
            "Inline([(3, (17, false)), (5, (2, true))])");
  EXPECT_EQ(SparseRow<Action>::from_sorted({{1, Action::accept()}}).debug_string(),
            "Sorted([(1, Accept)])");
  SparseRow<Action> large = SparseRow<Action>::with_capacity_large(1);
  large.insert(40, Action::shift(7, false));
  EXPECT_EQ(large.debug_string(), "Large({40: Shift(7, false)})");
}

// Random edits against an ordered map; every form must agree with it, and
// the record must read back equal.
TEST(SparseRowTest, RandomEditsMatchAMap) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Row row = round % 3 == 0 ? Row::from_sorted({}) : Row();
    std::map<std::uint32_t, GotoEntry> ref;
    for (int step = 0; step < 40; ++step) {
      const std::uint32_t k = rng() % 16;
      if (rng() % 3 == 0) {
        auto a = row.remove(k);
        auto it = ref.find(k);
        ASSERT_EQ(a.has_value(), it != ref.end());
        if (a) {
          EXPECT_EQ(*a, it->second);
          ref.erase(it);
        }
      } else {
        const GotoEntry v = g(rng() % 100, rng() % 2);
        auto a = row.insert(k, v);
        auto it = ref.find(k);
        ASSERT_EQ(a.has_value(), it != ref.end());
        if (a) { EXPECT_EQ(*a, it->second); }
        ref[k] = v;
      }
      ASSERT_EQ(row.size(), ref.size());
      for (std::uint32_t q = 0; q < 16; ++q) {
        const GotoEntry* got = row.get(q);
        auto it = ref.find(q);
        ASSERT_EQ(got != nullptr, it != ref.end());
        if (got) { EXPECT_EQ(*got, it->second); }
      }
    }
    auto back = read_row(bytes_of(row));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, row);
  }
}

}  // namespace
}  // namespace kestrum::parse_table

namespace kestrum::parse_table {
namespace {

TEST(SparseRowBuildersTest, SortedEntriesAndMaps) {
  using Row = SparseRow<GotoEntry>;
  std::vector<std::pair<std::uint32_t, GotoEntry>> few, many;
  for (std::uint32_t k = 0; k < 8; ++k) few.emplace_back(k * 2, GotoEntry{k, false});
  for (std::uint32_t k = 0; k < 9; ++k) many.emplace_back(k * 2, GotoEntry{k, false});
  EXPECT_EQ(Row::from_sorted_entries(few).form(), Row::Form::Inline);
  const Row sorted = Row::from_sorted_entries(many);
  EXPECT_EQ(sorted.form(), Row::Form::Sorted);
  EXPECT_EQ(sorted.get(16)->target, 8u);
  EXPECT_FALSE(catch_internal_invariant([] {
                 Row::from_sorted_entries({{2, GotoEntry{}}, {1, GotoEntry{}}});
               }).ok());
  Row::LargeMap m;
  for (std::uint32_t k = 0; k < 8; ++k) m.emplace(k, GotoEntry{k, true});
  EXPECT_EQ(Row::from_map(m).form(), Row::Form::Inline);
  m.emplace(100, GotoEntry{1, false});
  const Row large = Row::from_map(m);
  EXPECT_EQ(large.form(), Row::Form::Large);
  EXPECT_EQ(large, Row::from_pairs({m.begin(), m.end()}));
}

}  // namespace
}  // namespace kestrum::parse_table
