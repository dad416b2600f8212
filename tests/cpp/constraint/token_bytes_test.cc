// Packed token bytes: hand-checked layouts, both readers, the queries,
// refusals of damaged runs, and the record-field codec under its switches.
#include "constraint/token_bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kestrum::constraint {
namespace {

namespace tbs = token_bytes_artifact_serde;
using Bytes = std::vector<std::uint8_t>;

TokenBytesMap map_of(const std::map<std::uint32_t, std::string>& m) {
  std::vector<Vocab::Pair> pairs;
  for (const auto& [id, s] : m) pairs.emplace_back(id, Bytes(s.begin(), s.end()));
  return token_bytes_map_from_pairs(std::move(pairs));
}

std::map<std::uint32_t, std::string> as_map(const VocabEntries& e) {
  std::map<std::uint32_t, std::string> out;
  for (const VocabEntry x : e) out[x.id] = std::string(x.bytes.begin(), x.bytes.end());
  return out;
}

PackedTokenBytes parse(const Bytes& b) {
  auto r = PackedTokenBytes::parse_backed(SharedBytes::copy_of(b), 0, b.size());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

std::string message_of(const Bytes& b) {
  auto r = PackedTokenBytes::parse_backed(SharedBytes::copy_of(b), 0, b.size());
  return r.ok() ? "ok" : r.error().message();
}

std::string view(std::optional<TokenBytesView> v) {
  return v ? std::string(v->begin(), v->end()) : "<none>";
}

TEST(PackedTokenBytes, IndexedLayoutsByHand) {
  EXPECT_EQ(tbs::pack(*map_of({})), (Bytes{'T', 'B', 'P', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes dense = {'T', 'B', 'P', '2', 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(tbs::pack(*map_of({{0, "a"}, {1, "bc"}})), dense);
  const Bytes sparse = {'T', 'B', 'P', '2', 1, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'};
  EXPECT_EQ(tbs::pack(*map_of({{5, "x"}})), sparse);

  PackedTokenBytes d = parse(dense);
  EXPECT_EQ(d.count(), 2u);
  EXPECT_EQ(view(d.get(1)), "bc");
  EXPECT_EQ(view(d.get(2)), "<none>");
  PackedTokenBytes s = parse(sparse);
  EXPECT_EQ(view(s.get(5)), "x");
  EXPECT_EQ(view(s.get(4)), "<none>");
  EXPECT_EQ(view(s.get(6)), "<none>");
  EXPECT_EQ(s.token_id_at(0), 5u);
  PackedTokenBytes e = parse(tbs::pack(*map_of({})));
  EXPECT_EQ(e.count(), 0u);
  EXPECT_TRUE(e.iter().empty());
  EXPECT_EQ(view(e.get(0)), "<none>");
}

TEST(PackedTokenBytes, LegacyLayoutReadsByBothReaders) {
  const Bytes legacy = {'T', 'B', 'P', '1', 1, 2, 5, 1, 'x', 1, 2, 'y', 'z'};
  EXPECT_EQ(tbs::pack_legacy(*map_of({{5, "x"}, {7, "yz"}})), legacy);
  PackedTokenBytes p = parse(legacy);
  EXPECT_EQ(p.spans, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 1}, {11, 2}}));
  EXPECT_EQ(p.sparse_ids, (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(view(p.get(7)), "yz");
  EXPECT_EQ(view(p.get(6)), "<none>");
  auto unpacked = tbs::unpack(legacy);
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(as_map(**unpacked), (std::map<std::uint32_t, std::string>{{5, "x"}, {7, "yz"}}));
}

TEST(PackedTokenBytes, EmptyTokenIsAnEmptyViewNotNone) {
  for (const Bytes& run : {tbs::pack(*map_of({{0, ""}, {1, "q"}})), tbs::pack_legacy(*map_of({{0, ""}, {1, "q"}}))}) {
    PackedTokenBytes p = parse(run);
    ASSERT_TRUE(p.get(0).has_value());
    EXPECT_TRUE(p.get(0)->empty());
  }
}

TEST(PackedTokenBytes, VarintsOfTheLegacyReader) {
  struct Case {
    Bytes bytes;
    std::string result;  // the value, or the error text
  };
  const Case cases[] = {
      {{0xAC, 0x02}, "300"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "4294967295"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "overflowing packed token-byte varint"},
      {{0x80, 0x80}, "truncated packed token-byte varint"},
      {{0x80, 0x00}, "0"},
  };
  for (const Case& k : cases) {
    std::size_t pos = 0;
    auto v = tbs::take_var_u32(k.bytes, pos);
    EXPECT_EQ(v.ok() ? std::to_string(*v) : v.error().message(), k.result);
  }
  Bytes w;
  tbs::put_var_u32(w, 300);
  EXPECT_EQ(w, (Bytes{0xAC, 0x02}));
}

TEST(PackedTokenBytes, DamagedRunsAreRefusedCleanly) {
  Bytes dense = tbs::pack(*map_of({{0, "a"}, {1, "bc"}}));
  Bytes extra = dense;
  extra.push_back(0);
  Bytes legacy_extra = tbs::pack_legacy(*map_of({{5, "x"}}));
  legacy_extra.push_back(0);
  const std::pair<Bytes, std::string> cases[] = {
      {extra, "invalid indexed token-byte offset bounds"},
      {legacy_extra, "trailing bytes in packed token-byte vocabulary"},
      {{'T', 'B', 'P', '2', 0, 0, 0, 0}, "invalid indexed token-byte header"},
      {{'T', 'B', 'P', '1'}, "invalid packed token-byte mode"},
      {{'T', 'B', 'P'}, "invalid packed token-byte header"},
      {{'X', 'B', 'P', '2', 0}, "invalid packed token-byte header"},
      {{'T', 'B', 'P', '2', 2, 0, 0, 0, 0, 0, 0, 0, 0}, "invalid indexed token-byte mode"},
      {{'T', 'B', 'P', '2', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "truncated indexed token-byte tables"},
      {{'T', 'B', 'P', '1', 2, 0}, "invalid packed token-byte mode"},
      {{'T', 'B', 'P', '1', 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0}, "overflowing packed token id"},
      {{'T', 'B', 'P', '1', 0, 1, 5, 'a'}, "truncated packed token bytes"},
      // A count far beyond the run: fails at the end of the input.
      {{'T', 'B', 'P', '1', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}, "truncated packed token-byte varint"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(message_of(bytes), text);
    auto unpacked = tbs::unpack(bytes);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().message(), text);
  }
  // An id of exactly 0xFFFFFFFF is accepted.
  Bytes top = {'T', 'B', 'P', '1', 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 'z'};
  EXPECT_EQ(view(parse(top).get(0xFFFFFFFFu)), "z");
  // Backing range checks.
  auto out = PackedTokenBytes::parse_backed(SharedBytes::copy_of(dense), 4, dense.size());
  EXPECT_EQ(out.error().message(), "packed token-byte backing range is out of bounds");
  auto wrap = PackedTokenBytes::parse_backed(SharedBytes::copy_of(dense), 1, SIZE_MAX);
  EXPECT_EQ(wrap.error().message(), "overflowing packed token-byte backing range");
}

TEST(PackedTokenBytes, EveryTruncationOfAValidRunFailsWithoutCrashing) {
  const Bytes runs[] = {tbs::pack(*map_of({{0, "a"}, {1, "bc"}, {2, ""}})),
                        tbs::pack(*map_of({{3, "a"}, {90, "bcd"}})),
                        tbs::pack_legacy(*map_of({{3, "a"}, {90, "bcd"}}))};
  for (const Bytes& run : runs)
    for (std::size_t n = 0; n < run.size(); ++n)
      EXPECT_NE(message_of(Bytes(run.begin(), run.begin() + n)), "ok") << n;
}

TEST(PackedTokenBytes, BrokenInnerOffsetsReadAsNoneAndMaterializeFails) {
  // Dense run of two entries whose middle offset points past the data.
  Bytes run = tbs::pack(*map_of({{0, "ab"}, {1, "c"}}));
  run[13] = 9;  // offset[1]
  PackedTokenBytes p = parse(run);
  EXPECT_EQ(view(p.get(0)), "<none>");
  EXPECT_EQ(p.iter().size(), 0u);
  auto m = p.materialize();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "validated packed token index should have bytes");
}

TEST(PackedTokenBytes, RandomTablesRoundTripThroughBothLayouts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::map<std::uint32_t, std::string> m;
    const int n = static_cast<int>(rng() % 20);
    const bool dense = rng() % 2;
    std::uint32_t id = rng() % 3;
    for (int i = 0; i < n; ++i) {
      std::string s(rng() % 5, 'a');
      for (char& ch : s) ch = static_cast<char>(rng());
      m[dense ? static_cast<std::uint32_t>(i) : id] = s;
      id += 1 + rng() % 1000;
    }
    TokenBytesMap t = map_of(m);
    for (const Bytes& run : {tbs::pack(*t), tbs::pack_legacy(*t)}) {
      PackedTokenBytes p = parse(run);
      auto back = p.materialize();
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(as_map(**back), m);
      for (const auto& [k, v] : m) EXPECT_EQ(view(p.get(k)), v);
      EXPECT_EQ(tbs::pack(**back), tbs::pack(*t));
      auto unpacked = tbs::unpack(run);
      ASSERT_TRUE(unpacked.ok());
      EXPECT_EQ(as_map(**unpacked), m);
    }
  }
}

// Sets the codec switches for one scope and restores them.
struct Switches {
  bool packed, external, defer;
  Switches(bool p, bool e, bool d)
      : packed(tbs::set_packed(p)), external(tbs::set_external(e)), defer(tbs::set_defer_unpack(d)) {}
  ~Switches() {
    tbs::set_packed(packed);
    tbs::set_external(external);
    tbs::set_defer_unpack(defer);
  }
};

TokenBytesMap round_trip(const TokenBytesMap& m, Bytes* wire = nullptr) {
  ByteWriter w;
  tbs::serialize(m, w);
  Bytes bytes = w.take();
  if (wire) *wire = bytes;
  RecordDecoder d(bytes);
  TokenBytesMap out;
  EXPECT_TRUE(tbs::deserialize(d, out)) << d.error();
  EXPECT_EQ(d.remaining(), 0u);
  return out;
}

TEST(TokenBytesCodec, FormsFollowTheSwitches) {
  TokenBytesMap m = map_of({{1, "ab"}, {4, ""}});
  Bytes wire;
  {
    Switches s(false, false, false);
    EXPECT_EQ(as_map(*round_trip(m, &wire)), as_map(*m));
    EXPECT_EQ(wire.size(), 8u + (4 + 8 + 2) + (4 + 8));
  }
  {
    Switches s(true, false, false);
    EXPECT_EQ(as_map(*round_trip(m, &wire)), as_map(*m));
    EXPECT_EQ(Bytes(wire.begin() + 8, wire.end()), tbs::pack(*m));
  }
  {
    Switches s(true, false, true);
    EXPECT_TRUE(round_trip(m)->empty());
    auto deferred = tbs::take_deferred();
    ASSERT_TRUE(deferred.has_value());
    EXPECT_EQ(view(deferred->get(1)), "ab");
    EXPECT_FALSE(tbs::take_deferred().has_value());
  }
  {
    Switches s(true, true, false);
    EXPECT_TRUE(round_trip(m, &wire)->empty());
    EXPECT_EQ(wire, Bytes(8, 0));
    Bytes bad = {1, 0, 0, 0, 0, 0, 0, 0, 'x'};
    RecordDecoder d(bad);
    TokenBytesMap out;
    EXPECT_FALSE(tbs::deserialize(d, out));
    EXPECT_EQ(d.error(), "external packed token-byte placeholder must be empty");
  }
}

}  // namespace
}  // namespace kestrum::constraint
