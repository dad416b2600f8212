#include "base/record.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pair {
  std::uint32_t a = 0;
  std::uint16_t b = 0;
  KESTRUM_RECORD_FIELDS(a, b)
  friend bool operator==(const Pair&, const Pair&) = default;
};

enum class Shade : std::uint8_t { Red, Green, Blue };
constexpr std::uint32_t record_enum_count(Shade) { return 3; }
enum class Side : std::uint32_t { Left, Right };

struct Node {
  std::string name;
  std::vector<Node> children;
  std::shared_ptr<Pair> shared;
  std::optional<std::unique_ptr<Node>> next;
  KESTRUM_RECORD_FIELDS(name, children, shared, next)
};

struct Everything {
  bool flag = false;
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  std::optional<std::uint32_t> maybe;
  std::vector<Pair> pairs;
  std::string text;
  std::array<std::uint16_t, 3> fixed{};
  std::tuple<std::uint8_t, bool> tup;
  std::variant<std::uint32_t, std::string, Pair> choice;
  std::map<std::string, std::uint64_t> map;
  std::set<std::int32_t> set;
  std::vector<bool> bits;
  Shade shade = Shade::Red;
  KESTRUM_RECORD_FIELDS(flag, i8, i64, f, maybe, pairs, text, fixed, tup, choice,
                        map, set, bits, shade)
  friend bool operator==(const Everything&, const Everything&) = default;
};

}  // namespace

template <>
struct RecordEnumTraits<Side> {
  static constexpr std::uint32_t count = 2;
};

namespace {

template <class T>
Bytes enc(const T& v) {
  return encode_record(v);
}

template <class T>
std::string decode_error(const Bytes& b) {
  auto r = decode_record<T>(b);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
  return r.error().message();
}

TEST(RecordTest, LayoutExamples) {
  EXPECT_EQ(enc(Pair{1, 2}), (Bytes{1, 0, 0, 0, 2, 0}));
  EXPECT_EQ(encoded_size(std::vector<Pair>(3)), 26u);
  EXPECT_EQ(enc(std::vector<Pair>{}), Bytes(8, 0));
  EXPECT_EQ(enc(std::optional<std::uint32_t>{}), (Bytes{0}));
  EXPECT_EQ(enc(std::optional<std::uint32_t>{7}), (Bytes{1, 7, 0, 0, 0}));
  EXPECT_EQ(enc(std::string("hi")), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}));
  EXPECT_EQ(enc(std::variant<std::uint8_t, std::uint16_t>(std::uint16_t{5})),
            (Bytes{1, 0, 0, 0, 5, 0}));
  EXPECT_EQ(enc(Shade::Blue), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(enc(Side::Right), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(decode_record<Side>(Bytes{1, 0, 0, 0})->value, Side::Right);
  EXPECT_EQ(enc(true), (Bytes{1}));
  EXPECT_EQ(enc(std::int16_t{-2}), (Bytes{0xfe, 0xff}));
  EXPECT_EQ(enc(std::make_shared<std::uint8_t>(9)), (Bytes{9}));
  EXPECT_EQ(enc(std::map<std::uint8_t, bool>{{1, true}, {2, false}}),
            (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0}));
}

TEST(RecordTest, RoundTripAndSizeAgree) {
  Everything e;
  e.flag = true;
  e.i8 = -5;
  e.i64 = -1234567890123;
  e.f = 2.5;
  e.maybe = 42;
  e.pairs = {{1, 2}, {3, 4}};
  e.text = "h\xc3\xa9llo";
  e.fixed = {7, 8, 9};
  e.tup = {3, true};
  e.choice = Pair{5, 6};
  e.map = {{"a", 1}, {"bb", 2}};
  e.set = {-1, 5};
  e.bits = {true, false, true};
  e.shade = Shade::Green;

  Bytes b = enc(e);
  EXPECT_EQ(encoded_size(e), b.size());
  b.push_back(0xee);  // trailing bytes are left unread
  auto r = decode_record<Everything>(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->value, e);
  EXPECT_EQ(r->end, b.size() - 1);
}

TEST(RecordTest, RecursiveRecordsAndPointers) {
  Node root;
  root.name = "root";
  root.children.resize(2);
  root.children[1].name = "kid";
  root.shared = std::make_shared<Pair>(Pair{9, 9});
  root.children[0].shared = std::make_shared<Pair>();
  root.children[1].shared = std::make_shared<Pair>();
  auto next = std::make_unique<Node>();
  next->name = "next";
  next->shared = std::make_shared<Pair>(Pair{1, 1});
  root.next = std::move(next);

  const Bytes b = enc(root);
  EXPECT_EQ(encoded_size(root), b.size());
  auto r = decode_record<Node>(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->value.children[1].name, "kid");
  EXPECT_EQ(*r->value.shared, (Pair{9, 9}));
  ASSERT_TRUE(r->value.next.has_value());
  EXPECT_EQ((*r->value.next)->name, "next");
  EXPECT_EQ(enc(r->value), b);

  Node missing;  // null shared_ptr cannot be encoded
  EXPECT_THROW((void)enc(missing), InternalInvariantViolation);
}

TEST(RecordTest, DeepNestingIsRefusedNotRecursedForever) {
  // Through pointers: a chain of "present" tags for Node::next, each node
  // otherwise minimal: name "" (8 zero bytes), no children (8), next tag 1
  // (the shared Pair comes before next: 6 bytes).
  Bytes b;
  for (int i = 0; i < 5000; ++i) {
    b.insert(b.end(), 16, 0);
    b.insert(b.end(), 6, 0);
    b.push_back(1);
  }
  EXPECT_EQ(decode_error<Node>(b), "record nesting exceeds 1024 levels");
  // Through a vector of children: each node has name "" and one child.
  Bytes c;
  for (int i = 0; i < 100000; ++i) {
    c.insert(c.end(), 8, 0);
    c.insert(c.end(), {1, 0, 0, 0, 0, 0, 0, 0});
  }
  EXPECT_EQ(decode_error<Node>(c), "record nesting exceeds 1024 levels");
  // Deep but within the bound decodes.
  Node n;
  n.shared = std::make_shared<Pair>();
  for (int i = 0; i < 200; ++i) {
    Node parent;
    parent.shared = std::make_shared<Pair>();
    parent.children.push_back(std::move(n));
    n = std::move(parent);
  }
  auto r = decode_record<Node>(enc(n));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST(RecordTest, ErrorTexts) {
  EXPECT_EQ(decode_error<bool>({2}),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(decode_error<std::optional<std::uint8_t>>({5}),
            "tag for enum is not valid, found 5");
  EXPECT_EQ((decode_error<std::variant<bool, std::uint8_t, Pair>>({3, 0, 0, 0})),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(decode_error<Shade>({0xff, 0xff, 0xff, 0xff}),
            "invalid value: integer `4294967295`, expected variant index 0 <= "
            "i < 3");
  EXPECT_EQ(decode_error<Side>({2, 0, 0, 0}),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // End of input inside each kind of value.
  EXPECT_EQ(decode_error<std::uint32_t>({1, 2, 3}), kRecordEofError);
  EXPECT_EQ(decode_error<Pair>({1, 2, 3, 4, 5}), kRecordEofError);
  EXPECT_EQ(decode_error<std::string>({3, 0, 0, 0, 0, 0, 0, 0, 'a'}),
            kRecordEofError);
  EXPECT_EQ(decode_error<std::optional<std::uint16_t>>({1, 7}), kRecordEofError);
  EXPECT_EQ(decode_error<bool>({}), kRecordEofError);
  EXPECT_EQ(decode_error<std::vector<std::uint8_t>>({1, 0, 0}), kRecordEofError);
  // A bad bool deep inside a container: the first error is reported.
  EXPECT_EQ(decode_error<std::vector<bool>>({2, 0, 0, 0, 0, 0, 0, 0, 1, 9}),
            "invalid u8 while decoding bool, expected 0 or 1, found 9");
}

TEST(RecordTest, HugeDeclaredCountsDoNotReserve) {
  // 2^40 declared elements over a few bytes: end-of-input error after
  // reading what is there, with no reservation for the declared count
  // (which would throw length_error or abort if attempted).
  Bytes b = {0, 0, 0, 0, 0, 1, 0, 0};  // 2^40
  b.insert(b.end(), {1, 0, 0, 0, 2, 0, 3, 0, 0, 0});
  EXPECT_EQ(decode_error<std::vector<Pair>>(b), kRecordEofError);
  EXPECT_EQ(decode_error<std::vector<std::string>>(b), kRecordEofError);
  EXPECT_EQ((decode_error<absl::flat_hash_map<std::uint32_t, std::uint16_t>>(b)),
            kRecordEofError);
  EXPECT_EQ(decode_error<std::string>(b), kRecordEofError);
  Bytes max_count(8, 0xff);
  EXPECT_EQ(decode_error<std::vector<std::uint64_t>>(max_count), kRecordEofError);

  RecordDecoder d(b);
  EXPECT_EQ(d.reserve_hint(std::uint64_t{1} << 40, 1, 1), b.size());
  EXPECT_EQ(d.reserve_hint(std::uint64_t{1} << 40, 1 << 21, 1), 0u);
  std::vector<std::uint8_t> big(2u << 20, 0);
  RecordDecoder d2(big);
  EXPECT_EQ(d2.reserve_hint(std::uint64_t{1} << 40, 8, 1), (1u << 20) / 8);
}

TEST(RecordTest, CorruptedEncodingsFailCleanly) {
  // Every truncation and many single-byte corruptions of a valid encoding
  // either decode or fail with an error; none may crash, over-read or hang
  // (run under the sanitizers).
  Everything e;
  e.maybe = 1;
  e.pairs = {{1, 2}};
  e.text = "abc";
  e.choice = std::string("x");
  e.map = {{"k", 3}};
  e.set = {4};
  e.bits = {true};
  const Bytes good = enc(e);
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_record<Everything>(Bytes(good.begin(), good.begin() + n)).ok());
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (i % 3 == 0) b[rng() % b.size()] = 0xff;
    auto r = decode_record<Everything>(b);
    if (r.ok()) {
      EXPECT_LE(r->end, b.size());
    }
  }
}

TEST(RecordTest, HandWrittenCodecInterops) {
  // A hand-written record reads and writes through the same decoder.
  Bytes b;
  {
    ByteWriter w(b);
    record_encode(w, std::uint64_t{2});
    record_encode(w, Pair{1, 2});
    record_encode(w, Pair{3, 4});
  }
  RecordDecoder d(b);
  std::uint64_t n = 0;
  ASSERT_TRUE(d.read_count(n));
  std::vector<Pair> v(d.reserve_hint(n, sizeof(Pair), 6));
  for (auto& p : v) ASSERT_TRUE(d.read(p));
  EXPECT_EQ(v, (std::vector<Pair>{{1, 2}, {3, 4}}));
  std::uint32_t index = 0;
  EXPECT_FALSE(d.read_variant_index(2, "variant index 0 <= i < 2", index));
  EXPECT_EQ(d.error(), kRecordEofError);
}

}  // namespace
}  // namespace kestrum
