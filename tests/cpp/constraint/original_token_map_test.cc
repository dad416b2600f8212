// Packed original-token map and OriginalTokenSet.
#include "constraint/original_token_map.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrum::constraint {
namespace {

namespace otm = original_token_map_artifact_serde;
using Bytes = std::vector<std::uint8_t>;
using U32s = std::vector<std::uint32_t>;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::string unpack_text(const Bytes& b) {
  auto r = otm::unpack(b);
  if (!r.ok()) return r.error().message();
  std::string s;
  for (std::uint32_t v : *r) s += std::to_string(v) + ",";
  return s;
}

std::string backed_text(const Bytes& b) {
  auto r = PackedOriginalTokenMap::parse_backed(SharedBytes::copy_of(b), 0, b.size());
  return r.ok() ? "ok" : r.error().message();
}

TEST(OriginalTokenMap, FixedWidthLayoutsByHand) {
  EXPECT_EQ(otm::pack_fixed(U32s{}), (Bytes{'O', 'T', 'M', '2', 1, 0, 0, 0, 0}));
  EXPECT_EQ(otm::pack_fixed(U32s{3, kNone, 254}),
            (Bytes{'O', 'T', 'M', '2', 1, 3, 0, 0, 0, 3, 0xFF, 0xFE}));
  EXPECT_EQ(otm::pack_fixed(U32s{255}), (Bytes{'O', 'T', 'M', '2', 2, 1, 0, 0, 0, 0xFF, 0}));
  EXPECT_EQ(otm::pack_fixed(U32s{65535})[4], 4);
  EXPECT_EQ(otm::pack_fixed(U32s{65534})[4], 2);
  EXPECT_EQ(otm::pack_fixed(U32s{kNone, kNone}), (Bytes{'O', 'T', 'M', '2', 1, 2, 0, 0, 0, 0xFF, 0xFF}));
}

TEST(OriginalTokenMap, RoundTripsInPlaceAndDecoded) {
  std::mt19937 rng(3);
  for (std::uint32_t top : {10u, 300u, 70000u}) {
    U32s v;
    for (int i = 0; i < 40; ++i) v.push_back(rng() % 5 == 0 ? kNone : rng() % top);
    Bytes b = otm::pack_fixed(v);
    EXPECT_EQ(otm::unpack(b).value(), v);
    auto p = PackedOriginalTokenMap::parse_backed(SharedBytes::copy_of(b), 0, b.size()).value();
    EXPECT_EQ(p.materialize(), v);
    EXPECT_EQ(p.get(v.size() - 1), v.back());
    EXPECT_FALSE(p.get(v.size()).has_value());
  }
}

TEST(OriginalTokenMap, ReadersRefuseDamagedRuns) {
  const Bytes w3 = {'O', 'T', 'M', '2', 3, 1, 0, 0, 0, 1, 2, 3};
  const Bytes longer = {'O', 'T', 'M', '2', 1, 1, 0, 0, 0, 7, 8};
  EXPECT_EQ(unpack_text(w3), "invalid fixed original-token map width");
  EXPECT_EQ(backed_text(w3), "invalid fixed original-token map width");
  EXPECT_EQ(unpack_text(longer), "invalid fixed original-token map length");
  EXPECT_EQ(backed_text(longer), "invalid fixed original-token map length");
  EXPECT_EQ(unpack_text({'O', 'T', 'M', '1', 2, 0, 5}), std::to_string(kNone) + ",4,");
  EXPECT_EQ(unpack_text({'O', 'T', 'M', '1', 2, 0, 5, 0}), "trailing bytes in packed original-token map");
  EXPECT_EQ(unpack_text({'O', 'T', 'M', '1', 0x80}), "truncated packed original-token map");
  EXPECT_EQ(unpack_text({'O', 'T', 'M', '1', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
            "overflowing packed original-token map");
  EXPECT_EQ(unpack_text({'O', 'T', 'M', '1', 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
            "truncated packed original-token map");  // a huge count, no values
  EXPECT_EQ(unpack_text({'O', 'T', 'M'}), "invalid packed original-token map header");
  EXPECT_EQ(unpack_text({'O', 'T', 'M', '2', 1, 0, 0, 0}), "invalid fixed original-token map header");
  EXPECT_EQ(backed_text({'O', 'T', 'M', '1', 2, 0, 5, 0, 0, 0}), "invalid fixed original-token map header");
  Bytes ok = otm::pack_fixed(U32s{1, 2});
  for (std::size_t n = 0; n < ok.size(); ++n) {
    EXPECT_NE(backed_text(Bytes(ok.begin(), ok.begin() + n)), "ok");
    EXPECT_FALSE(otm::unpack(Bytes(ok.begin(), ok.begin() + n)).ok());
  }
  auto outside = PackedOriginalTokenMap::parse_backed(SharedBytes::copy_of(ok), 2, ok.size());
  EXPECT_EQ(outside.error().message(), "fixed original-token map is outside artifact backing");
}

TEST(OriginalTokenMap, CodecFollowsItsSwitches) {
  const U32s v = {4, kNone, 1};
  struct Case {
    bool packed, external;
    std::size_t size;
  };
  for (Case k : {Case{false, false, 8 + 12}, Case{true, false, 8 + 12}, Case{true, true, 1}, Case{false, true, 1}}) {
    const bool p = otm::set_packed(k.packed), e = otm::set_external(k.external);
    ByteWriter w;
    otm::serialize(v, w);
    Bytes b = w.take();
    EXPECT_EQ(b.size(), k.size);
    RecordDecoder d(b);
    U32s out;
    ASSERT_TRUE(otm::deserialize(d, out)) << d.error();
    EXPECT_EQ(out, k.external ? U32s{} : v);
    if (k.external) {
      Bytes one = {1};
      RecordDecoder bad(one);
      EXPECT_FALSE(otm::deserialize(bad, out));
      EXPECT_EQ(bad.error(), "invalid external original-token map placeholder");
    }
    otm::set_packed(p);
    otm::set_external(e);
  }
}

TEST(OriginalTokenSet, CheapestFormAndCanonicalIds) {
  auto ids = [](int n) {
    U32s v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint32_t>(i * 2));
    return v;
  };
  EXPECT_EQ(OriginalTokenSet::from_sorted_unique({}, 63).kind(), OriginalTokenSet::Kind::Empty);
  EXPECT_EQ(OriginalTokenSet::from_sorted_unique(ids(3), 63).kind(), OriginalTokenSet::Kind::Sparse);
  EXPECT_EQ(OriginalTokenSet::from_sorted_unique(ids(4), 63).kind(), OriginalTokenSet::Kind::Dense);
  EXPECT_EQ(OriginalTokenSet::from_sorted_unique(ids(6), 64).kind(), OriginalTokenSet::Kind::Sparse);
  EXPECT_EQ(OriginalTokenSet::from_sorted_unique(ids(7), 64).kind(), OriginalTokenSet::Kind::Dense);
  EXPECT_EQ(OriginalTokenSet::from_sorted_unique(ids(7), 64).canonical_ids({}), ids(7));
  const std::string a = "a", ab = "ab", e = "", abc = "abc";
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> toks = {
      {0, span(a)}, {1, span(ab)}, {2, span(e)}, {3, span(abc)}};
  EXPECT_EQ(OriginalTokenSet::all_byte_tokens_at_least_two().canonical_ids(toks), (U32s{1, 3}));
}

}  // namespace
}  // namespace kestrum::constraint
