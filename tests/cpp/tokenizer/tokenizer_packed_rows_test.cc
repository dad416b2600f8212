#include "tokenizer/tokenizer_packed_rows.h"

#include <vector>

#include "base/invariant.h"
#include "gtest/gtest.h"

namespace kestrum::tokenizer {
namespace {

TEST(TokenizerPackedRows, WidthFollowsRowCount) {
  struct Case {
    size_t rows;
    PackedRowIds::Kind kind;
  };
  const Case cases[] = {{0, PackedRowIds::Kind::U8},      {256, PackedRowIds::Kind::U8},
                        {257, PackedRowIds::Kind::U16},   {65536, PackedRowIds::Kind::U16},
                        {65537, PackedRowIds::Kind::U32}};
  for (const Case& c : cases) {
    const std::vector<uint32_t> ids = {0, uint32_t(c.rows ? c.rows - 1 : 0), 0};
    const PackedRowIds packed = packed_row_ids_from_u32(ids, c.rows);
    EXPECT_EQ(packed.kind(), c.kind) << c.rows;
    ASSERT_EQ(packed.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(packed.get(i), ids[i]) << c.rows;
  }
}

TEST(TokenizerPackedRows, WritersAppendLittleEndianAtTheWidth) {
  std::vector<uint8_t> out = {0xAA};
  write_packed_row_ids(out, std::vector<uint32_t>{1, 258}, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x01, 0x00, 0x02, 0x01}));
  out.clear();
  write_packed_row_ids(out, std::vector<uint32_t>{0x01020304}, 4);
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_THROW(write_packed_row_ids(out, std::vector<uint32_t>{1}, 3), InternalInvariantViolation);

  const PackedRowIds owned = packed_row_ids_from_u32({1, 258, 7}, 300);  // u16 storage
  for (size_t width : {2u, 4u}) {
    std::vector<uint8_t> a, b;
    write_packed_row_ids_any(a, owned, width);
    write_packed_row_ids(b, std::vector<uint32_t>{1, 258, 7}, width);
    EXPECT_EQ(a, b) << width;
  }
  // Borrowed ids read from their buffer; one past the buffer is refused.
  const SharedBytes buf = SharedBytes::copy_of(std::vector<uint8_t>{9, 5, 6});
  std::vector<uint8_t> c;
  write_packed_row_ids_any(c, PackedRowIds::backed(PackedBacked{buf, 1, 2}, 1), 2);
  EXPECT_EQ(c, (std::vector<uint8_t>{5, 0, 6, 0}));
  EXPECT_THROW(write_packed_row_ids_any(c, PackedRowIds::backed(PackedBacked{buf, 1, 3}, 1), 1),
               InternalInvariantViolation);
  EXPECT_THROW(write_packed_row_ids_any(c, owned, 8), InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::tokenizer
