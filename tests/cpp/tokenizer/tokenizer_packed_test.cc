#include "tokenizer/tokenizer_packed.h"

#include <gtest/gtest.h>

#include <random>

#include "base/invariant.h"

namespace kestrum::tokenizer {
namespace {

template <class T>
SharedArray<T> arr(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// Reference lookup in a plain (byte, target) row.
std::optional<uint32_t> naive(const std::vector<TransitionPair>& row, uint8_t b) {
  for (const auto& [byte, t] : row)
    if (byte == b) return t;
  return std::nullopt;
}

TEST(PackedRuntimeTransitions, RowsAgreeWithPlainRowsOnEveryByte) {
  // Contiguous runs of 31, 32 (direct indexing), 32 with a gap, sparse rows,
  // an empty row, and targets that need 32 bits.
  std::vector<std::vector<TransitionPair>> rows(6);
  for (int b = 40; b < 71; ++b) rows[0].push_back({uint8_t(b), uint32_t(b)});
  for (int b = 40; b < 72; ++b) rows[1].push_back({uint8_t(b), uint32_t(b + 1)});
  for (int b = 40; b < 73; ++b)
    if (b != 50) rows[2].push_back({uint8_t(b), uint32_t(b + 2)});
  rows[3] = {{0, 7}, {97, 3}, {255, 9}};
  rows[5] = {{1, 70000}, {2, 5}};
  for (bool wide : {false, true}) {
    auto use = rows;
    if (!wide) use[5] = {{1, 65535}, {2, 5}};
    const PackedRuntimeTransitions packed = pack_runtime_rows(use);
    EXPECT_EQ(packed.targets.width(), wide ? 4 : 2);
    ASSERT_EQ(packed.row_count(), use.size());
    for (size_t s = 0; s < use.size(); ++s)
      for (int b = 0; b < 256; ++b)
        EXPECT_EQ(packed.transition(s, uint8_t(b)), naive(use[s], uint8_t(b))) << s << " " << b;
    EXPECT_FALSE(packed.covers(use.size()));
    EXPECT_EQ(packed.transition(use.size(), 1), std::nullopt);
  }
}

TEST(PackedRuntimeTransitions, BackedRowsReadInPlaceAndRejectShortBuffers) {
  // Row 0: {5 -> 0x0102, 9 -> 3}; targets stored as u16 at an odd offset.
  std::vector<uint8_t> buf = {0xAA, 5, 9, 0x02, 0x01, 0x03, 0x00};
  SharedBytes bytes(std::move(buf));
  PackedRuntimeTransitions t;
  t.byte_offsets = arr<uint32_t>({0, 2});
  t.bytes = PackedRuntimeBytes(PackedBacked{bytes, 1, 2});
  t.targets = PackedRuntimeTargets::backed(PackedBacked{bytes, 3, 2}, 2);
  EXPECT_EQ(t.transition(0, 5), 0x0102u);
  EXPECT_EQ(t.transition(0, 9), 3u);
  EXPECT_EQ(t.transition(0, 6), std::nullopt);
  // Targets that run one byte past the buffer make the row unusable.
  t.targets = PackedRuntimeTargets::backed(PackedBacked{bytes, 4, 2}, 2);
  EXPECT_EQ(t.transition(0, 5), std::nullopt);
  // Offsets that point beyond the bytes, or decrease, give none.
  t.targets = PackedRuntimeTargets::backed(PackedBacked{bytes, 3, 2}, 2);
  t.byte_offsets = arr<uint32_t>({0, 3});
  EXPECT_EQ(t.transition(0, 5), std::nullopt);
  t.byte_offsets = arr<uint32_t>({2, 1});
  EXPECT_EQ(t.transition(0, 5), std::nullopt);
}

TEST(PackedRuntimeTransitionSegment, LocalTargetsAreShiftedAndOverflowIsNone) {
  std::vector<std::vector<TransitionPair>> rows = {{{1, 1}}, {{2, 0}}};
  PackedRuntimeTransitionSegment seg{100, std::make_shared<const PackedRuntimeTransitions>(
                                              pack_runtime_rows(rows))};
  EXPECT_EQ(seg.transition(100, 1), 101u);
  EXPECT_EQ(seg.transition(101, 2), 100u);
  EXPECT_EQ(seg.transition(99, 1), std::nullopt);
  EXPECT_EQ(seg.transition(102, 1), std::nullopt);
  PackedRuntimeTransitionSegment high{UINT32_MAX, seg.transitions};
  EXPECT_EQ(high.transition(UINT32_MAX, 1), std::nullopt);  // UINT32_MAX + 1 overflows
}

TEST(PackedStateSegments, FindsCoveringSegmentOnly) {
  auto two = std::make_shared<const PackedRuntimeTransitions>(
      pack_runtime_rows(std::vector<std::vector<TransitionPair>>(2)));
  std::vector<PackedRuntimeTransitionSegment> segs = {{10, two}, {20, two}};
  auto count = [](const PackedRuntimeTransitionSegment& s) { return s.state_count(); };
  const std::span<const PackedRuntimeTransitionSegment> all(segs);
  struct Case {
    uint32_t state;
    int expect;  // index or -1
  };
  for (Case c : {Case{9, -1}, Case{10, 0}, Case{11, 0}, Case{12, -1}, Case{20, 1}, Case{21, 1},
                 Case{22, -1}, Case{0, -1}, Case{UINT32_MAX, -1}}) {
    const auto* got = find_state_segment(all, c.state, count);
    EXPECT_EQ(got == nullptr ? -1 : int(got - segs.data()), c.expect) << c.state;
  }
}

TEST(PackedRowIds, WidthFollowsRowCountAndBackedBoundsAreChecked) {
  std::vector<uint32_t> ids = {0, 3, 1};
  EXPECT_EQ(PackedRowIds::narrowest(ids, 256).kind(), PackedRowIds::Kind::U8);
  EXPECT_EQ(PackedRowIds::narrowest(ids, 257).kind(), PackedRowIds::Kind::U16);
  EXPECT_EQ(PackedRowIds::narrowest(ids, 65536).kind(), PackedRowIds::Kind::U16);
  EXPECT_EQ(PackedRowIds::narrowest(ids, 65537).kind(), PackedRowIds::Kind::U32);
  EXPECT_EQ(PackedRowIds::narrowest(ids, 65537).get(1), 3u);
  EXPECT_TRUE(PackedRowIds::narrowest(ids, 4).all_lt(4));
  EXPECT_FALSE(PackedRowIds::narrowest(ids, 4).all_lt(3));
  EXPECT_TRUE(PackedRowIds().all_lt(0));

  for (size_t width : {1, 2, 4}) {
    // Two elements from offset 1; the last ends exactly at the buffer end.
    std::vector<uint8_t> buf(1 + 2 * width, 0);
    buf[1 + width] = 7;
    SharedBytes exact{std::vector<uint8_t>(buf)};
    PackedRowIds ok = PackedRowIds::backed(PackedBacked{exact, 1, 2}, width);
    EXPECT_EQ(ok.get(1), 7u) << width;
    EXPECT_TRUE(ok.all_lt(8));
    buf.pop_back();
    SharedBytes shorter(std::move(buf));
    PackedRowIds bad = PackedRowIds::backed(PackedBacked{shorter, 1, 2}, width);
    EXPECT_EQ(bad.get(0), 0u) << width;
    EXPECT_EQ(bad.get(1), std::nullopt) << width;
    EXPECT_FALSE(bad.all_lt(8)) << width;
    EXPECT_FALSE(PackedRowIds::backed(PackedBacked{shorter, 100, 0}, width).all_lt(8));
  }
}

TEST(PackedI16Values, BackedValuesAreSignedLittleEndian) {
  SharedBytes b(std::vector<uint8_t>{0x00, 0x80, 0xFF, 0x7F, 0x01});
  PackedI16Values v(PackedBacked{b, 0, 2});
  EXPECT_EQ(v.get(0), int16_t(-32768));
  EXPECT_EQ(v.get(1), int16_t(32767));
  EXPECT_EQ(v.get(2), std::nullopt);
  ASSERT_TRUE(v.backed_le_bytes());
  EXPECT_EQ(v.backed_le_bytes()->size(), 4u);
  EXPECT_FALSE(PackedI16Values(PackedBacked{b, 2, 2}).backed_le_bytes());
  EXPECT_FALSE(PackedI16Values::owned({1}).backed_le_bytes());
}

// Segment of `n` states over classes {0: 'a', 1: 'b'}: every state but the
// last moves to its successor on both classes and shares row 0; the last
// has the empty row 1.
PackedCompressedTransitionSegment chain_segment(uint32_t offset, uint32_t n) {
  PackedCompressedTransitionSegment seg;
  seg.state_offset = offset;
  seg.state_count = n;
  std::vector<uint8_t> b2c(256, 2);
  b2c['a'] = 0;
  b2c['b'] = 1;
  seg.byte_to_class = PackedRuntimeBytes::owned(b2c);
  std::vector<std::vector<uint8_t>> members = {{'a'}, {'b'}, {}};
  for (int b = 0; b < 256; ++b)
    if (b != 'a' && b != 'b') members[2].push_back(uint8_t(b));
  seg.class_members = arr(members);
  std::vector<uint32_t> ids(n, 0);
  ids.back() = 1;
  seg.row_ids = PackedRowIds::narrowest(ids, 2);
  seg.row_offsets = arr<uint32_t>({0, 2, 2});
  seg.classes = PackedRuntimeBytes::owned({0, 1});
  seg.deltas = PackedI16Values::owned({1, 1});
  seg.overflow_indices = arr<uint32_t>({});
  seg.overflow_deltas = arr<int32_t>({});
  seg.expanded_transition_count = 2 * size_t{n - 1};
  return seg;
}

TEST(PackedCompressedTransitionSegment, SharedRowsAnswerEachStatesOwnSuccessor) {
  const PackedCompressedTransitionSegment seg = chain_segment(50, 5);
  for (uint32_t s = 50; s < 54; ++s) {
    EXPECT_EQ(seg.transition(s, 'a'), s + 1);
    EXPECT_EQ(seg.transition(s, 'b'), s + 1);
    EXPECT_EQ(seg.transition(s, 'c'), std::nullopt);
    EXPECT_EQ(seg.transition_count(s), 2u);
  }
  EXPECT_EQ(seg.transition(54, 'a'), std::nullopt);
  EXPECT_EQ(seg.transition_count(54), 0u);
  EXPECT_EQ(seg.transition(49, 'a'), std::nullopt);
  EXPECT_EQ(seg.transition(55, 'a'), std::nullopt);
  const auto rows = seg.unfold_local_rows();
  EXPECT_EQ(rows.row_offsets, (std::vector<uint32_t>{0, 2, 4, 6, 8, 8}));
  EXPECT_EQ(rows.targets, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3, 4, 4}));
}

TEST(PackedCompressedTransitionSegment, EscapedDeltasGoThroughTheOverflowTable) {
  struct Case {
    int32_t delta;
    bool escaped;
  };
  for (Case c : {Case{-32768, true}, Case{40000, true}, Case{-32767, false}, Case{32767, false}}) {
    PackedCompressedTransitionSegment seg = chain_segment(0, 1);
    seg.state_offset = 0;
    seg.state_count = 200000;
    const uint32_t from = 100000;
    std::vector<uint32_t> ids(seg.state_count, 1);
    ids[from] = 0;
    seg.row_ids = PackedRowIds::narrowest(ids, 2);
    seg.row_offsets = arr<uint32_t>({0, 1, 1});
    seg.classes = PackedRuntimeBytes::owned({0});
    seg.deltas = PackedI16Values::owned(
        {c.escaped ? PackedCompressedTransitionSegment::kEscapedDelta : int16_t(c.delta)});
    seg.overflow_indices = arr<uint32_t>(c.escaped ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    seg.overflow_deltas = arr<int32_t>(c.escaped ? std::vector<int32_t>{c.delta} : std::vector<int32_t>{});
    EXPECT_EQ(seg.delta(0), c.delta);
    EXPECT_EQ(seg.transition(from, 'a'), uint32_t(int64_t{from} + c.delta)) << c.delta;
    // An escaped delta without its overflow record is a missing transition.
    if (c.escaped) {
      seg.overflow_indices = arr<uint32_t>({});
      EXPECT_EQ(seg.delta(0), std::nullopt);
      EXPECT_EQ(seg.transition(from, 'a'), std::nullopt);
    }
  }
}

TEST(PackedCompressedTransitionSegment, TargetOutsideTheSegmentIsNoneAndFailsUnfolding) {
  PackedCompressedTransitionSegment seg = chain_segment(10, 3);
  seg.row_ids = PackedRowIds::narrowest(std::vector<uint32_t>{0, 0, 0}, 2);  // last: 12 -> 13
  EXPECT_EQ(seg.transition(11, 'a'), 12u);
  EXPECT_EQ(seg.transition(12, 'a'), std::nullopt);
  try {
    seg.unfold_local_rows();
    FAIL() << "expected an internal invariant failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "packed segment target must remain in its component");
  }
}

TEST(PackedCompressedTransitionSegment, AllEmptyRowsUnfoldToZeros) {
  PackedCompressedTransitionSegment seg = chain_segment(0, 4);
  seg.row_ids = PackedRowIds::narrowest(std::vector<uint32_t>{1, 1, 1, 1}, 2);
  const auto rows = seg.unfold_local_rows();
  EXPECT_EQ(rows.row_offsets, (std::vector<uint32_t>(5, 0)));
  EXPECT_TRUE(rows.classes.empty());
  EXPECT_TRUE(rows.targets.empty());
}

}  // namespace
}  // namespace kestrum::tokenizer
