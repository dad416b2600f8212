#include "lexer/lexer_dfa_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/invariant.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

using Entries = std::vector<CharTransitions::Entry>;

std::vector<uint8_t> write(const DFA& dfa) {
  ByteWriter w;
  EXPECT_TRUE(dfa.serialize(w).ok());
  return w.take();
}

Result<DFA> read(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  return DFA::deserialize(r);
}

// A random DFA with epsilon edges, groups and byte sets.
DFA random_wire_dfa(uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t n = 1 + seed % 9;
  DFA dfa = testing::random_dfa(rng, n, seed % 4, "abz", 0.5, 0.4);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  for (uint32_t k = 0; k < seed % 5; ++k) dfa.add_epsilon_transition(pick(rng), pick(rng));
  for (uint32_t g = 0; g < dfa.num_groups(); ++g) {
    dfa.set_group_u8set(g, U8Set::from_range(static_cast<uint8_t>(g), 200));
  }
  return dfa;
}

std::string u128_text(U8Set::Half v) {
  char buf[48];
  size_t i = sizeof(buf);
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(buf + i, sizeof(buf) - i);
}

// JSON text of a record, as grammar-definition JSON carries it.
std::string to_json(const DfaWire& wire) {
  auto bitset = [](const BitSet& b) {
    std::string s = "{\"words\": [";
    for (size_t i = 0; i < b.words().size(); ++i) {
      if (i) s += ",";
      s += std::to_string(b.words()[i]);
    }
    return s + "], \"len\": " + std::to_string(b.len()) + "}";
  };
  std::string s = "{\"states\": [";
  for (size_t i = 0; i < wire.states.size(); ++i) {
    const DfaStateWire& st = wire.states[i];
    if (i) s += ",";
    s += "{\"transitions\": {\"entries\": [";
    bool first = true;
    for (const auto& e : st.transitions) {
      if (!first) s += ",";
      first = false;
      s += '[';
      s += std::to_string(e.byte);
      s += ',';
      s += std::to_string(e.value);
      s += ']';
    }
    s += "]}, \"finalizers\": " + bitset(st.finalizers) +
         ", \"possible_future_group_ids\": " + bitset(st.possible_future_group_ids) + "}";
  }
  s += "], \"group_id_to_u8set\": [";
  for (size_t i = 0; i < wire.group_id_to_u8set.size(); ++i) {
    if (i) s += ",";
    s += "{\"lo\": " + u128_text(wire.group_id_to_u8set[i].lo) +
         ", \"hi\": " + u128_text(wire.group_id_to_u8set[i].hi) + "}";
  }
  return s + "]}";
}

TEST(LexerDfaWire, BinaryAndJsonRoundTrips) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    const DFA dfa = random_wire_dfa(seed);
    const auto bytes = write(dfa);
    EXPECT_EQ(dfa.serialized_size().value(), bytes.size());
    ByteReader r(bytes);
    auto back = DFA::deserialize(r);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(*back, dfa);
    EXPECT_FALSE(back->structural_hash_cached());
    // The wire records agree with the direct writer.
    auto wire = dfa_to_wire(dfa);
    ASSERT_TRUE(wire.ok());
    ByteWriter w;
    write_dfa_wire(*wire, w);
    EXPECT_EQ(w.bytes(), bytes);
    auto json = DFA::deserialize_json(to_json(*wire));
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(*json, dfa);
  }
}

TEST(LexerDfaWire, EpsilonChunksAndSizes) {
  // 300 targets: chunks of 253 and 47, then the trailer (n, 2).
  DFA dfa(301);
  for (uint32_t t = 300; t >= 1; --t) dfa.add_epsilon_transition(0, t);
  auto wire = dfa_to_wire(dfa);
  ASSERT_TRUE(wire.ok());
  ASSERT_EQ(wire->states.size(), 301u + 3u);
  EXPECT_EQ(wire->states[301].transitions.size(), 256u);
  EXPECT_EQ(wire->states[301].transitions.entries().back().byte, 255);
  EXPECT_EQ(wire->states[302].transitions.size(), 50u);
  const DfaStateWire& trailer = wire->states[303];
  EXPECT_EQ(*trailer.transitions.get(1), kEpsilonTrailerMarker);
  EXPECT_EQ(*trailer.transitions.get(2), 301u);
  EXPECT_EQ(*trailer.transitions.get(3), 2u);
  const auto bytes = write(dfa);
  // Real states (40 bytes each), chunks 40 + 5 * (k + 3), trailer 60.
  EXPECT_EQ(bytes.size(), 8 + 301 * 40 + (40 + 5 * 256) + (40 + 5 * 50) + 60 + 8);
  auto back = read(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->states()[0].epsilon_targets, dfa.states()[0].epsilon_targets);

  // 253 targets: one chunk; 254: two.
  for (uint32_t count : {253u, 254u}) {
    DFA d(count + 1);
    for (uint32_t t = 1; t <= count; ++t) d.add_epsilon_transition(0, t);
    EXPECT_EQ(dfa_to_wire(d)->states.size(), count + 1 + (count == 253 ? 1 : 2) + 1);
  }

  // No epsilon edges: exactly the real states; no states: a zero count.
  DFA plain(2);
  plain.add_transition(0, 'a', 1);
  EXPECT_EQ(dfa_to_wire(plain)->states.size(), 2u);
  DFA empty;
  empty.ensure_group_capacity(1);
  const auto eb = write(empty);
  EXPECT_EQ(eb.size(), 8u + 8u + 32u);
  EXPECT_EQ(std::vector<uint8_t>(eb.begin(), eb.begin() + 8), std::vector<uint8_t>(8, 0));

  // Epsilon edges on states 2 and 0 come back in the same order.
  DFA two(4);
  two.add_epsilon_transition(2, 3);
  two.add_epsilon_transition(2, 1);
  two.add_epsilon_transition(0, 2);
  auto w2 = dfa_to_wire(two);
  EXPECT_EQ(*w2->states[4].transitions.get(2), 0u);
  EXPECT_EQ(*w2->states[5].transitions.get(2), 2u);
  EXPECT_EQ(*read(write(two)), two);
}

TEST(LexerDfaWire, DeadTargetIsRefused) {
  DFA dfa(1);
  dfa.add_transition(0, 'a', kDeadState);
  ByteWriter w;
  w.write_u8(7);
  auto r = dfa.serialize(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lexer DFA contains the reserved dead transition target");
  EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_FALSE(dfa.serialized_size().ok());
}

DfaStateWire pseudo(Entries e, bool dirty = false) {
  DfaStateWire s;
  s.transitions = CharTransitions::from_sorted_entries(std::move(e));
  if (dirty) {
    s.finalizers = BitSet(3);
    s.finalizers.set(1);
  }
  return s;
}

constexpr uint32_t D = kDeadState;
constexpr uint32_t E = kEpsilonEdgeMarker;
constexpr uint32_t T = kEpsilonTrailerMarker;

TEST(LexerDfaWire, MalformedEpsilonMetadata) {
  struct Case {
    const char* name;
    std::vector<DfaStateWire> tail;  // after two plain real states
    const char* error;
  };
  const Case cases[] = {
      {"trailer with five entries",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}, {4, 0}})},
       "malformed lexer epsilon metadata trailer"},
      {"trailer with a set bit",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}}, true)},
       "malformed lexer epsilon metadata trailer"},
      {"trailer without real-state count",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, T}, {3, 1}, {4, 1}})},
       "lexer epsilon metadata trailer omitted real-state count"},
      {"trailer without metadata count",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {4, 1}})},
       "lexer epsilon metadata trailer omitted metadata-state count"},
      {"counts disagree",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 2}})},
       "lexer epsilon metadata counts do not match serialized state count"},
      {"zero metadata states",
       {pseudo({{0, D}, {1, T}, {2, 3}, {3, 0}})},
       "lexer epsilon metadata counts do not match serialized state count"},
      {"metadata state too short",
       {pseudo({{0, D}, {1, E}, {2, 0}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "malformed lexer epsilon metadata state"},
      {"metadata state with a set bit",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}, true), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "malformed lexer epsilon metadata state"},
      {"metadata state with wrong marker",
       {pseudo({{0, D}, {1, T}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "malformed lexer epsilon metadata state"},
      {"no source",
       {pseudo({{0, D}, {1, E}, {3, 0}, {4, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "lexer epsilon metadata omitted source state"},
      {"source out of range",
       {pseudo({{0, D}, {1, E}, {2, 2}, {3, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "lexer epsilon metadata source is out of range"},
      {"slots not contiguous",
       {pseudo({{0, D}, {1, E}, {2, 0}, {4, 1}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "lexer epsilon metadata target slots are not contiguous"},
      {"target out of range",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 2}}), pseudo({{0, D}, {1, T}, {2, 2}, {3, 1}})},
       "lexer epsilon metadata target is out of range"},
      {"duplicate edge across chunks",
       {pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}), pseudo({{0, D}, {1, E}, {2, 0}, {3, 1}}),
        pseudo({{0, D}, {1, T}, {2, 2}, {3, 2}})},
       "lexer epsilon metadata contains a duplicate edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DfaWire wire;
    wire.states.resize(2);
    for (const auto& s : c.tail) wire.states.push_back(s);
    ByteWriter w;
    write_dfa_wire(wire, w);
    auto r = read(w.bytes());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
  }
}

TEST(LexerDfaWire, PlainStatesWithoutTrailerMarker) {
  // Last state maps 0 to the dead target but 1 elsewhere: no metadata.
  std::vector<DfaStateWire> states(1);
  states.push_back(pseudo({{0, D}, {1, 12345}}));
  auto decoded = decode_epsilon_wire_states(states);
  ASSERT_EQ(decoded.index(), 0u);
  EXPECT_FALSE(std::get<0>(decoded).has_value());
  EXPECT_EQ(states.size(), 2u);
  // As a DFA, the dead target is out of range and refused.
  DfaWire wire;
  wire.states = states;
  ByteWriter w;
  write_dfa_wire(wire, w);
  auto r = read(w.bytes());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("out of range"), std::string::npos);
}

TEST(LexerDfaWire, UntrustedBytesNeverCrash) {
  const DFA dfa = random_wire_dfa(42);
  DFA big = dfa;
  big.add_epsilon_transition(0, 1);
  const auto bytes = write(big);
  // Every proper prefix is refused.
  for (size_t len = 0; len < bytes.size(); ++len) {
    EXPECT_FALSE(read(std::span<const uint8_t>(bytes.data(), len)).ok()) << len;
  }
  // Random corruption: an error or a DFA whose targets are in range.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    auto copy = bytes;
    const int flips = 1 + round % 4;
    for (int f = 0; f < flips; ++f) {
      copy[rng() % copy.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    auto r = read(copy);
    if (!r.ok()) continue;
    for (const DFAState& s : r->states()) {
      for (const auto& e : s.transitions) EXPECT_LT(e.value, r->num_states());
      for (uint32_t e : s.epsilon_targets) EXPECT_LT(e, r->num_states());
    }
    (void)r->min_match_byte_len();
    (void)r->all_singleton_epsilon_closures();
  }
  // Counts the input cannot back fail before reserving.
  std::vector<uint8_t> huge(8, 0);
  huge[7] = 0x10;  // 2^60 states
  EXPECT_FALSE(read(huge).ok());
  std::vector<uint8_t> huge_groups(16, 0xFF);  // no states, 2^64 - 1 groups
  std::fill(huge_groups.begin(), huge_groups.begin() + 8, 0);
  EXPECT_FALSE(read(huge_groups).ok());
}

TEST(LexerDfaWire, JsonForms) {
  // Array forms of both records, keys in any order, unknown keys skipped.
  auto a = DFA::deserialize_json(
      R"([[[[[[97, 1]]], [[1], 1], {"len": 1, "words": [0]}], [[[]], [[0], 1], [[0], 1]]],)"
      R"( [{"hi": 0, "lo": 2, "x": 5}]])");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->num_states(), 2u);
  EXPECT_EQ(a->step(0, 'a'), 1u);
  EXPECT_TRUE(a->states()[0].finalizers.contains(0));
  EXPECT_TRUE(a->group_id_to_u8set()[0].contains(1));

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"states": []})", "missing field `group_id_to_u8set`"},
      {R"({"states": [], "states": [], "group_id_to_u8set": []})", "duplicate field `states`"},
      {R"([[]])", "invalid length 1, expected struct DfaWire with 2 elements"},
      {R"({"states": [{"transitions": {"entries": []}, "finalizers": {"words": [], "len": 0}}],)"
       R"( "group_id_to_u8set": []})",
       "missing field `possible_future_group_ids`"},
      {R"({"states": [[{"entries": []}, [[], 0]]], "group_id_to_u8set": []})",
       "invalid length 2, expected struct DfaStateWire with 3 elements"},
      {R"({"states": [5], "group_id_to_u8set": []})",
       "invalid type: integer `5`, expected struct DfaStateWire"},
      {R"("dfa")", "invalid type: string \"dfa\", expected struct DfaWire"},
  };
  for (const Case& c : cases) {
    auto r = DFA::deserialize_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // Damaged JSON text: an error or a DFA, never a crash.
  DFA src = random_wire_dfa(7);
  src.add_epsilon_transition(0, 0);
  const std::string text = to_json(*dfa_to_wire(src));
  std::mt19937 rng(9);
  const std::string junk = "[]{},:\"0123456789-e ";
  for (int round = 0; round < 2000; ++round) {
    std::string t = text;
    if (round % 3 == 0) t.resize(rng() % t.size());
    for (int k = 0; k < 1 + round % 3; ++k) t[rng() % t.size()] = junk[rng() % junk.size()];
    auto r = DFA::deserialize_json(t);
    if (r.ok()) {
      for (const DFAState& s : r->states()) {
        for (const auto& e : s.transitions) EXPECT_LT(e.value, r->num_states());
      }
    }
  }
  // Epsilon metadata errors come through JSON too.
  auto bad = DFA::deserialize_json(
      R"({"states": [[{"entries": []}, [[], 0], [[], 0]],)"
      R"( [{"entries": [[0, 4294967295], [1, 1162892116], [2, 1], [3, 1], [4, 0]]}, [[], 0], [[], 0]]],)"
      R"( "group_id_to_u8set": []})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "malformed lexer epsilon metadata trailer");
}

}  // namespace
}  // namespace kestrum::lexer
