// The pooled byte form "DWP6": element codecs, the writer's bytes, the
// reader's checks, round trips and damaged inputs.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "support/scoped_env.h"
#include "wa_test_support.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/dwa_packed_codec.h"

namespace kestrum::weighted_automata {
namespace {

using Bytes = std::vector<uint8_t>;
using test::weight_of;

std::string err(const Error& e) { return e.message(); }

TEST(DwaPackedCodecTest, Varints) {
  struct Case {
    Bytes in;
    std::optional<uint64_t> u32;  // value, or failure
    std::string u32_error;
    size_t consumed;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, "", 1},
      {{0x7f}, 127, "", 1},
      {{0x80, 0x01}, 128, "", 2},
      {{0x80, 0x00}, 0, "", 2},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu, "", 5},
      {{0xff, 0xff, 0xff, 0xff, 0x10}, std::nullopt, "overflowing packed DWA u32 varint", 0},
      {{0xff, 0xff, 0xff, 0xff, 0x8f}, std::nullopt, "overflowing packed DWA u32 varint", 0},
      {{0x80}, std::nullopt, "truncated packed DWA varint", 0},
      {{}, std::nullopt, "truncated packed DWA varint", 0},
  };
  for (const Case& c : cases) {
    size_t cur = 0;
    auto r = take_var_u32(c.in, cur);
    if (c.u32) {
      ASSERT_TRUE(r.ok()) << testing::PrintToString(c.in);
      EXPECT_EQ(*r, *c.u32);
      EXPECT_EQ(cur, c.consumed);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(err(r.error()), c.u32_error);
      EXPECT_EQ(cur, 0u);
    }
  }
  Bytes max64(9, 0xff);
  max64.push_back(0x01);
  size_t cur = 0;
  EXPECT_EQ(*take_var_u64(max64, cur), UINT64_MAX);
  max64.back() = 0x02;
  cur = 0;
  EXPECT_EQ(err(take_var_u64(max64, cur).error()), "overflowing packed DWA u64 varint");
}

TEST(DwaPackedCodecTest, Slices) {
  Bytes in = {0x00, 0x02, 0xaa, 0xbb, 0x03, 0x01};
  size_t cur = 0;
  auto s = take_length_prefixed_slices(in, cur, 2, "weight");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[0].size(), 0u);
  EXPECT_EQ((*s)[1].size(), 2u);
  EXPECT_EQ(cur, 4u);
  auto t = take_length_prefixed_slices(in, cur, 1, "weight");
  EXPECT_EQ(err(t.error()), "truncated packed DWA weight");
  EXPECT_EQ(take_length_prefixed_slices(in, cur, 0, "weight")->size(), 0u);
  // A huge declared count reserves nothing the input cannot back.
  size_t c2 = 0;
  EXPECT_FALSE(take_length_prefixed_slices(Bytes{0x00}, c2, 4000000000u, "x").ok());
}

TEST(DwaPackedCodecTest, U32Sequences) {
  struct Case {
    Bytes body;
    std::vector<uint32_t> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x00}, {}, ""},
      {{0x01, 0x00}, {}, ""},
      {{0x00, 0x00, 0x00}, {}, "trailing bytes in packed DWA target sequence"},
      {{}, {}, "truncated packed DWA target sequence mode"},
      {{0x02, 0x00}, {}, "invalid packed DWA target sequence mode"},
      {{0x02, 0x80}, {}, "truncated packed DWA varint"},
      {{0x01, 0x02, 0x0a, 0x01}, {5, 4}, ""},
      {{0x01, 0x02, 0x0a, 0x0b}, {}, "overflowing packed DWA target sequence"},
      {{0x00, 0x01, 0x05}, {5}, ""},
  };
  for (const Case& c : cases) {
    auto r = decode_packed_u32_sequence(c.body, "target");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << err(r.error());
      EXPECT_EQ(*r, c.values);
    } else {
      ASSERT_FALSE(r.ok()) << testing::PrintToString(c.body);
      EXPECT_EQ(err(r.error()), c.error);
    }
  }
}

TEST(DwaPackedCodecTest, LabelSequencesAndRows) {
  EXPECT_EQ(*decode_packed_label_sequence(Bytes{0x02, 0x01, 0x08}), (std::vector<int32_t>{-1, 3}));
  EXPECT_EQ(*decode_packed_label_sequence(Bytes{0x02, 0x0a, 0x05}), (std::vector<int32_t>{5, 2}));
  Bytes big = {0x01};
  put_var(big, zigzag_encode(int64_t{1} << 31));
  EXPECT_EQ(err(decode_packed_label_sequence(big).error()), "overflowing packed DWA label sequence");

  const std::vector<Weight> ws = {Weight::all()};
  EXPECT_TRUE(decode_packed_transition_row(Bytes{0x00}, ws, 1)->empty());
  struct Case {
    Bytes body;
    std::string error;
  };
  Bytes min_label = {0x01};
  put_var(min_label, zigzag_encode(INT32_MIN));
  min_label.insert(min_label.end(), {0x00, 0x00});
  Bytes below_min = {0x01};
  put_var(below_min, zigzag_encode(int64_t{INT32_MIN} - 1));
  below_min.insert(below_min.end(), {0x00, 0x00});
  const std::vector<Case> cases = {
      {{0x00, 0x00}, "trailing bytes in packed DWA transition-row body"},
      {{0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, "packed DWA transition labels are not strictly increasing"},
      {{0x01, 0x02, 0x01, 0x00}, "invalid packed DWA target state"},
      {{0x01, 0x02, 0x00, 0x01}, "invalid packed DWA weight index"},
      {min_label, ""},
      {below_min, "overflowing packed DWA label"},
  };
  for (const Case& c : cases) {
    auto r = decode_packed_transition_row(c.body, ws, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(err(r.error()), c.error);
    }
  }
}

TEST(DwaPackedCodecTest, TokenSetChunks) {
  auto r = decode_packed_token_set_chunk(Bytes{0x02, 0x00, 0x02, 0x00, 0x04, 0x05, 0x00, 0x01, 0x01, 0x07, 0x08});
  ASSERT_TRUE(r.ok()) << err(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].set->debug_string(), "{0..=4, 10..=10}");
  EXPECT_EQ((*r)[1].set->debug_string(), "{0..=4, 12..=20}");
  EXPECT_EQ((*r)[0].word_spans, 2u);
  EXPECT_EQ((*r)[1].word_spans, 2u);

  // A repeated set is a new object.
  auto rep = decode_packed_token_set_chunk(Bytes{0x02, 0x00, 0x01, 0x03, 0x02, 0x01, 0x00});
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(*(*rep)[0].set, *(*rep)[1].set);
  EXPECT_NE((*rep)[0].set.get(), (*rep)[1].set.get());

  Bytes span64 = {0x01, 0x00, 0x01, 0x3f, 0x01};  // [63, 64]
  EXPECT_EQ((*decode_packed_token_set_chunk(span64))[0].word_spans, 2u);
  Bytes whole = {0x01, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_EQ((*decode_packed_token_set_chunk(whole))[0].word_spans, 1u << 26);
  EXPECT_TRUE(decode_packed_token_set_chunk(Bytes{0x00})->empty());

  struct Case {
    Bytes body;
    std::string error;
  };
  Bytes start_over = {0x01, 0x00, 0x01};
  put_var(start_over, uint64_t{1} << 32);
  start_over.push_back(0x00);
  const std::vector<Case> cases = {
      {{0x01, 0x01, 0x00}, "invalid packed DWA token-set prefix length"},
      {start_over, "overflowing packed token-set start"},
      {{0x01, 0x00, 0x01, 0x01, 0xff, 0xff, 0xff, 0xff, 0x0f}, "overflowing packed token-set end"},
      {{0x00, 0x00}, "invalid packed DWA token-set chunk length"},
      {{0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01}, "invalid packed DWA token-set ranges"},  // touching
  };
  for (const Case& c : cases) {
    auto x = decode_packed_token_set_chunk(c.body);
    ASSERT_FALSE(x.ok()) << testing::PrintToString(c.body);
    EXPECT_EQ(err(x.error()), c.error);
  }
}

TEST(DwaPackedCodecTest, GeometriesAndWeights) {
  auto g = decode_packed_weight_geometry(Bytes{0x02, 0x02, 0x00, 0x02, 0x04});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, (std::vector<TsidRange>{{2, 2}, {5, 9}}));
  EXPECT_TRUE(decode_packed_weight_geometry(Bytes{0x02, 0x00, 0x00, 0x00, 0x00}).ok());  // touching
  EXPECT_EQ(err(decode_packed_weight_geometry(Bytes{0x00, 0x00}).error()), "trailing bytes in packed weight geometry");

  std::vector<DecodedTokenSet> sets;
  for (uint32_t i = 0; i < 10; ++i)
    sets.push_back(DecodedTokenSet{shared_rangeset_artifact_local(RangeSetU32(i, i + 1)), 1});
  const std::vector<std::vector<TsidRange>> geos = {{}, {}, {}, {{2, 2}, {5, 9}}, {{0, 0}, {1, 1}}};
  EXPECT_TRUE(decode_packed_weight(Bytes{0x01}, sets, geos)->is_full());
  EXPECT_TRUE(decode_packed_weight(Bytes{0x00, 0x00}, sets, geos)->is_empty());
  auto w = decode_packed_weight(Bytes{0x00, 0x03, 0x07, 0x09}, sets, geos);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->map().size(), 2u);
  EXPECT_EQ(w->range_entries()[1].value.get(), sets[9].set.get());  // the decoded object itself
  struct Case {
    Bytes body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x00}, "trailing bytes in packed DWA full weight"},
      {{}, "truncated packed DWA weight tag"},
      {{0x02}, "invalid packed DWA weight tag"},
      {{0x00, 0x00, 0x00}, "trailing bytes in packed DWA empty weight"},
      {{0x00, 0x05}, "invalid packed DWA weight-geometry index"},
      {{0x00, 0x03, 0x07, 0x0a}, "invalid packed DWA token-set index"},
      {{0x00, 0x03, 0x07, 0x09, 0x00}, "trailing bytes in packed DWA weight body"},
      {{0x00, 0x04, 0x02, 0x02}, "invalid packed DWA weight body"},  // touching, equal sets
  };
  for (const Case& c : cases) {
    auto x = decode_packed_weight(c.body, sets, geos);
    ASSERT_FALSE(x.ok()) << testing::PrintToString(c.body);
    EXPECT_EQ(err(x.error()), c.error);
  }
}

TEST(DwaPackedCodecTest, InventorySlot) {
  std::thread([] {
    EXPECT_FALSE(take_packed_decode_token_set_inventory());
    PackedDwaTokenSetInventory a, b;
    a.row_word_spans[1] = 1;
    b.row_word_spans[2] = 2;
    install_packed_decode_token_set_inventory(a);
    install_packed_decode_token_set_inventory(b);
    auto got = take_packed_decode_token_set_inventory();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->row_word_spans.count(2), 1u);
    EXPECT_FALSE(take_packed_decode_token_set_inventory());
  }).join();
}

// ---------------------------------------------------------------------------
// Writer bytes

TEST(DwaPackedWriteTest, NewAutomatonIsSixteenBytes) {
  const Bytes expected = {0x44, 0x57, 0x50, 0x36, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0};
  EXPECT_EQ(DWA().to_packed_bytes(), expected);
  EXPECT_EQ(DWA().artifact_packed_bytes(), expected);
  auto back = DWA::from_artifact_packed_bytes(expected);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->dwa.states.size(), 1u);
  EXPECT_NE(back->dwa.states[0].transitions.shared(), nullptr);
  EXPECT_EQ(back->dwa.states[0].transitions.len(), 0u);
  EXPECT_FALSE(back->dwa.states[0].final_weight);
  EXPECT_TRUE(back->dwa.shared_transition_rows);
  EXPECT_FALSE(back->inventory);
}

TEST(DwaPackedWriteTest, HandCheckedSmallAutomaton) {
  // 0 -(-1, W)-> 1, 0 -(3, full)-> 1; state 1 final W.
  const Weight w = weight_of({{2, {0, 1, 2, 3, 4, 10}}, {5, {0, 1, 2, 3, 4, 12, 13, 14, 15, 16, 17, 18, 19, 20}}});
  DWA d;
  d.add_state();
  d.add_transition(0, -1, 1, w);
  d.add_transition(0, 3, 1, Weight::all());
  d.set_final_weight(1, w);
  Bytes got = d.to_packed_bytes();
  // Header and the token-set chunk of the two sets {[0,4],[10,10]} and
  // {[0,4],[12,20]}, first used in that order.
  const Bytes head = {0x44, 0x57, 0x50, 0x36, 0x00, 0x02, 0x01, 0x0b, 0x02, 0x00, 0x02, 0x00,
                      0x04, 0x05, 0x00, 0x01, 0x01, 0x07, 0x08};
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + head.size()), head);
  // Geometry [2,2], [5,5]: 05 02 02 00 02 00. Weights: W then full.
  const Bytes tail = {0x01, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,  // G, geometry
                      0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01,  // W=2: W, full
                      0x00,                                          // row mode 0
                      0x02, 0x07, 0x02, 0x01, 0x01, 0x00, 0x08, 0x01, 0x01,  // R=2: row 0
                      0x01, 0x00,                                     // row 1 (empty)
                      0x02, 0x00, 0x00, 0x01, 0x01};                 // S=2, refs
  EXPECT_EQ(Bytes(got.begin() + head.size(), got.end()), tail);
  auto back = DWA::from_packed_bytes(got);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(same_automaton(*back, d));
}

TEST(DwaPackedWriteTest, ChunksAndSortedTokenSets) {
  // N token sets, each used by one weight on one edge.
  auto build = [](uint32_t n) {
    DWA d;
    d.add_state();
    std::vector<TsidTokenSet> none;
    for (uint32_t i = 0; i < n; ++i) {
      // Decreasing sets so that sorting reverses the pooled order.
      const uint32_t base = (n - i) * 4;
      d.add_transition(0, int32_t(i), 1, Weight::from_token_set_for_tsid(0, RangeSetU32(base, base + 1)));
    }
    return d;
  };
  for (uint32_t n : {0u, 64u, 65u, 1023u, 1024u}) {
    Bytes b = build(n).to_packed_bytes();
    size_t c = 4;
    ASSERT_TRUE(take_var_u32(b, c).ok());
    EXPECT_EQ(*take_var_u32(b, c), n);
    EXPECT_EQ(*take_var_u32(b, c), (n + 63) / 64);
    auto back = DWA::from_packed_bytes(b);
    ASSERT_TRUE(back.ok()) << err(back.error());
    EXPECT_TRUE(same_automaton(*back, build(n)));
    if (n >= 1023) {
      // First chunk's first set: pooled order below 1024 sets, sorted from there.
      auto chunks = take_length_prefixed_slices(b, c, 1, "token-set chunk");
      auto sets = decode_packed_token_set_chunk((*chunks)[0]);
      EXPECT_EQ((*sets)[0].set->first(), n == 1023 ? 1023u * 4 : 4u);
    }
  }
}

TEST(DwaPackedWriteTest, RowModeThresholdAndEnvironment) {
  auto build = [](uint32_t transitions) {
    DWA d;
    const uint32_t per_state = 1000;
    const uint32_t states = (transitions + per_state - 1) / per_state;
    for (uint32_t s = 0; s < states; ++s) d.add_state();
    const Weight w = weight_of({{0, {1}}});
    uint32_t left = transitions;
    for (uint32_t s = 0; s < states; ++s) {
      // Distinct rows: each state's labels start at its own offset.
      for (uint32_t k = 0; k < per_state && left > 0; ++k, --left) d.add_transition(s, int32_t(s * 7 + k), s + 1, w);
    }
    d.set_final_weight(states, w);
    return d;
  };
  auto mode_of = [](const Bytes& b) {
    size_t c = 4;
    (void)take_var_u32(b, c);
    (void)take_var_u32(b, c);
    const uint32_t chunks = *take_var_u32(b, c);
    (void)take_length_prefixed_slices(b, c, chunks, "x");
    const uint32_t g = *take_var_u32(b, c);
    (void)take_length_prefixed_slices(b, c, g, "x");
    const uint32_t w = *take_var_u32(b, c);
    (void)take_length_prefixed_slices(b, c, w, "x");
    return b[c];
  };
  const DWA small = build(99999);
  const DWA large = build(100000);
  {
    test_support::ScopedEnv unset("KESTRUM_DWA_DIRECT_ARTIFACT_ROWS", nullptr);
    EXPECT_EQ(mode_of(small.to_packed_bytes()), 0);
    const Bytes pooled = large.to_packed_bytes();
    EXPECT_EQ(mode_of(pooled), 1);
    auto back = DWA::from_artifact_packed_bytes(pooled);
    ASSERT_TRUE(back.ok()) << err(back.error());
    EXPECT_TRUE(same_automaton(back->dwa, large));
    EXPECT_NE(back->dwa.states[0].transitions.packed(), nullptr);
    ASSERT_TRUE(back->inventory);
    EXPECT_EQ(back->inventory->row_token_sets.size(), 1u);
    EXPECT_EQ(back->inventory->final_token_sets.size(), 1u);
    EXPECT_FALSE(take_packed_decode_token_set_inventory());
    // The plain reader leaves the inventory in the slot.
    ASSERT_TRUE(DWA::from_packed_bytes(pooled).ok());
    EXPECT_TRUE(take_packed_decode_token_set_inventory());
  }
  for (const char* v : {"", "0"}) {
    test_support::ScopedEnv set("KESTRUM_DWA_DIRECT_ARTIFACT_ROWS", v);
    EXPECT_EQ(mode_of(large.to_packed_bytes()), 0);
  }
}

TEST(DwaPackedWriteTest, BytesDoNotDependOnThreadCount) {
  // 5000 token sets with many equal contents held by distinct objects.
  DWA d;
  d.add_state();
  for (uint32_t i = 0; i < 5000; ++i) {
    WeightMap::Entries e;
    const uint32_t k = i % 1700;
    e.push_back(WeightMapEntry{0, 0, shared_rangeset_artifact_local(RangeSetU32(k, k + (i % 3)))});
    d.add_transition(0, int32_t(i), 1, finalize_weight_map_artifact_local(WeightMap::from_canonical_entries(std::move(e))));
  }
  Bytes a, b;
  tbb::task_arena one(1), eight(8);
  one.execute([&] { a = d.to_packed_bytes(); });
  eight.execute([&] { b = d.to_packed_bytes(); });
  EXPECT_EQ(a, b);
  DWA x, y;
  one.execute([&] { x = DWA::from_packed_bytes(a).value(); });
  eight.execute([&] { y = DWA::from_packed_bytes(a).value(); });
  EXPECT_TRUE(same_automaton(x, y));
  EXPECT_TRUE(same_automaton(x, d));
}

// ---------------------------------------------------------------------------
// Reader

Bytes header(uint32_t start = 0) {
  Bytes b = {0x44, 0x57, 0x50, 0x36};
  put_var(b, start);
  return b;
}

TEST(DwaPackedReadTest, ReaderChecks) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  auto with = [](Bytes b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  };
  // N=0 C=0 G=0 W=1 (full) then the rest.
  const Bytes upto_weights = with(header(), {0x00, 0x00, 0x00, 0x01, 0x01, 0x01});
  const std::vector<Case> cases = {
      {"three bytes", {0x44, 0x57, 0x50}, "invalid packed DWA header"},
      {"bad magic", {0x44, 0x57, 0x50, 0x37, 0x00}, "invalid packed DWA header"},
      {"magic only", {0x44, 0x57, 0x50, 0x36}, "truncated packed DWA varint"},
      {"set count", with(header(), {0x03, 0x01, 0x09, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid packed DWA token-set count"},
      {"no row mode", upto_weights, "truncated packed DWA row mode"},
      {"row mode 2", with(upto_weights, {0x02}), "invalid packed DWA row mode"},
      {"row index", with(upto_weights, {0x00, 0x00, 0x01, 0x00, 0x00}), "invalid packed DWA transition-row index"},
      {"final index", with(upto_weights, {0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x02}),
       "invalid packed DWA final-weight index"},
      {"trailing", with(upto_weights, {0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00}), "trailing bytes in packed DWA"},
      {"start", with(with(header(1), {0x00, 0x00, 0x00, 0x01, 0x01, 0x01}), {0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00}),
       "invalid packed DWA start state"},
      {"target", with(upto_weights, {0x00, 0x01, 0x04, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}),
       "invalid packed DWA target state"},
      // Mode 1: L=1 (5,5) T=1 (0,0) K=1 (0,0) R=1 (0,0,0) S=1.
      {"labels", with(upto_weights, {0x01, 0x01, 0x03, 0x02, 0x0a, 0x00, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x01,
                                     0x04, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}),
       "packed DWA transition labels are not strictly increasing"},
      {"weight id", with(upto_weights, {0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x01, 0x00, 0x00}),
       "invalid packed DWA weight index"},
      {"component", with(upto_weights, {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
       "invalid packed DWA row-component index"},
      {"lengths", with(upto_weights, {0x01, 0x01, 0x03, 0x02, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00,
                                      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}),
       "mismatched packed DWA row-component lengths"},
  };
  // Pooled rows: one label sequence [0], target [0], weight ids [0], one
  // state with the full weight as final weight.
  const std::initializer_list<uint8_t> pooled = {0x01, 0x01, 0x02, 0x01, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00,
                                                 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                 0x01, 0x00, 0x01};
  {
    // The only weight is full: the inventory is present with empty maps.
    auto ok = DWA::from_artifact_packed_bytes(with(upto_weights, pooled));
    ASSERT_TRUE(ok.ok()) << err(ok.error());
    ASSERT_TRUE(ok->inventory);
    EXPECT_TRUE(ok->inventory->row_token_sets.empty() && ok->inventory->final_token_sets.empty());
    EXPECT_NE(ok->dwa.states[0].transitions.packed(), nullptr);
  }
  std::vector<Case> all = cases;
  // A failed start-state check leaves no inventory behind.
  all.push_back({"start, pooled rows", with(with(header(1), {0x00, 0x00, 0x00, 0x01, 0x01, 0x01}), pooled),
                 "invalid packed DWA start state"});
  for (const Case& c : all) {
    auto r = DWA::from_packed_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(err(r.error()), c.error) << c.name;
    EXPECT_FALSE(take_packed_decode_token_set_inventory()) << c.name;
  }
}

TEST(DwaPackedReadTest, StatesAndStartState) {
  // Two states sharing row 0; finals: none and weight 0.
  Bytes b = header(1);
  b.insert(b.end(), {0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01});
  auto r = DWA::from_packed_bytes(b);
  ASSERT_TRUE(r.ok()) << err(r.error());
  EXPECT_FALSE(r->states[0].final_weight);
  EXPECT_TRUE(r->states[1].final_weight->is_full());
  EXPECT_EQ(r->states[0].transitions.identity(), r->states[1].transitions.identity());
  // Zero states accept any start state.
  Bytes z = header(77);
  z.insert(z.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  auto e = DWA::from_packed_bytes(z);
  ASSERT_TRUE(e.ok()) << err(e.error());
  EXPECT_TRUE(e->states.empty());
}

// Every strict prefix fails; every single-byte change fails cleanly or
// decodes to an automaton that writes back and reads back the same.
void expect_damage_is_clean(const Bytes& good) {
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DWA::from_packed_bytes(std::span(good.data(), n)).ok()) << "prefix " << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff), uint8_t(0x7f)}) {
      Bytes bad = good;
      bad[i] ^= x;
      auto r = DWA::from_packed_bytes(bad);
      if (!r.ok()) continue;
      // Loaded: a valid automaton. Everything it references exists.
      const DWA& d = *r;
      for (const DWAState& s : d.states) {
        s.transitions.for_each_entry([&](int32_t, uint32_t t, const Weight&) { EXPECT_LT(t, d.states.size()); });
      }
      auto again = DWA::from_packed_bytes(d.to_packed_bytes());
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(same_automaton(*again, d));
    }
  }
}

TEST(DwaPackedReadTest, DamagedInputsFailCleanly) {
  test::Rng rng(3);
  test::WeightPalette pal(rng, 5);
  for (int round = 0; round < 4; ++round) {
    DWA d = test::random_acyclic_dwa(rng, 6, 3, pal);
    const Bytes good = d.to_packed_bytes();
    auto back = DWA::from_packed_bytes(good);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(same_automaton(*back, d));
    expect_damage_is_clean(good);
  }
}

TEST(DwaPackedReadTest, RandomRoundTrips) {
  test::Rng rng(5);
  for (int round = 0; round < 30; ++round) {
    test::WeightPalette pal(rng, 1 + rng() % 8);
    DWA d = test::random_acyclic_dwa(rng, 1 + uint32_t(rng() % 12), 4, pal);
    auto back = DWA::from_packed_bytes(d.to_packed_bytes());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(same_automaton(*back, d));
    // Read-back automata share rows; writing them again gives the same
    // automaton once more.
    auto twice = DWA::from_packed_bytes(back->to_packed_bytes());
    ASSERT_TRUE(twice.ok());
    EXPECT_TRUE(same_automaton(*twice, d));
  }
}

}  // namespace
}  // namespace kestrum::weighted_automata
