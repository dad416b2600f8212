#include "vocab/char_transitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "vocab/bitset.h"
#include "vocab/u8set.h"

namespace kestrum {
namespace {

using ::testing::HasSubstr;
using Entry = CharTransitions::Entry;

std::vector<Entry> entries(const CharTransitions& t) {
  return std::vector<Entry>(t.begin(), t.end());
}

TEST(CharTransitionsTest, InsertKeepsOrderAndReportsPrevious) {
  CharTransitions t;
  EXPECT_EQ(t.get(5), nullptr);
  EXPECT_EQ(t.insert(5, 10), std::nullopt);  // appended
  EXPECT_EQ(t.insert(3, 20), std::nullopt);  // placed before 5
  EXPECT_EQ(t.insert(5, 30), std::optional<std::uint32_t>(10));
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.get(4), nullptr);
  ASSERT_NE(t.get(5), nullptr);
  EXPECT_EQ(*t.get(5), 30u);
  EXPECT_EQ(entries(t), (std::vector<Entry>{{3, 20}, {5, 30}}));
  EXPECT_EQ(t.insert(255, 1), std::nullopt);
  EXPECT_EQ(t.insert(0, 2), std::nullopt);
  EXPECT_EQ(entries(t), (std::vector<Entry>{{0, 2}, {3, 20}, {5, 30}, {255, 1}}));
}

TEST(CharTransitionsTest, RandomInsertsMatchMap) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    CharTransitions t;
    std::map<std::uint8_t, std::uint32_t> ref;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t b = static_cast<std::uint8_t>(rng() % (round % 2 ? 256 : 20));
      const std::uint32_t v = rng();
      const auto it = ref.find(b);
      const std::optional<std::uint32_t> expect =
          it == ref.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
      ASSERT_EQ(t.insert(b, v), expect);
      ref[b] = v;
    }
    std::vector<Entry> want;
    for (auto [b, v] : ref) want.push_back({b, v});
    ASSERT_EQ(entries(t), want);
    for (int b = 0; b < 256; ++b) {
      const auto it = ref.find(static_cast<std::uint8_t>(b));
      const std::uint32_t* got = t.get(static_cast<std::uint8_t>(b));
      ASSERT_EQ(got != nullptr, it != ref.end()) << b;
      if (got) {
        EXPECT_EQ(*got, it->second);
      }
    }
  }
}

TEST(CharTransitionsTest, FromSortedEntriesAndMapValues) {
  CharTransitions t = CharTransitions::from_sorted_entries({{1, 10}, {2, 20}, {200, 30}});
  t.map_values([](std::uint8_t b, std::uint32_t& v) { v += b; });
  EXPECT_EQ(entries(t), (std::vector<Entry>{{1, 11}, {2, 22}, {200, 230}}));
  EXPECT_THROW(CharTransitions::from_sorted_entries({{2, 0}, {1, 0}}), InternalInvariantViolation);
  EXPECT_THROW(CharTransitions::from_sorted_entries({{2, 0}, {2, 0}}), InternalInvariantViolation);
  EXPECT_TRUE(CharTransitions::from_sorted_entries({}).empty());
}

TEST(CharTransitionsBinaryTest, RoundTripLayoutAndTruncation) {
  const CharTransitions t = CharTransitions::from_sorted_entries({{7, 0x01020304}, {250, 9}});
  ByteWriter w;
  t.write_binary(w);
  const std::vector<std::uint8_t> bytes = w.take();
  ASSERT_EQ(bytes.size(), 8u + 2 * 5);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[8], 7);
  EXPECT_EQ(bytes[9], 0x04);
  EXPECT_EQ(bytes[13], 250);
  ByteReader in(bytes);
  Result<CharTransitions> back = CharTransitions::read_binary(in);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, t);
  EXPECT_TRUE(in.at_end());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    ByteReader part(std::span<const std::uint8_t>(bytes).first(cut));
    Result<CharTransitions> r = CharTransitions::read_binary(part);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_THAT(r.error().message(), HasSubstr("end of input"));
  }
}

TEST(CharTransitionsBinaryTest, RefusesHugeCountAndDisorder) {
  {
    ByteWriter w;
    w.write_u64(~std::uint64_t{0} / 2);  // nothing backs this
    w.write_u8(1);
    w.write_u32(1);
    const std::vector<std::uint8_t> bytes = w.take();
    ByteReader in(bytes);
    Result<CharTransitions> r = CharTransitions::read_binary(in);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("end of input"));
  }
  for (std::uint8_t second : {std::uint8_t{5}, std::uint8_t{4}}) {
    ByteWriter w;
    w.write_u64(2);
    w.write_u8(5);
    w.write_u32(1);
    w.write_u8(second);
    w.write_u32(2);
    const std::vector<std::uint8_t> bytes = w.take();
    ByteReader in(bytes);
    Result<CharTransitions> r = CharTransitions::read_binary(in);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("not strictly ascending"));
  }
}

TEST(CharTransitionsJsonTest, AcceptedShapes) {
  const CharTransitions expect =
      CharTransitions::from_sorted_entries({{0, 4294967295u}, {97, 1}, {255, 0}});
  for (const char* text : {
           R"({"entries": [[0, 4294967295], [97, 1], [255, 0]]})",
           R"({"x": 1, "entries": [[0, 4294967295], [97, 1], [255, 0]], "y": [[]]})",
           R"([[[0, 4294967295], [97, 1], [255, 0]]])",
       }) {
    SCOPED_TRACE(text);
    Result<CharTransitions> r = CharTransitions::from_json_text(text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, expect);
  }
  Result<CharTransitions> empty = CharTransitions::from_json_text(R"({"entries": []})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(CharTransitionsJsonTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `entries`"},
      {R"({"entries": [], "entries": []})", "duplicate field `entries`"},
      {R"([])", "invalid length 0, expected struct CharTransitions with 1 element"},
      {R"([[], []])", "invalid length 2, expected struct CharTransitions with 1 element"},
      {R"(7)", "invalid type: integer `7`, expected struct CharTransitions"},
      {R"({"entries": [[256, 1]]})", "invalid value: integer `256`, expected u8"},
      {R"({"entries": [[-1, 1]]})", "invalid value: integer `-1`, expected u8"},
      {R"({"entries": [[1, 4294967296]]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"entries": [[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"entries": [1]})", "invalid type: integer `1`, expected a tuple of size 2"},
      {R"({"entries": [[3, 1], [2, 1]]})", "not strictly ascending"},
      {R"({"entries": [[3, 1], [3, 2]]})", "not strictly ascending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<CharTransitions> r = CharTransitions::from_json_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}


// The readers take values inside a larger document, as the lexer's wire
// forms hold them, and leave the document readable after them.
TEST(ValueJsonTest, ReadersComposeInsideADocument) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string json(std::string_view(R"({
    "finalizers": {"words": [5], "len": 3},
    "class": [6, 1],
    "transitions": {"entries": [[1, 2]]},
    "after": 42
  })"));
  simdjson::ondemand::document doc = parser.iterate(json);
  simdjson::ondemand::object obj = doc.get_object();
  int seen = 0;
  for (auto field : obj) {
    const std::string_view key = field.unescaped_key().value();
    simdjson::ondemand::value v = field.value().value();
    if (key == "finalizers") {
      Result<BitSet> s = BitSet::from_json(v);
      ASSERT_TRUE(s.ok()) << s.error().display();
      const std::uint32_t ids[] = {0, 2};
      EXPECT_EQ(*s, BitSet::from_sparse_u32(3, ids));
    } else if (key == "class") {
      Result<U8Set> s = U8Set::from_json(v);
      ASSERT_TRUE(s.ok()) << s.error().display();
      const std::uint8_t bytes[] = {1, 2, 128};
      EXPECT_EQ(*s, U8Set::from_bytes(bytes));
    } else if (key == "transitions") {
      Result<CharTransitions> t = CharTransitions::from_json(v);
      ASSERT_TRUE(t.ok()) << t.error().display();
      EXPECT_EQ(entries(*t), (std::vector<Entry>{{1, 2}}));
    } else if (key == "after") {
      EXPECT_EQ(v.get_uint64().value(), 42u);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace kestrum
