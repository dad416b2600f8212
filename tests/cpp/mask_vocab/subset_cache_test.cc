// The vocabulary's subset-table cache: first stored entry wins, a known
// failure is remembered, and the cache empties itself past its bounds
// while tables already handed out stay valid.
#include "mask_vocab/subset_cache.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::mask_vocab {
namespace {

subset_table::DynamicDenseSubset16 table_with_rows(std::uint32_t root, std::size_t rows) {
  subset_table::DynamicDenseSubset16 t;
  t.root_state = root;
  t.base_state_count = 10;
  t.rows.resize(rows);
  return t;
}

TEST(DenseSubsetCache, KeepsTheFirstEntryAndRemembersFailures) {
  DenseSubsetCache cache;
  const std::vector<std::uint32_t> roots{1, 2, 3};
  EXPECT_EQ(cache.cached_dense_subset16(roots), std::nullopt);
  const SharedSubsetTable first = cache.cache_dense_subset16(roots, table_with_rows(10, 1));
  ASSERT_TRUE(first);
  const SharedSubsetTable second = cache.cache_dense_subset16(roots, table_with_rows(11, 1));
  EXPECT_EQ(second, first) << "a table built meanwhile is dropped";
  EXPECT_EQ(cache.cached_dense_subset16(roots), first);
  const std::vector<std::uint32_t> other{1, 2};
  EXPECT_EQ(cache.cache_dense_subset16(other, std::nullopt), nullptr);
  const std::optional<SharedSubsetTable> failed = cache.cached_dense_subset16(other);
  ASSERT_TRUE(failed.has_value()) << "a failed build is remembered";
  EXPECT_EQ(*failed, nullptr);
  EXPECT_EQ(cache.cached_dense_subset16(std::vector<std::uint32_t>{1}), std::nullopt);
}

TEST(DenseSubsetCache, EmptiesPastItsBounds) {
  DenseSubsetCache cache;
  const SharedSubsetTable held = cache.cache_dense_subset16(std::vector<std::uint32_t>{0, 1}, table_with_rows(10, 1));
  for (std::uint32_t k = 1; k < DenseSubsetCache::kMaxTables; ++k)
    cache.cache_dense_subset16(std::vector<std::uint32_t>{0, k + 1}, table_with_rows(10, 1));
  EXPECT_EQ(cache.size(), DenseSubsetCache::kMaxTables);
  cache.cache_dense_subset16(std::vector<std::uint32_t>{7, 8, 9}, table_with_rows(10, 1));
  EXPECT_EQ(cache.size(), 1u) << "the 257th table empties the cache first";
  EXPECT_EQ(held->rows.size(), 1u) << "a table handed out outlives the entry";
  // Bytes: tables of 1 KiB rows up to the byte bound.
  const std::size_t rows = DenseSubsetCache::kMaxTableBytes / sizeof(subset_table::SubsetRow) / 2 + 1;
  cache.cache_dense_subset16(std::vector<std::uint32_t>{1, 2}, table_with_rows(10, rows));
  EXPECT_EQ(cache.size(), 2u);
  cache.cache_dense_subset16(std::vector<std::uint32_t>{1, 3}, table_with_rows(10, rows));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.bytes(), DenseSubsetCache::kMaxTableBytes);
}

}  // namespace
}  // namespace kestrum::mask_vocab
