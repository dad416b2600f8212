#include "lexer/expr_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "lexer/regex_parse.h"

namespace kestrum::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }

// "ab" with one group; optionally an epsilon edge 0 -> 2.
std::shared_ptr<const DFA> dfa_ab(bool with_epsilon = false) {
  DFA d(3);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  BitSet fin(1);
  fin.set(0);
  d.overwrite_state_metadata(2, fin, BitSet(1));
  if (with_epsilon) d.add_epsilon_transition(0, 2);
  return std::make_shared<const DFA>(std::move(d));
}

// JSON of dfa_ab() without epsilon edges.
constexpr const char* kDfaAbJson =
    R"({"states": [)"
    R"({"transitions": {"entries": [[97, 1]]}, "finalizers": {"words": [0], "len": 1}, "possible_future_group_ids": {"words": [0], "len": 1}},)"
    R"({"transitions": {"entries": [[98, 2]]}, "finalizers": {"words": [0], "len": 1}, "possible_future_group_ids": {"words": [0], "len": 1}},)"
    R"({"transitions": {"entries": []}, "finalizers": {"words": [1], "len": 1}, "possible_future_group_ids": {"words": [0], "len": 1}}],)"
    R"( "group_id_to_u8set": [{"lo": 0, "hi": 0}]})";

std::vector<uint8_t> bytes_of(const Expr& e) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(e.serialize(out).ok());
  return out;
}

Result<Expr> read_all(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  auto r = Expr::deserialize(in);
  if (r.ok() && !in.at_end()) return Error::serialization("bytes left over");
  return r;
}

std::string error_of(const Result<Expr>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// Test-only JSON writer (the library only reads JSON).
std::string to_json(const Expr& e) {
  auto u128 = [](U8Set::Half v) {
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  auto list = [&](const std::vector<Expr>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + to_json(items[i]);
    return s + "]";
  };
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      std::string s = R"({"U8Seq": [)";
      const auto& b = e.get_if<Expr::U8Seq>()->bytes;
      for (size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
      return s + "]}";
    }
    case Expr::Kind::U8Class: {
      const U8Set& s = e.get_if<Expr::U8Class>()->set;
      return R"({"U8Class": {"hi": )" + u128(s.hi) + R"(, "lo": )" + u128(s.lo) + "}}";
    }
    case Expr::Kind::Dfa:
      return std::string(R"({"Dfa": )") + kDfaAbJson + "}";
    case Expr::Kind::Intersect: {
      const auto& x = *e.get_if<Expr::Intersect>();
      return R"({"Intersect": {"intersect": )" + to_json(*x.intersect) + R"(, "expr": )" +
             to_json(*x.expr) + "}}";
    }
    case Expr::Kind::Exclude: {
      const auto& x = *e.get_if<Expr::Exclude>();
      return R"({"Exclude": [)" + to_json(*x.expr) + ", " + to_json(*x.exclude) + "]}";
    }
    case Expr::Kind::Seq:
      return R"({"Seq": )" + list(e.get_if<Expr::Seq>()->items) + "}";
    case Expr::Kind::Choice:
      return R"({"Choice": )" + list(e.get_if<Expr::Choice>()->items) + "}";
    case Expr::Kind::Repeat: {
      const auto& r = *e.get_if<Expr::Repeat>();
      std::string s = R"({"Repeat": {"min": )" + std::to_string(r.min) + R"(, "note": [1, {}])";
      if (r.max) s += R"(, "max": )" + std::to_string(*r.max);
      return s + R"(, "expr": )" + to_json(*r.expr) + "}}";
    }
    case Expr::Kind::Shared:
      return R"({"Shared": )" + to_json(*e.get_if<Expr::Shared>()->inner) + "}";
    case Expr::Kind::Epsilon:
      return R"("Epsilon")";
  }
  return "";
}

Expr random_expr(std::mt19937& rng, int depth) {
  auto pick = [&](uint32_t n) { return rng() % n; };
  if (depth == 0 || pick(3) == 0) {
    switch (pick(5)) {
      case 0:
        return lit(std::string(pick(4), static_cast<char>(pick(256))));
      case 1: {
        U8Set s;
        for (int i = pick(6); i > 0; --i) s.insert(static_cast<uint8_t>(pick(256)));
        return Expr::u8class(s);
      }
      case 2:
        return Expr::dfa(dfa_ab());
      default:
        return Expr::epsilon();
    }
  }
  switch (pick(6)) {
    case 0:
      return Expr::intersect(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 1:
      return Expr::exclude(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 2: {
      std::optional<uint64_t> max;
      if (pick(2)) max = (uint64_t{1} << 40) + pick(5);
      return Expr::repeat(random_expr(rng, depth - 1), pick(2) ? UINT64_MAX : pick(4), max);
    }
    case 3:
      return Expr::shared(random_expr(rng, depth - 1));
    default: {
      std::vector<Expr> v;
      for (int i = pick(4); i > 0; --i) v.push_back(random_expr(rng, depth - 1));
      return pick(2) ? Expr::seq(std::move(v)) : Expr::choice(std::move(v));
    }
  }
}

TEST(ExprWire, FixedBinaryLayouts) {
  EXPECT_EQ(bytes_of(Expr::epsilon()), (std::vector<uint8_t>{9, 0, 0, 0}));
  EXPECT_EQ(bytes_of(lit("")), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(Expr::repeat(Expr::epsilon(), 2, {})),
            (std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(Expr::repeat(Expr::epsilon(), 0, 1)),
            (std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0,
                                  0, 0, 0, 0}));
  auto cls_bytes = bytes_of(cls("\x01\x80"));
  ASSERT_EQ(cls_bytes.size(), 36u);
  EXPECT_EQ(cls_bytes[4], 0x02);   // byte 1: bit 1 of lo
  EXPECT_EQ(cls_bytes[20], 0x01);  // byte 128: bit 0 of hi
  EXPECT_EQ(bytes_of(Expr::seq({})), (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Shared children are written in full at every occurrence.
  auto inner = std::make_shared<const Expr>(lit("ab"));
  Expr twice = Expr::choice([&] {
    std::vector<Expr> v;
    v.push_back(Expr::shared(inner));
    v.push_back(Expr::shared(inner));
    return v;
  }());
  auto b = bytes_of(twice);
  EXPECT_EQ(b.size(), 12u + 2 * (4 + 14));
  auto back = read_all(b);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, twice);
  const auto& items = back->get_if<Expr::Choice>()->items;
  EXPECT_NE(items[0].get_if<Expr::Shared>()->inner, items[1].get_if<Expr::Shared>()->inner);
}

TEST(ExprWire, BinaryRoundTripsAndSizes) {
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    Expr e = random_expr(rng, 5);
    std::vector<uint8_t> out{0xEE};  // appends after existing content
    ASSERT_TRUE(e.serialize(out).ok());
    auto size = e.serialized_size();
    ASSERT_TRUE(size.ok());
    ASSERT_EQ(*size, out.size() - 1);
    auto back = read_all(std::span<const uint8_t>(out).subspan(1));
    ASSERT_TRUE(back.ok()) << error_of(back) << "\n" << e.debug_string();
    ASSERT_EQ(*back, e) << e.debug_string();
    ASSERT_EQ(bytes_of(*back), std::vector<uint8_t>(out.begin() + 1, out.end()));
  }
  // An embedded DFA with epsilon edges: sizes include its metadata states.
  Expr with_eps = Expr::seq([] {
    std::vector<Expr> v;
    v.push_back(Expr::dfa(dfa_ab(true)));
    v.push_back(lit("x"));
    return v;
  }());
  auto b = bytes_of(with_eps);
  EXPECT_EQ(*with_eps.serialized_size(), b.size());
  auto back = read_all(b);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, with_eps);
  EXPECT_EQ(back->get_if<Expr::Seq>()->items[0].get_if<Expr::Dfa>()->dfa->states()[0].epsilon_targets,
            std::vector<uint32_t>{2});
  // Parser output round-trips too.
  Expr parsed = parse_regex("[^\xC3\xA9]+|(ab){2,5}\\d*", true);
  back = read_all(bytes_of(parsed));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, parsed);
}

TEST(ExprWire, BinaryErrors) {
  auto err = [](std::vector<uint8_t> b) { return error_of(read_all(b)); };
  EXPECT_EQ(err({10, 0, 0, 0}), "invalid value: integer `10`, expected variant index 0 <= i < 10");
  EXPECT_EQ(err({7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
            "invalid value: integer `2`, expected an option tag 0 or 1");
  EXPECT_EQ(err({}), "unexpected end of input while reading Expr");
  // A count the input cannot back fails before anything is reserved.
  EXPECT_EQ(err({4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
            "unexpected end of input while reading Expr");
  EXPECT_EQ(err({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}),
            "unexpected end of input while reading Expr");
  // Every proper prefix of a valid form fails cleanly.
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) {
    auto full = bytes_of(random_expr(rng, 4));
    for (size_t n = 0; n < full.size(); ++n) {
      ByteReader in(std::span<const uint8_t>(full.data(), n));
      ASSERT_FALSE(Expr::deserialize(in).ok()) << "prefix " << n << " of " << full.size();
    }
  }
  // Random corruption never crashes.
  for (int i = 0; i < 2000; ++i) {
    auto b = bytes_of(random_expr(rng, 3));
    b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    ByteReader in(b);
    (void)Expr::deserialize(in);
  }
  // A DFA that cannot be written leaves the output untouched.
  DFA bad(1);
  bad.add_transition(0, 'a', 0xFFFFFFFFu);
  Expr e = Expr::seq([&] {
    std::vector<Expr> v;
    v.push_back(lit("abc"));
    v.push_back(Expr::dfa(std::make_shared<const DFA>(bad)));
    return v;
  }());
  std::vector<uint8_t> out{1, 2, 3};
  auto r = e.serialize(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lexer DFA contains the reserved dead transition target");
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(e.serialized_size().ok());
  // An embedded DFA must have a start state.
  std::vector<uint8_t> no_states = {2, 0, 0, 0};
  DFA().serialize(*std::make_unique<ByteWriter>(no_states)).value();
  EXPECT_EQ(err(no_states), "embedded lexer DFA has no states");
}

TEST(ExprWire, DeepBinaryFormsUseNoNativeRecursion) {
  constexpr size_t kDepth = 300000;
  std::vector<uint8_t> b;
  ByteWriter w(b);
  for (size_t i = 0; i < kDepth; ++i) {
    w.write_u32(8);  // Shared
    w.write_u32(4);  // Seq of one item
    w.write_u64(1);
  }
  w.write_u32(9);
  auto e = read_all(b);
  ASSERT_TRUE(e.ok()) << error_of(e);
  EXPECT_EQ(bytes_of(*e), b);
  EXPECT_EQ(*e->serialized_size(), b.size());
  EXPECT_TRUE(e->is_nullable());
}

TEST(ExprWire, JsonForms) {
  struct Case {
    std::string json;
    Expr want;
  };
  std::vector<Case> cases;
  cases.push_back({R"("Epsilon")", Expr::epsilon()});
  cases.push_back({R"({"Epsilon": null})", Expr::epsilon()});
  cases.push_back({R"({"U8Seq": [97, 98]})", lit("ab")});
  cases.push_back({R"({"U8Class": {"lo": 6, "hi": 1}})",
                   Expr::u8class(U8Set::from_bytes(std::string_view("\x01\x02\x80", 3)))});
  cases.push_back({R"({"U8Class": [6, 1]})",
                   Expr::u8class(U8Set::from_bytes(std::string_view("\x01\x02\x80", 3)))});
  cases.push_back({R"({"Repeat": {"expr": "Epsilon", "min": 2, "max": null}})",
                   Expr::repeat(Expr::epsilon(), 2, {})});
  cases.push_back({R"({"Repeat": {"min": 2, "expr": "Epsilon"}})",
                   Expr::repeat(Expr::epsilon(), 2, {})});
  cases.push_back({R"({"Repeat": ["Epsilon", 2, 3]})", Expr::repeat(Expr::epsilon(), 2, 3)});
  cases.push_back({R"({"Repeat": ["Epsilon", 18446744073709551615, null]})",
                   Expr::repeat(Expr::epsilon(), UINT64_MAX, {})});
  cases.push_back({R"({"Exclude": {"exclude": {"U8Seq": []}, "x": {"y": [1]}, "expr": "Epsilon"}})",
                   Expr::exclude(Expr::epsilon(), lit(""))});
  cases.push_back({R"({"Shared": {"Seq": ["Epsilon"]}})",
                   Expr::shared(Expr::seq([] {
                     std::vector<Expr> v;
                     v.push_back(Expr::epsilon());
                     return v;
                   }()))});
  cases.push_back({R"({"Choice": []})", Expr::choice({})});
  cases.push_back({std::string(R"({"Dfa": )").append(kDfaAbJson).append("}"),
                   Expr::dfa(dfa_ab())});
  for (auto& c : cases) {
    auto r = Expr::deserialize_json(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << error_of(r);
    EXPECT_EQ(*r, c.want) << c.json;
  }
  // Random trees through the test writer (field order shuffled, unknown
  // keys, array forms).
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    Expr e = random_expr(rng, 4);
    auto r = Expr::deserialize_json(to_json(e));
    ASSERT_TRUE(r.ok()) << to_json(e) << ": " << error_of(r);
    ASSERT_EQ(*r, e);
  }
}

TEST(ExprWire, JsonErrors) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"Seq": [], "Choice": []})",
       "invalid type: map with a second key `Choice`, expected enum Expr with one key"},
      {R"({"Star": []})",
       "unknown variant `Star`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, `Seq`, "
       "`Choice`, `Exclude`, `Repeat`, `Shared`, `Epsilon`"},
      {R"("epsilon")",
       "unknown variant `epsilon`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, "
       "`Seq`, `Choice`, `Exclude`, `Repeat`, `Shared`, `Epsilon`"},
      {R"("Seq")", "invalid type: unit variant, expected newtype variant"},
      {R"("Shared")", "invalid type: unit variant, expected newtype variant"},
      {R"("Repeat")", "invalid type: unit variant, expected struct variant"},
      {R"({"Repeat": {"min": 1}})", "missing field `expr`"},
      {R"({"Repeat": {"expr": "Epsilon"}})", "missing field `min`"},
      {R"({"Intersect": {"expr": "Epsilon"}})", "missing field `intersect`"},
      {R"({"Exclude": {"expr": "Epsilon"}})", "missing field `exclude`"},
      {R"({"Intersect": {"expr": "Epsilon", "expr": "Epsilon", "intersect": "Epsilon"}})",
       "duplicate field `expr`"},
      {R"({"Repeat": {"expr": "Epsilon", "min": 1, "max": 2, "max": 3}})",
       "duplicate field `max`"},
      {R"({"Intersect": ["Epsilon"]})",
       "invalid length 1, expected struct variant Expr::Intersect with 2 elements"},
      {R"({"Exclude": []})",
       "invalid length 0, expected struct variant Expr::Exclude with 2 elements"},
      {R"({"Repeat": ["Epsilon", 1]})",
       "invalid length 2, expected struct variant Expr::Repeat with 3 elements"},
      {R"({"Repeat": 5})", "invalid type: integer `5`, expected struct variant Expr::Repeat"},
      {R"({"U8Seq": [256]})", ""},
      {R"({"Epsilon": 1})", "invalid type: integer `1`, expected unit variant"},
      {R"(5)", "invalid type: integer `5`, expected enum Expr"},
      {R"([])", "invalid type: sequence, expected enum Expr"},
      {R"({})", "invalid length 0, expected enum Expr with one key"},
      {R"("Epsilon" 1)", "trailing characters after JSON value"},
      {R"({"U8Seq": [1]} [])", "trailing characters after JSON value"},
      {R"({"U8Seq": [1])", ""},
      {R"({"Dfa": {"states": [], "group_id_to_u8set": []}})", "embedded lexer DFA has no states"},
  };
  for (const auto& c : cases) {
    auto r = Expr::deserialize_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

TEST(ExprWire, JsonNestingBudget) {
  auto shared_chain = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"Shared": )";
    s += R"("Epsilon")";
    for (int i = 0; i < n; ++i) s += "}";
    return s;
  };
  // Each Shared costs its variant object only.
  EXPECT_TRUE(Expr::deserialize_json(shared_chain(127)).ok());
  auto r = Expr::deserialize_json(shared_chain(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  // A Seq costs two levels; the U8Seq leaf two more.
  auto seq_chain = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"Seq": [)";
    s += R"({"U8Seq": [1]})";
    for (int i = 0; i < n; ++i) s += "]}";
    return s;
  };
  EXPECT_TRUE(Expr::deserialize_json(seq_chain(62)).ok());
  EXPECT_FALSE(Expr::deserialize_json(seq_chain(63)).ok());
  // A Dfa payload's own levels (six) count too.
  auto dfa_chain = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"Shared": )";
    s += std::string(R"({"Dfa": )") + kDfaAbJson + "}";
    for (int i = 0; i < n; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(Expr::deserialize_json(dfa_chain(120)).ok());
  EXPECT_FALSE(Expr::deserialize_json(dfa_chain(121)).ok());
  // Far deeper documents fail without exhausting the stack.
  EXPECT_FALSE(Expr::deserialize_json(shared_chain(100000)).ok());
}

}  // namespace
}  // namespace kestrum::lexer
