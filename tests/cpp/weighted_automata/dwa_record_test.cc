// The record form of a DWA: pooled record, external placeholder, checks.
#include "weighted_automata/dwa_record.h"

#include <gtest/gtest.h>

#include "wa_test_support.h"

namespace kestrum::weighted_automata {
namespace {

using Bytes = std::vector<uint8_t>;
using test::weight_of;

struct ExternalMode {
  bool prev;
  ExternalMode() : prev(set_external_serde(true)) {}
  ~ExternalMode() { set_external_serde(prev); }
};

// Hand-built record: token sets, weights, states, start.
struct RecordBuilder {
  ByteWriter w;
  void u64(uint64_t v) { w.write_u64(v); }
  void u32(uint32_t v) { w.write_u32(v); }
  void token_sets(const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& sets) {
    u64(sets.size());
    for (const auto& s : sets) {
      u64(s.size());
      for (auto [a, b] : s) {
        u32(a);
        u32(b);
      }
    }
  }
  void weights(const std::vector<std::pair<bool, std::vector<std::array<uint32_t, 3>>>>& ws) {
    u64(ws.size());
    for (const auto& [full, entries] : ws) {
      w.write_u8(full);
      u64(entries.size());
      for (const auto& e : entries)
        for (uint32_t x : e) u32(x);
    }
  }
  void states(const std::vector<std::pair<std::vector<std::array<uint32_t, 3>>, std::optional<uint32_t>>>& ss) {
    u64(ss.size());
    for (const auto& [ts, f] : ss) {
      u64(ts.size());
      for (const auto& t : ts)
        for (uint32_t x : t) u32(x);
      if (f) {
        w.write_u8(1);
        u32(*f);
      } else {
        w.write_u8(0);
      }
    }
  }
};

TEST(DwaRecordTest, ExternalPlaceholder) {
  ExternalMode ext;
  EXPECT_EQ(encode_record(DWA()), Bytes{0x00});
  auto d = decode_record<DWA>(Bytes{0x00});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->value.states.size(), 1u);
  EXPECT_EQ(d->value.start_state, 0u);
  EXPECT_EQ(decode_record<DWA>(Bytes{0x01}).error().message(), "invalid external DWA placeholder");
  EXPECT_FALSE(decode_record<DWA>(Bytes{}).ok());
  // Nesting: the switch restores.
  EXPECT_TRUE(set_external_serde(false));
  EXPECT_FALSE(set_external_serde(true));
}

TEST(DwaRecordTest, RoundTripsRandomAutomata) {
  test::Rng rng(17);
  for (int round = 0; round < 25; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 6);
    DWA d = test::random_acyclic_dwa(rng, 1 + uint32_t(rng() % 10), 4, pal);
    if (round % 2) d = share_exact_transition_rows_owned(std::move(d));
    const Bytes bytes = encode_record(d);
    EXPECT_EQ(bytes.size(), encoded_size(d));
    auto back = decode_record<DWA>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->end, bytes.size());
    EXPECT_TRUE(same_automaton(back->value, d));
    EXPECT_FALSE(back->value.shared_transition_rows);
    for (const DWAState& s : back->value.states) EXPECT_TRUE(s.transitions.is_owned());
  }
  DWA none = DWA::with_no_states();
  auto back = decode_record<DWA>(encode_record(none));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->value.states.empty());
}

TEST(DwaRecordTest, ReadingRules) {
  // Weights: 0 full (entries ignored), 1 empty, 2 {0: set 0}.
  RecordBuilder b;
  b.token_sets({{{1, 2}}});
  b.weights({{true, {{0, 5, 0}}}, {false, {}}, {false, {{0, 0, 0}}}});
  // State 0: labels out of order, a repeated label (later wins), an
  // out-of-range weight index; final index out of range.
  b.states({{{{5, 1, 2}, {static_cast<uint32_t>(-3), 1, 0}, {5, 0, 1}, {7, 1, 9}}, 3},
            {{}, std::nullopt}});
  b.u32(0);
  auto r = decode_record<DWA>(b.w.take());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const DWA& d = r->value;
  const DwaRowMap& row = d.states[0].transitions.read();
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row.begin()->first, -3);
  EXPECT_TRUE(row.at(-3).weight.is_full());
  EXPECT_EQ(row.at(5).target, 0u);
  EXPECT_TRUE(row.at(5).weight.is_empty());
  EXPECT_TRUE(row.at(7).weight.is_empty());
  ASSERT_TRUE(d.states[0].final_weight);
  EXPECT_TRUE(d.states[0].final_weight->is_empty());  // present, empty
  EXPECT_FALSE(d.states[1].final_weight);
}

TEST(DwaRecordTest, RejectsMalformedSetsAndWeights) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> sets;
    std::vector<std::pair<bool, std::vector<std::array<uint32_t, 3>>>> weights;
    uint32_t target = 0;
  };
  const std::vector<Case> cases = {
      {"touching token ranges", {{{1, 2}, {3, 4}}}, {}},
      {"reversed token range", {{{4, 2}}}, {}},
      {"touching TSID ranges, equal sets", {{{1, 1}}, {{1, 1}}}, {{false, {{0, 0, 0}, {1, 1, 1}}}}},
      {"overlapping TSID ranges", {{{1, 1}}}, {{false, {{0, 3, 0}, {2, 5, 0}}}}},
      {"TSID range on the full weight's marker", {{{1, 1}}}, {{false, {{0, UINT32_MAX, 0}}}}},
      {"target outside", {}, {}, 5},
  };
  for (const Case& c : cases) {
    RecordBuilder b;
    b.token_sets(c.sets);
    b.weights(c.weights);
    b.states({{{{1, c.target, 0}}, std::nullopt}});
    b.u32(0);
    EXPECT_FALSE(decode_record<DWA>(b.w.take()).ok()) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::weighted_automata
