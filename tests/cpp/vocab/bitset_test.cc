#include "vocab/bitset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/hash/hash.h"

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ref = std::set<std::uint64_t>;

std::vector<std::uint64_t> members(const BitSet& s) {
  return std::vector<std::uint64_t>(s.iter_ones().begin(), s.iter_ones().end());
}

// The invariants every set keeps: ceil(len/64) words, nothing at or past len.
void expect_well_formed(const BitSet& s) {
  const std::uint64_t n = s.len() / 64 + (s.len() % 64 != 0);
  ASSERT_EQ(s.words().size(), n) << s;
  if (s.len() % 64 != 0) {
    const std::uint64_t mask = (std::uint64_t{1} << (s.len() % 64)) - 1;
    EXPECT_EQ(s.words().back() & ~mask, 0u) << s;
  }
}

// Checks every query of `s` against the reference set.
void expect_matches(const BitSet& s, const Ref& ref) {
  expect_well_formed(s);
  EXPECT_EQ(members(s), std::vector<std::uint64_t>(ref.begin(), ref.end())) << s;
  EXPECT_EQ(s.count_ones(), ref.size());
  EXPECT_EQ(s.is_zero(), ref.empty());
  EXPECT_EQ(s.is_empty(), ref.empty());
  for (std::uint64_t i = 0; i < s.len() + 3; ++i) ASSERT_EQ(s.contains(i), ref.count(i) == 1) << i;
}

struct Model {
  BitSet set;
  Ref ref;
};

Model random_model(std::mt19937_64& rng, std::uint64_t len, double density) {
  Model m{BitSet(len), {}};
  std::bernoulli_distribution pick(density);
  for (std::uint64_t i = 0; i < len; ++i)
    if (pick(rng)) {
      m.set.set(i);
      m.ref.insert(i);
    }
  return m;
}

Ref below(const Ref& r, std::uint64_t bound) {
  Ref out;
  for (std::uint64_t x : r)
    if (x < bound) out.insert(x);
  return out;
}

TEST(BitSetTest, EmptyDomain) {
  BitSet s(0);
  EXPECT_TRUE(s.words().empty());
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.count_ones(), 0u);
  EXPECT_FALSE(s.contains(0));
  s.set(0);
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(members(s).empty());
  EXPECT_EQ(s, BitSet());
  EXPECT_EQ(BitSet::all(0), BitSet(0));
  EXPECT_EQ(s.complement(), s);
  BitSet other = BitSet::all(100);
  EXPECT_FALSE(s.union_with_changed(other));
  EXPECT_TRUE(s.union_with_delta(other).is_empty());
  EXPECT_FALSE(s.union_intersection_with(other, other));
  EXPECT_TRUE(s.is_subset(BitSet(0)));
}

TEST(BitSetTest, ConstructorsAtWordBoundaries) {
  EXPECT_THAT(BitSet::all(64).words(), ElementsAre(~std::uint64_t{0}));
  EXPECT_THAT(BitSet::all(65).words(), ElementsAre(~std::uint64_t{0}, 1u));
  EXPECT_THAT(BitSet::all(1).words(), ElementsAre(1u));
  for (std::uint64_t n : {0, 1, 10, 63, 64, 65, 127, 128, 129, 300}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(BitSet::all(n).complement(), BitSet(n));
    EXPECT_EQ(BitSet(n).complement(), BitSet::all(n));
    EXPECT_EQ(BitSet::all(n).count_ones(), n);
    expect_well_formed(BitSet::all(n));
    if (n > 0) {
      BitSet s(n);
      s.set(n - 1);
      EXPECT_TRUE(s.contains(n - 1));
      EXPECT_FALSE(s.contains(n));
      EXPECT_EQ(members(s).back(), n - 1);
      s.set(n);  // ignored
      EXPECT_EQ(s.count_ones(), 1u);
      s.clear(n - 1);
      EXPECT_TRUE(s.is_empty());
    }
  }
}

TEST(BitSetTest, FromSparseU32) {
  const std::uint32_t a[] = {3, 3, 12};
  EXPECT_THAT(members(BitSet::from_sparse_u32(10, a)), ElementsAre(3u));
  const std::uint32_t b[] = {129, 0, 64};
  EXPECT_THAT(BitSet::from_sparse_u32(130, b).words(), ElementsAre(1u, 1u, 2u));
  const std::uint32_t c[] = {0, 63, 64};
  EXPECT_THAT(BitSet::from_sparse_u32(64, c).words(), ElementsAre((std::uint64_t{1} << 63) | 1));
  EXPECT_TRUE(BitSet::from_sparse_u32(0, c).words().empty());
}

TEST(BitSetTest, FromDenseWords) {
  const std::uint64_t x = 0xDEADBEEFCAFEF00DULL;
  const std::uint64_t ok[] = {x, 0x3F};
  const std::uint64_t past[] = {x, 0x40};
  const std::uint64_t one[] = {x};
  const std::uint64_t three[] = {x, 0, 0};
  ASSERT_TRUE(BitSet::from_dense_words(70, ok).has_value());
  EXPECT_THAT(BitSet::from_dense_words(70, ok)->words(), ElementsAre(x, 0x3Fu));
  EXPECT_FALSE(BitSet::from_dense_words(70, past).has_value());
  EXPECT_FALSE(BitSet::from_dense_words(70, one).has_value());
  EXPECT_FALSE(BitSet::from_dense_words(70, three).has_value());
  EXPECT_FALSE(BitSet::from_dense_words(0, one).has_value());
  ASSERT_TRUE(BitSet::from_dense_words(0, {}).has_value());
  EXPECT_EQ(*BitSet::from_dense_words(0, {}), BitSet(0));
  // Any last word is fine when the domain fills it.
  const std::uint64_t full[] = {~std::uint64_t{0}};
  EXPECT_TRUE(BitSet::from_dense_words(64, full).has_value());
}

TEST(BitSetTest, EqualityAndHashCoverDomain) {
  EXPECT_NE(BitSet(10), BitSet(20));
  EXPECT_EQ(BitSet(10), BitSet(10));
  EXPECT_NE(absl::HashOf(BitSet(10)), absl::HashOf(BitSet(20)));
  BitSet a(100), b(100);
  a.set(70);
  EXPECT_NE(a, b);
  b.set(70);
  EXPECT_EQ(a, b);
  EXPECT_EQ(absl::HashOf(a), absl::HashOf(b));
  BitSet c = a;  // copies are independent
  c.set(1);
  EXPECT_FALSE(a.contains(1));
}

TEST(BitSetTest, UnionReportsChangeAndDelta) {
  BitSet self(130), other(130);
  self.set(5);
  self.set(129);
  other.set(5);
  // Nothing to add.
  BitSet before = self;
  EXPECT_FALSE(self.union_with_changed(other));
  EXPECT_EQ(self, before);
  BitSet delta = self.union_with_delta(other);
  EXPECT_EQ(delta, BitSet(130));
  // Adds exactly the new elements.
  other.set(64);
  other.set(129);
  delta = self.union_with_delta(other);
  EXPECT_THAT(members(delta), ElementsAre(64u));
  EXPECT_THAT(members(self), ElementsAre(5u, 64u, 129u));
  other.set(100);
  EXPECT_TRUE(self.union_with_changed(other));
  EXPECT_TRUE(self.contains(100));
}

TEST(BitSetTest, UnionIntersectionReportsMeetingNotChange) {
  BitSet self(64), a(64), b(64);
  self.set(7);
  a.set(7);
  b.set(7);
  a.set(9);
  // a and b meet at 7, which self already holds.
  BitSet before = self;
  EXPECT_TRUE(self.union_intersection_with(a, b));
  EXPECT_EQ(self, before);
  b.clear(7);
  EXPECT_FALSE(self.union_intersection_with(a, b));
  b.set(9);
  EXPECT_TRUE(self.union_intersection_with(a, b));
  EXPECT_THAT(members(self), ElementsAre(7u, 9u));
}

// Elements of a wider operand never enter a narrower set: membership,
// count, emptiness and iteration keep agreeing.
TEST(BitSetTest, WiderOperandStaysOutsideDomain) {
  BitSet wide(64);
  wide.set(40);
  wide.set(3);
  struct Case {
    const char* name;
    std::function<void(BitSet&)> op;
  };
  const std::vector<Case> cases = {
      {"union_with", [&](BitSet& s) { s.union_with(wide); }},
      {"union_with_changed", [&](BitSet& s) { EXPECT_TRUE(s.union_with_changed(wide)); }},
      {"union_with_delta",
       [&](BitSet& s) { EXPECT_THAT(members(s.union_with_delta(wide)), ElementsAre(3u)); }},
      {"union_intersection_with",
       [&](BitSet& s) { EXPECT_TRUE(s.union_intersection_with(wide, wide)); }},
      {"union_", [&](BitSet& s) { s = s.union_(wide); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSet s(10);
    c.op(s);
    EXPECT_EQ(s.len(), 10u);
    expect_matches(s, Ref{3});
  }
  // Only out-of-domain elements: nothing changes.
  BitSet only_outside(64);
  only_outside.set(40);
  BitSet s(10);
  EXPECT_FALSE(s.union_with_changed(only_outside));
  EXPECT_TRUE(s.union_with_delta(only_outside).is_empty());
  EXPECT_TRUE(s.is_empty());
  // a and b meet at 40 inside the common word, so they are reported to
  // meet, but 40 does not enter self.
  EXPECT_TRUE(s.union_intersection_with(only_outside, only_outside));
  EXPECT_TRUE(s.is_empty());
}

TEST(BitSetTest, NarrowerOperandIsExact) {
  BitSet big(128), small(64);
  big.set(3);
  big.set(100);
  small.set(3);
  // Intersection drops what the narrower set cannot hold.
  EXPECT_THAT(members(big.intersection(small)), ElementsAre(3u));
  BitSet t = big;
  t.intersect_with(small);
  EXPECT_THAT(members(t), ElementsAre(3u));
  // {3, 100} is not a subset of {3}; {3} of domain 128 is.
  EXPECT_FALSE(big.is_subset(small));
  EXPECT_TRUE(t.is_subset(small));
  BitSet only100(128);
  only100.set(100);
  EXPECT_FALSE(only100.is_subset(BitSet(64)));
  EXPECT_TRUE(only100.is_disjoint(BitSet::all(64)));
  // Unions and differences keep the further words.
  EXPECT_THAT(members(big.union_(small)), ElementsAre(3u, 100u));
  EXPECT_THAT(members(big.difference(small)), ElementsAre(100u));
  EXPECT_EQ(big.difference(small).len(), 128u);
}

TEST(BitSetTest, Truncate) {
  BitSet s = BitSet::all(200);
  s.truncate(70);
  EXPECT_EQ(s, BitSet::all(70));
  s.truncate(64);
  EXPECT_EQ(s, BitSet::all(64));
  s.truncate(0);
  EXPECT_EQ(s, BitSet(0));
  EXPECT_THROW(s.truncate(1), InternalInvariantViolation);
}

TEST(BitSetTest, DebugText) {
  const std::uint32_t ids[] = {0, 64, 129};
  EXPECT_EQ(BitSet::from_sparse_u32(130, ids).debug_string(),
            "BitSet { words: [1, 1, 2], len: 130 }");
  EXPECT_EQ(BitSet(0).debug_string(), "BitSet { words: [], len: 0 }");
}

TEST(BitSetTest, InlineSetsDoNotAllocateOnCopy) {
  // A one-word set lives inside the object.
  BitSet s(64);
  s.set(63);
  BitSet c = s;
  EXPECT_NE(static_cast<const void*>(c.words().data()), static_cast<const void*>(s.words().data()));
  EXPECT_GE(reinterpret_cast<const char*>(c.words().data()), reinterpret_cast<const char*>(&c));
  EXPECT_LT(reinterpret_cast<const char*>(c.words().data()),
            reinterpret_cast<const char*>(&c) + sizeof(BitSet));
}

// Randomised operations against std::set, over domains around the word
// boundaries and operands of other domains.
TEST(BitSetTest, RandomOperationsMatchReference) {
  std::mt19937_64 rng(12345);
  const std::uint64_t domains[] = {0, 1, 10, 63, 64, 65, 100, 127, 128, 129, 200, 256};
  const double densities[] = {0.0, 0.05, 0.5, 0.95, 1.0};
  std::uniform_int_distribution<int> pick_domain(0, std::size(domains) - 1);
  std::uniform_int_distribution<int> pick_density(0, std::size(densities) - 1);
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t n = domains[pick_domain(rng)];
    const std::uint64_t m = rng() % 4 == 0 ? domains[pick_domain(rng)] : n;
    Model self = random_model(rng, n, densities[pick_density(rng)]);
    Model other = random_model(rng, m, densities[pick_density(rng)]);
    Model third = random_model(rng, rng() % 2 ? n : domains[pick_domain(rng)],
                               densities[pick_density(rng)]);
    SCOPED_TRACE(testing::Message() << "round " << round << " self " << self.set << " other "
                                    << other.set);
    const std::size_t self_words = self.set.words().size();

    Ref added;  // other's elements inside self's domain that self lacks
    for (std::uint64_t x : other.ref)
      if (x < n && !self.ref.count(x)) added.insert(x);
    Ref unioned = self.ref;
    unioned.insert(added.begin(), added.end());
    Ref inter, diff;
    for (std::uint64_t x : self.ref) (other.ref.count(x) ? inter : diff).insert(x);

    expect_matches(self.set.union_(other.set), unioned);
    expect_matches(self.set.intersection(other.set), inter);
    expect_matches(self.set.difference(other.set), diff);
    Ref comp;
    for (std::uint64_t x = 0; x < n; ++x)
      if (!self.ref.count(x)) comp.insert(x);
    expect_matches(self.set.complement(), comp);
    EXPECT_EQ(self.set.is_subset(other.set), diff.empty());
    EXPECT_EQ(self.set.is_disjoint(other.set), inter.empty());

    switch (round % 5) {
      case 0: {
        BitSet s = self.set;
        s.union_with(other.set);
        expect_matches(s, unioned);
        break;
      }
      case 1: {
        BitSet s = self.set;
        EXPECT_EQ(s.union_with_changed(other.set), !added.empty());
        expect_matches(s, unioned);
        break;
      }
      case 2: {
        BitSet s = self.set;
        BitSet delta = s.union_with_delta(other.set);
        EXPECT_EQ(delta.len(), n);
        expect_matches(delta, added);
        expect_matches(s, unioned);
        break;
      }
      case 3: {
        BitSet s = self.set;
        s.intersect_with(other.set);
        expect_matches(s, inter);
        break;
      }
      case 4: {
        // self |= other & third; reports whether other and third meet in
        // self's words.
        BitSet s = self.set;
        Ref meet;
        for (std::uint64_t x : other.ref)
          if (third.ref.count(x)) meet.insert(x);
        Ref expect = self.ref;
        for (std::uint64_t x : below(meet, n)) expect.insert(x);
        EXPECT_EQ(s.union_intersection_with(other.set, third.set),
                  !below(meet, self_words * 64).empty());
        expect_matches(s, expect);
        break;
      }
    }
  }
}

// ---- binary form ----

std::vector<std::uint8_t> to_bytes(const BitSet& s) {
  ByteWriter w;
  s.write_binary(w);
  return w.take();
}

TEST(BitSetBinaryTest, RoundTripAndLayout) {
  const std::uint32_t ids[] = {0, 64, 129};
  const BitSet s = BitSet::from_sparse_u32(130, ids);
  const std::vector<std::uint8_t> bytes = to_bytes(s);
  ASSERT_EQ(bytes.size(), 8u + 3 * 8 + 8);
  EXPECT_EQ(bytes[0], 3);                 // word count
  EXPECT_EQ(bytes[8 + 16], 2);            // third word
  EXPECT_EQ(bytes[8 + 24], 130);          // len
  for (std::uint64_t n : {0, 1, 64, 65, 128, 1000}) {
    std::mt19937_64 rng(n);
    const BitSet r = random_model(rng, n, 0.3).set;
    const std::vector<std::uint8_t> b = to_bytes(r);
    ByteReader in(b);
    Result<BitSet> back = BitSet::read_binary(in);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, r);
    EXPECT_TRUE(in.at_end());
  }
}

TEST(BitSetBinaryTest, EveryTruncationFails) {
  const std::vector<std::uint8_t> bytes = to_bytes(BitSet::all(130));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    ByteReader in(std::span<const std::uint8_t>(bytes).first(cut));
    Result<BitSet> r = BitSet::read_binary(in);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
    EXPECT_THAT(r.error().message(), HasSubstr("end of input"));
  }
}

TEST(BitSetBinaryTest, RefusesBadCountsAndStrayBits) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> fields;  // raw u64 fields
    const char* error;
  };
  const std::vector<Case> cases = {
      // A count no input could back fails before anything is reserved.
      {"huge count", {~std::uint64_t{0}, 0, 0}, "end of input"},
      {"count just past input", {3, 1, 2, 130}, "end of input"},
      {"too few words for len", {1, 1, 130}, "invalid BitSet"},
      {"too many words for len", {2, 1, 0, 64}, "invalid BitSet"},
      {"words for empty domain", {1, 0, 0}, "invalid BitSet"},
      {"bit past len", {1, 0x400, 10}, "past len"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    for (std::uint64_t f : c.fields) w.write_u64(f);
    const std::vector<std::uint8_t> bytes = w.take();
    ByteReader in(bytes);
    Result<BitSet> r = BitSet::read_binary(in);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
}

// Arbitrary bytes either fail or give a well-formed set; small word counts
// are made likely so that reads get past the header.
TEST(BitSetBinaryTest, RandomBytesNeverGiveMalformedSets) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes(rng() % 48);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    ByteReader in(bytes);
    Result<BitSet> r = BitSet::read_binary(in);
    if (r.ok()) expect_well_formed(*r);
  }
}

// ---- JSON form ----

TEST(BitSetJsonTest, AcceptedShapes) {
  const std::uint32_t ids[] = {0, 64, 129};
  const BitSet expect = BitSet::from_sparse_u32(130, ids);
  for (const char* text : {
           R"({"words": [1, 1, 2], "len": 130})",
           R"({"len": 130, "words": [1, 1, 2]})",
           R"({"extra": {"nested": [1, {"a": null}]}, "words": [1, 1, 2], "len": 130, "z": "s"})",
           R"([[1, 1, 2], 130])",
           " [ [1,1,2] , 130 ] ",
       }) {
    SCOPED_TRACE(text);
    Result<BitSet> r = BitSet::from_json_text(text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, expect);
  }
  Result<BitSet> big = BitSet::from_json_text(R"({"words": [18446744073709551615], "len": 64})");
  ASSERT_TRUE(big.ok()) << big.error().display();
  EXPECT_EQ(*big, BitSet::all(64));
  Result<BitSet> empty = BitSet::from_json_text(R"({"words": [], "len": 0})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, BitSet(0));
}

TEST(BitSetJsonTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"len": 3})", "missing field `words`"},
      {R"({"words": [1]})", "missing field `len`"},
      {R"({"words": [1], "words": [1], "len": 3})", "duplicate field `words`"},
      {R"({"words": [1], "len": 3, "len": 3})", "duplicate field `len`"},
      {R"([[1]])", "invalid length 1, expected struct BitSet with 2 elements"},
      {R"([])", "invalid length 0, expected struct BitSet with 2 elements"},
      {R"([[1], 3, 4])", "invalid length 3, expected struct BitSet with 2 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct BitSet"},
      {R"("x")", "invalid type: string \"x\", expected struct BitSet"},
      {R"(null)", "invalid type: null, expected struct BitSet"},
      {R"({"words": [-1], "len": 3})", "invalid value: integer `-1`, expected u64"},
      {R"({"words": [18446744073709551616], "len": 64})", "expected u64"},
      {R"({"words": [1.5], "len": 3})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"words": ["1"], "len": 3})", "invalid type: string \"1\", expected u64"},
      {R"({"words": 1, "len": 3})", "invalid type: integer `1`, expected a sequence"},
      {R"({"words": [1], "len": 130})", "invalid BitSet"},
      {R"({"words": [1024], "len": 10})", "past len"},
      {R"({"words": [01], "len": 3})", "invalid"},
      {R"({"words": [1], "len": 3} x)", ""},
      {R"({"words": [1], "len": 3)", ""},
      {R"()", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<BitSet> r = BitSet::from_json_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

TEST(BitSetJsonTest, DeepNestingInSkippedFieldDoesNotCrash) {
  std::string text = R"({"words": [], "len": 0, "deep": )";
  text += std::string(100000, '[');
  text += std::string(100000, ']');
  text += "}";
  Result<BitSet> r = BitSet::from_json_text(text);
  // Refused (too deep) or read; either way no crash.
  if (r.ok()) {
    EXPECT_EQ(*r, BitSet(0));
  }
}

}  // namespace
}  // namespace kestrum
