#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReaderTest, FixedWidthLittleEndianRoundTrip) {
  ByteWriter w;
  w.write_u8(0xab);
  w.write_u16(0x1234);
  w.write_u32(0xdeadbeef);
  w.write_u64(0x0102030405060708ull);
  w.write_i32(-2);
  w.write_i64(std::numeric_limits<std::int64_t>::min());
  w.write_f32(1.5f);
  w.write_f64(-0.25);
  const Bytes b = w.take();
  EXPECT_EQ(w.size(), 0u);
  ASSERT_EQ(b.size(), 1u + 2 + 4 + 8 + 4 + 8 + 4 + 8);
  // Byte order on the wire.
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(b[2], 0x12);
  EXPECT_EQ(b[3], 0xef);
  EXPECT_EQ(b[7], 0x08);

  ByteReader r(b);
  EXPECT_EQ(r.read_u8(), 0xab);
  EXPECT_EQ(r.read_u16(), 0x1234);
  EXPECT_EQ(r.read_u32(), 0xdeadbeefu);
  EXPECT_EQ(r.read_u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.read_i32(), -2);
  EXPECT_EQ(r.read_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.read_f32(), 1.5f);
  EXPECT_EQ(r.read_f64(), -0.25);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.read_u8(), std::nullopt);
}

TEST(ByteReaderTest, TruncatedReadsFailWithoutMoving) {
  // Each width over every shorter input: fails, cursor stays, nothing past
  // the end is touched (ASan would flag an over-read of the exact-size heap
  // buffer).
  for (std::size_t len = 0; len < 8; ++len) {
    auto buf = std::make_unique<std::uint8_t[]>(len == 0 ? 1 : len);
    std::span<const std::uint8_t> s(buf.get(), len);
    ByteReader r(s);
    EXPECT_EQ(r.read_u64(), std::nullopt);
    EXPECT_EQ(r.read_f64(), std::nullopt);
    if (len < 4) {
      EXPECT_EQ(r.read_u32(), std::nullopt);
      EXPECT_EQ(r.read_i32(), std::nullopt);
    }
    if (len < 2) {
      EXPECT_EQ(r.read_u16(), std::nullopt);
    }
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.skip(len + 1));
    EXPECT_EQ(r.read_bytes(len + 1), std::nullopt);
    EXPECT_EQ(r.read_bytes(UINT64_MAX), std::nullopt);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_TRUE(r.skip(len));
    EXPECT_TRUE(r.at_end());
  }
}

TEST(ByteReaderTest, BytesAndCounts) {
  const Bytes b = {1, 2, 3, 4, 5, 6, 7};
  ByteReader r(b);
  auto head = r.read_bytes(3);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->data(), b.data());
  EXPECT_EQ(head->size(), 3u);
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_TRUE(r.fits(4, 1));
  EXPECT_FALSE(r.fits(5, 1));
  EXPECT_TRUE(r.fits(2, 2));
  EXPECT_FALSE(r.fits(1, 5));
  EXPECT_TRUE(r.fits(0, 100));
  EXPECT_FALSE(r.fits(UINT64_MAX, 8));  // no wrap in the check
  EXPECT_TRUE(r.fits(4, 0));            // 0 bytes each counts as 1
  EXPECT_FALSE(r.fits(5, 0));
  EXPECT_EQ(r.read_chars(2), std::string_view("\x04\x05", 2));
  EXPECT_EQ(r.rest().size(), 2u);
}

struct LebCase {
  Bytes bytes;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint32_t> u32;
};

TEST(Leb128Test, UnsignedEdgeCases) {
  const LebCase cases[] = {
      {{0x00}, 0, 0},
      {{0x7f}, 127, 127},
      {{0x80, 0x01}, 128, 128},
      {{0xe5, 0x8e, 0x26}, 624485, 624485},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffull, 0xffffffffu},
      // u32 overflow: 2^32 needs bit 32 in the fifth byte.
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 1ull << 32, std::nullopt},
      // Six bytes: too long for u32, fine for u64.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1ull << 35, std::nullopt},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       UINT64_MAX, std::nullopt},
      // u64 overflow in the tenth byte, and an eleventh byte.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       std::nullopt, std::nullopt},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       std::nullopt, std::nullopt},
      // Overlong: padding with a zero final byte.
      {{0x80, 0x00}, std::nullopt, std::nullopt},
      {{0xff, 0x80, 0x00}, std::nullopt, std::nullopt},
      // Truncated.
      {{}, std::nullopt, std::nullopt},
      {{0x80}, std::nullopt, std::nullopt},
      {{0xff, 0xff}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    ByteReader r64(c.bytes);
    EXPECT_EQ(r64.read_uleb128_u64(), c.u64);
    EXPECT_EQ(r64.position(), c.u64 ? c.bytes.size() : 0u);
    ByteReader r32(c.bytes);
    EXPECT_EQ(r32.read_uleb128_u32(), c.u32);
    EXPECT_EQ(r32.position(), c.u32 ? c.bytes.size() : 0u);
  }
}

TEST(Leb128Test, RoundTripsAgainstWriter) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 16383, 16384,
                                       0xffffffffull, UINT64_MAX};
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (std::uint64_t v : values) {
    ByteWriter w;
    w.write_uleb128(v);
    ByteReader r(w.bytes());
    EXPECT_EQ(r.read_uleb128_u64(), v);
    EXPECT_TRUE(r.at_end());
    ByteReader r32(w.bytes());
    EXPECT_EQ(r32.read_uleb128_u32(),
              v <= 0xffffffffull ? std::optional<std::uint32_t>(v) : std::nullopt);
  }
  std::vector<std::int64_t> signed_values = {
      0, 1, -1, 63, 64, -64, -65, std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min()};
  for (int i = 0; i < 2000; ++i)
    signed_values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
  for (std::int64_t v : signed_values) {
    ByteWriter w;
    w.write_sleb128(v);
    ByteReader r(w.bytes());
    EXPECT_EQ(r.read_sleb128_i64(), v);
    EXPECT_TRUE(r.at_end());
  }
}

// Reference decoder, written independently of the reader: accumulate
// 7-bit groups into 128 bits, then accept only a value that fits `bits` and
// whose canonical re-encoding is exactly the bytes consumed.
std::optional<std::uint64_t> reference_uleb(const Bytes& b, unsigned bits) {
  unsigned __int128 v = 0;
  std::size_t n = 0;
  for (;; ++n) {
    if (n >= b.size() || n >= 16) return std::nullopt;
    v |= static_cast<unsigned __int128>(b[n] & 0x7f) << (7 * n);
    if ((b[n] & 0x80) == 0) break;
  }
  if (bits < 128 && (v >> bits) != 0) return std::nullopt;
  ByteWriter w;
  w.write_uleb128(static_cast<std::uint64_t>(v));
  if (w.bytes() != Bytes(b.begin(), b.begin() + n + 1)) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

TEST(Leb128Test, AgreesWithReferenceDecoder) {
  std::vector<Bytes> inputs;
  for (unsigned x = 0; x < 65536; ++x)  // every 1- and 2-byte input
    inputs.push_back({static_cast<std::uint8_t>(x & 0xff),
                      static_cast<std::uint8_t>(x >> 8)});
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    Bytes b(1 + rng() % 12);
    for (auto& byte : b) {
      // Mostly continuation bytes so that long encodings are common; the
      // payload favours all-zero and all-one groups (the edge values).
      const std::uint64_t r = rng();
      const std::uint8_t payload =
          (r % 4 == 0) ? 0 : (r % 4 == 1) ? 0x7f : static_cast<std::uint8_t>(r >> 8);
      byte = static_cast<std::uint8_t>((payload & 0x7f) | ((r >> 20) % 5 ? 0x80 : 0));
    }
    inputs.push_back(b);
  }
  for (const Bytes& b : inputs) {
    ByteReader r64(b);
    ASSERT_EQ(r64.read_uleb128_u64(), reference_uleb(b, 64))
        << ::testing::PrintToString(b);
    ByteReader r32(b);
    const auto ref32 = reference_uleb(b, 32);
    ASSERT_EQ(r32.read_uleb128_u32(),
              ref32 ? std::optional<std::uint32_t>(*ref32) : std::nullopt)
        << ::testing::PrintToString(b);
  }
}

TEST(Leb128Test, SignedRejectsOverlongAndOverflow) {
  const std::pair<Bytes, std::optional<std::int64_t>> cases[] = {
      {{0x7f}, -1},
      {{0x40}, -64},
      {{0x3f}, 63},
      {{0xc0, 0x00}, 64},
      {{0x80, 0x00}, std::nullopt},  // 0 padded
      {{0xff, 0x7f}, std::nullopt},  // -1 padded
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f},
       std::numeric_limits<std::int64_t>::min()},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       std::nullopt},  // bit 63 set without sign extension
      {{0x80}, std::nullopt},
  };
  for (const auto& [bytes, value] : cases) {
    ByteReader r(bytes);
    EXPECT_EQ(r.read_sleb128_i64(), value) << ::testing::PrintToString(bytes);
  }
}

TEST(ByteWriterTest, CallerVectorMoveAndPatch) {
  Bytes out = {9};
  {
    ByteWriter w(out);
    w.write_u32(0);
    w.write_chars("ab");
    EXPECT_TRUE(w.patch_u32(1, 0x11223344));
    EXPECT_FALSE(w.patch_u32(4, 1));            // would run past the end
    EXPECT_FALSE(w.patch_u64(SIZE_MAX - 2, 1));  // no wrap
    ByteWriter moved(std::move(w));
    moved.write_u8(7);
  }
  EXPECT_EQ(out, (Bytes{9, 0x44, 0x33, 0x22, 0x11, 'a', 'b', 7}));

  ByteWriter a;
  a.write_u8(1);
  ByteWriter b(std::move(a));
  b.write_u8(2);
  EXPECT_EQ(b.take(), (Bytes{1, 2}));
  a.write_u8(3);  // a moved-from writer is an empty, usable writer
  EXPECT_EQ(a.bytes(), (Bytes{3}));
}

}  // namespace
}  // namespace kestrum
