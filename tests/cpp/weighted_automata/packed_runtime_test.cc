// PackedRuntimeDwa: builders, queries against the DWA they came from, the
// pooled-bytes loader, every fast-wire form and damaged inputs.
#include "weighted_automata/packed_runtime_dwa.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "wa_test_support.h"
#include "weighted_automata/dwa_packed_codec.h"

namespace kestrum::weighted_automata {
namespace {

using Bytes = std::vector<uint8_t>;
using test::PairSet;
using test::weight_of;

uint32_t magic_of(const Bytes& b) { return b.size() < 4 ? 0 : packed_runtime_internal::load_u32(b.data()); }
constexpr uint32_t kDwf(char c) { return 0x00465744u | (uint32_t(uint8_t(c)) << 24); }

PairSet pairs_of(const PackedRuntimeWeightRef& w) {
  PairSet out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  auto e = w.entries();
  while (auto item = e.next()) {
    const auto [range, set] = *item;
    set.for_each_range([&](uint32_t lo, uint32_t hi) {
      for (uint64_t t = range.first; t <= range.second; ++t)
        for (uint64_t k = lo; k <= hi; ++k) out.pairs.emplace(uint32_t(t), uint32_t(k));
    });
  }
  return out;
}

// Every query of `p` agrees with the DWA it stands for.
void expect_same_as(const PackedRuntimeDwa& p, const DWA& d, const std::vector<int32_t>& labels) {
  ASSERT_EQ(p.state_count(), d.states.size());
  EXPECT_EQ(p.start_state, d.start_state);
  for (uint32_t s = 0; s < d.states.size(); ++s) {
    for (int32_t l : labels) {
      const DwaEdge* e = d.states[s].transitions.find(l);
      auto t = p.transition(s, l);
      ASSERT_EQ(bool(e), bool(t)) << "state " << s << " label " << l;
      if (!e) continue;
      EXPECT_EQ(t->first, e->target);
      EXPECT_EQ(pairs_of(t->second), test::pairs_of(e->weight));
      // TSID lookups agree with the entries.
      for (uint32_t tsid = 0; tsid < test::kTsids + 1; ++tsid) {
        auto set = t->second.token_set_for_tsid(tsid);
        const TokenSet* ref = e->weight.is_full() ? nullptr : e->weight.token_set_for_tsid_ref(tsid);
        ASSERT_EQ(bool(set), bool(ref)) << tsid;
        if (set) EXPECT_EQ(RangeSetU32::from_ranges([&] {
                    std::vector<U32Range> v;
                    set->for_each_range([&](uint32_t lo, uint32_t hi) { v.push_back({lo, hi}); });
                    return v;
                  }()),
                           *ref);
      }
    }
    auto f = p.final_weight(s);
    ASSERT_EQ(bool(f), bool(d.states[s].final_weight));
    if (f) EXPECT_EQ(pairs_of(*f), test::pairs_of(*d.states[s].final_weight));
  }
  EXPECT_FALSE(p.transition(uint32_t(d.states.size()), labels.empty() ? 0 : labels[0]));
  EXPECT_FALSE(p.final_weight(uint32_t(d.states.size())));
}

std::vector<int32_t> small_labels() { return {-5, -1, 0, 1, 2, 3, 4, 70000}; }

DWA random_dwa(uint64_t seed, uint32_t states = 10) {
  test::Rng rng(seed);
  test::WeightPalette pal(rng, 6);
  return test::random_acyclic_dwa(rng, states, 5, pal);
}

TEST(PackedRuntimeBuildTest, FromDwaAgreesWithTheAutomaton) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    DWA d = random_dwa(seed);
    auto p = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_FALSE(p->owned_narrow);
    EXPECT_TRUE(p->validate_runtime_tables().ok());
    expect_same_as(*p, d, small_labels());
    // Shared rows take the direct build.
    DWA s = share_exact_transition_rows_owned(d);
    auto q = PackedRuntimeDwa::from_dwa(s);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q->flat_token_ranges_u16 || q->owned_narrow || q->materialized_token_sets);
    expect_same_as(*q, s, small_labels());
    // The pooled bytes load straight into the same automaton.
    auto r = PackedRuntimeDwa::from_packed_bytes(d.to_packed_bytes());
    ASSERT_TRUE(r.ok()) << r.error().message();
    expect_same_as(*r, d, small_labels());
  }
}

TEST(PackedRuntimeBuildTest, ChunkingAndGeometries) {
  for (uint32_t n : {0u, 1024u, 1025u}) {
    DWA d;
    d.add_state();
    for (uint32_t i = 0; i < n; ++i)
      d.add_transition(0, int32_t(i), 1, Weight::from_token_set_for_tsid(i % 2, RangeSetU32(i, i)));
    auto p = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->token_set_chunks.size(), (n + 1023) / 1024);
    EXPECT_EQ(p->token_set_locations.size(), n);
    if (n == 1025) EXPECT_EQ(p->token_set_locations[1024], (PackedRuntimeTokenSetLocation{1, 0}));
    if (n > 0) EXPECT_EQ(p->geometries.size(), 3u);  // empty, {0}, {1}
  }
  // Full and empty weights share geometry 0.
  DWA d;
  d.add_state();
  d.add_transition(0, 0, 1, Weight::all());
  d.add_transition(0, 1, 1, Weight::empty());
  auto p = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->weights[0], (PackedRuntimeWeight{0, 0, 1}));
  EXPECT_EQ(p->weights[1], (PackedRuntimeWeight{0, 0, 0}));
  auto full = p->transition(0, 0);
  EXPECT_TRUE(full->second.is_full());
  EXPECT_FALSE(full->second.token_set_for_tsid(0));
  auto it = full->second.entries();
  EXPECT_TRUE(it.full());
  EXPECT_FALSE(it.next());
}

TEST(PackedRuntimeQueryTest, TransitionTokenSetIdsSkipFinalOnlySets) {
  DWA d;
  d.add_state();
  const Weight shared = weight_of({{0, {1}}});
  d.add_transition(0, 0, 1, shared);
  d.add_transition(0, 1, 1, shared);
  d.set_final_weight(1, weight_of({{0, {7}}}));
  auto p = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->transition_token_set_ids(), std::vector<uint32_t>{0});
}

TEST(PackedRuntimeBuildTest, OwnedNarrowLayoutEncoding) {
  // 32769 distinct weights make the joined DWF5 route impossible, so the
  // direct build keeps the owned narrow layout.
  DWA d;
  const uint32_t per_state = 1000, weights = 32769;
  const uint32_t states = (weights + per_state - 1) / per_state;
  for (uint32_t s = 0; s < states; ++s) d.add_state();
  for (uint32_t i = 0; i < weights; ++i) {
    const uint32_t s = i / per_state;
    const uint32_t lo = i % 4000;
    d.add_transition(s, int32_t(i % per_state), states, Weight::from_token_set_for_tsid(i % 3, RangeSetU32(lo, lo + (i % 9))));
  }
  d.add_transition(0, kNarrowReservedLabel, states, Weight::all());
  d = share_exact_transition_rows_owned(std::move(d));
  auto p = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->owned_narrow);
  EXPECT_FALSE(p->flat_token_ranges_u16);
  expect_same_as(*p, d, {0, 1, 998, 999, 1000, kNarrowReservedLabel, 65535});
  // Compact entries: extra length 6 inline, 7 and more through overflows.
  const auto& nw = *p->owned_narrow;
  bool seen6 = false, seen7 = false;
  for (size_t t = 0; t < nw.token_spans.size(); ++t) {
    auto set = p->token_set(uint32_t(t));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->form(), PackedRuntimeTokenSetRef::Form::CompactU16);
    auto r = set->ranges();
    ASSERT_TRUE(r);
    if ((*r)[0].second - (*r)[0].first == 6) seen6 = true;
    if ((*r)[0].second - (*r)[0].first >= 7) seen7 = true;
  }
  EXPECT_TRUE(seen6 && seen7);
  // DWF8 round trip.
  Bytes b = p->fast_wire_bytes();
  EXPECT_EQ(magic_of(b), kDwf('8'));
  EXPECT_EQ(b.size(), *p->owned_narrow_fast_wire_len());
  std::vector<uint8_t> wrong(b.size() + 1);
  EXPECT_FALSE(p->write_owned_narrow_fast_wire_bytes(wrong));
  auto back = PackedRuntimeDwa::from_fast_wire_bytes(b);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->backed);
  EXPECT_TRUE(back->backed->compact_token_ranges);
  expect_same_as(*back, d, {0, 1, 998, 999, 1000, kNarrowReservedLabel, 65535});
}

// ---------------------------------------------------------------------------
// Fast-wire forms

struct FormCase {
  std::string name;
  DWA dwa;
  std::vector<int32_t> labels;
  uint32_t magic;
  bool direct = false;  // build through from_shared_dwa_direct
};

std::vector<FormCase> form_cases() {
  std::vector<FormCase> out;
  // DWF5: small automata take the joined narrow route.
  out.push_back({"DWF5", random_dwa(41), small_labels(), kDwf('5')});
  // DWF2: a label outside the narrow range.
  {
    DWA d = random_dwa(42);
    d.add_transition(0, 70000, 1, weight_of({{1, {2, 3}}}));
    out.push_back({"DWF2", d, small_labels(), kDwf('2')});
  }
  // DWF7: 20000 states with a flat u16 store.
  {
    DWA d;
    for (uint32_t s = 0; s < 20000; ++s) d.add_state();
    for (uint32_t s = 0; s < 20000; s += 7)
      d.add_transition(s, int32_t(s % 5), s + 1, Weight::from_token_set_for_tsid(s % 3, RangeSetU32(9000 + s % 50, 9000 + s % 50 + 3)));
    d.set_final_weight(20000, weight_of({{0, {1}}}));
    out.push_back({"DWF7", share_exact_transition_rows_owned(d), {0, 1, 2, 3, 4}, kDwf('7'), true});
  }
  // DWF6: too many weights for the joined route, token starts above 8191.
  {
    DWA d;
    const uint32_t weights = 32769, per_state = 1000;
    const uint32_t states = (weights + per_state - 1) / per_state;
    for (uint32_t s = 0; s < states; ++s) d.add_state();
    for (uint32_t i = 0; i < weights; ++i)
      d.add_transition(i / per_state, int32_t(i % per_state), states,
                       Weight::from_token_set_for_tsid(0, RangeSetU32(8192 + i, 8192 + i)));
    out.push_back({"DWF6", share_exact_transition_rows_owned(d), {0, 5, 999}, kDwf('6'), true});
  }
  return out;
}

TEST(PackedRuntimeFastWireTest, EveryWrittenFormRoundTrips) {
  for (const FormCase& c : form_cases()) {
    SCOPED_TRACE(c.name);
    auto p = PackedRuntimeDwa::from_dwa(c.dwa);
    ASSERT_TRUE(p.ok()) << p.error().message();
    const Bytes b = p->fast_wire_bytes();
    EXPECT_EQ(magic_of(b), c.magic);
    if (auto n = p->fast_wire_len()) EXPECT_EQ(*n, b.size());
    // append_fast_wire_bytes gives the same form after existing content
    // (DWF8 and DWF3 are fast_wire_bytes only).
    Bytes appended = {1, 2, 3};
    p->append_fast_wire_bytes(appended);
    EXPECT_EQ(Bytes(appended.begin() + 3, appended.end()), b);
    auto back = PackedRuntimeDwa::from_fast_wire_bytes(b);
    ASSERT_TRUE(back.ok()) << back.error().message();
    expect_same_as(*back, c.dwa, c.labels);
    EXPECT_EQ(back->transition_token_set_ids(), p->transition_token_set_ids());
    // Backed loading over a larger buffer, and writing a backed automaton
    // gives its section back.
    auto buf = std::make_shared<std::vector<uint8_t>>(Bytes{9, 9});
    buf->insert(buf->end(), b.begin(), b.end());
    std::shared_ptr<const std::vector<uint8_t>> cbuf = buf;
    auto backed = PackedRuntimeDwa::from_fast_wire_bytes_backed(std::span(cbuf->data() + 2, b.size()), b.size(), cbuf, 2);
    ASSERT_TRUE(backed.ok()) << backed.error().message();
    expect_same_as(*backed, c.dwa, c.labels);
    if (backed->backed) EXPECT_EQ(backed->fast_wire_bytes(), b);
  }
}

TEST(PackedRuntimeFastWireTest, BackedDispatchChecks) {
  auto p = PackedRuntimeDwa::from_dwa(random_dwa(5));
  const Bytes b = p->fast_wire_bytes();
  auto buf = std::make_shared<const std::vector<uint8_t>>(b);
  EXPECT_EQ(PackedRuntimeDwa::from_fast_wire_bytes_backed(std::span(buf->data(), b.size()), b.size() + 1, buf, 0)
                .error()
                .message(),
            "backed DWA section is outside artifact");
  EXPECT_EQ(PackedRuntimeDwa::from_fast_wire_bytes_backed(std::span(buf->data() + 1, b.size() - 1), b.size() - 1, buf, 0)
                .error()
                .message(),
            "backed DWA section does not match artifact backing");
  EXPECT_EQ(PackedRuntimeDwa::from_fast_wire_bytes(Bytes{0x44, 0x57, 0x46}).error().message(),
            "invalid fast runtime DWA header");
}

// DWF2 and DWF5 of one small automaton, checked byte by byte.
TEST(PackedRuntimeFastWireTest, HandCheckedDwf2AndDwf5) {
  // State 0 -(1, W)-> 1, state 1 final full. W = {TSID 2: {3..5}}.
  DWA d;
  d.add_state();
  const Weight w = Weight::from_token_set_for_tsid(2, RangeSetU32(3, 5));
  d.add_transition(0, 1, 1, w);
  d.set_final_weight(1, Weight::all());
  auto p = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(p.ok());
  const Bytes dwf5 = p->fast_wire_bytes();
  // Header, locations and word spans, then the var-int body "01 01 03 02".
  ASSERT_GE(dwf5.size(), 25u);
  const Bytes head5 = {0x44, 0x57, 0x46, 0x35, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 0x00,
                       0x01, 0x01, 0x03, 0x02};
  EXPECT_EQ(Bytes(dwf5.begin(), dwf5.begin() + head5.size()), head5);
  const Bytes tail5 = {
      2, 0, 0, 0,  0, 0,  1, 0, 2, 0, 2, 0,            // G=2: {}, {[2,2]}
      2, 0, 0, 0,  1, 0, 0, 0, 0, 0,  0, 0, 1, 0, 0, 1,  // W=2: (1, 0, 0), (0, 1, 1)
      1, 0, 0, 0,  0, 0,                               // T=1: set 0
      1, 0, 0, 0,  1, 0,                               // label values: [1]
      2, 0, 0, 0,  1, 0, 0, 0,  0x00, 0x04, 0, 0,      // label spans: (0,1), (1,0)
      2, 0, 0, 0,  0, 0,  1, 0,                        // row label ids 0, 1
      1, 0, 0, 0,  1, 0, 0, 0,                         // target-weight: target 1, weight 0
      2, 0, 0, 0,  1, 0, 0, 0,  0x00, 0x04, 0, 0,      // transition spans (0,1), (1,0)
      2, 0, 0, 0,  0, 0, 0, 0,  1, 0, 2, 0,            // states: (0, none), (1, weight 1)
  };
  EXPECT_EQ(Bytes(dwf5.begin() + head5.size(), dwf5.end()), tail5);

  // DWF2 of the same automaton through the generic writer.
  PackedRuntimeDwa q = *p;
  q.label_pool.values[0] = 70000;  // outside the narrow label range
  const Bytes dwf2 = q.fast_wire_bytes();
  Bytes expected2 = {0x44, 0x57, 0x46, 0x32, 0, 0, 0, 0, 1, 0, 0, 0,  // magic, start, C=1
                     4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,            // B=4, N=1, K=1
                     0x01, 0x01, 0x03, 0x02};                        // body
  const Bytes tail2 = {
      2, 0, 0, 0,  0, 0, 0, 0,  1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,  // geometries
      2, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // weights
      1, 0, 0, 0,  0, 0, 0, 0,                                        // token ids
      1, 0, 0, 0,  0x70, 0x11, 0x01, 0,                               // labels [70000]
      2, 0, 0, 0,  0, 0, 0, 0, 1, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0,    // label spans
      1, 0, 0, 0,  1, 0, 0, 0,                                        // targets
      2, 0, 0, 0,  0, 0, 0, 0, 1, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0,    // target spans
      1, 0, 0, 0,  0, 0, 0, 0,                                        // weight ids
      2, 0, 0, 0,  0, 0, 0, 0, 1, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0,    // weight spans
      2, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // rows
      2, 0, 0, 0,  0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,  1, 0, 0, 0, 1, 0, 0, 0,           // states
  };
  expected2.insert(expected2.end(), tail2.begin(), tail2.end());
  EXPECT_EQ(dwf2, expected2);
  auto back = PackedRuntimeDwa::from_fast_wire_bytes(dwf2);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->transition(0, 70000)->first, 1u);

  // The same automaton as DWF1: chunk records without the two counts.
  Bytes dwf1 = {0x44, 0x57, 0x46, 0x31, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x01, 0x03, 0x02};
  dwf1.insert(dwf1.end(), tail2.begin(), tail2.end());
  auto one = PackedRuntimeDwa::from_fast_wire_bytes(dwf1);
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->token_set_chunks.size(), 1u);
  EXPECT_EQ(one->token_set(0)->ranges(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 5}}));
  EXPECT_EQ(pairs_of(one->transition(0, 70000)->second), test::pairs_of(w));
}

TEST(PackedRuntimeFastWireTest, Dwf3FromKeptChunks) {
  DWA d = random_dwa(77);
  d.add_transition(0, 70000, 1, weight_of({{0, {4}}}));
  auto p = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(p.ok());
  // Keep the chunk bodies a DWF2 form carries.
  const Bytes dwf2 = p->fast_wire_bytes();
  ASSERT_EQ(magic_of(dwf2), kDwf('2'));
  auto loaded = PackedRuntimeDwa::from_fast_wire_bytes(dwf2);
  ASSERT_TRUE(loaded.ok());
  const uint32_t c = packed_runtime_internal::load_u32(dwf2.data() + 8);
  std::vector<Bytes> chunks;
  size_t pos = 12;
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t len = packed_runtime_internal::load_u32(dwf2.data() + pos);
    chunks.emplace_back(dwf2.begin() + pos + 12, dwf2.begin() + pos + 12 + len);
    pos += 12 + len;
  }
  PackedRuntimeDwa k = *p;
  k.fast_wire_token_chunks = chunks;
  std::vector<uint32_t> spans;
  for (uint32_t t = 0; t < k.token_set_count(); ++t) spans.push_back(k.token_set(t)->word_spans());
  k.materialized_token_word_spans = spans;
  const Bytes dwf3 = k.fast_wire_bytes();
  EXPECT_EQ(magic_of(dwf3), kDwf('3'));
  auto back = PackedRuntimeDwa::from_fast_wire_bytes(dwf3);
  ASSERT_TRUE(back.ok()) << back.error().message();
  expect_same_as(*back, d, small_labels());
}

TEST(PackedRuntimeFastWireTest, HandBuiltDwf4Reads) {
  // One state, one edge 0 -(label 2)-> 0 with weight 0 = {TSID 1: {0..3}};
  // final weight none.
  Bytes b = {0x44, 0x57, 0x46, 0x34, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0,
             0x01, 0x00, 0x00,        // location of set 0: after the chunk's set count
             0x01, 0x00,              // word span 1
             0x01, 0x01, 0x00, 0x03,  // body: one set, one range, gap 0, extent 3
             1, 0, 0, 0,  1, 0, 1, 0, 1, 0,  // G=1: {[1,1]}
             1, 0, 0, 0,  0, 0, 0, 0, 0, 0,  // W=1: geometry 0, start 0, not full
             1, 0, 0, 0,  0, 0,              // T=1
             1, 0, 0, 0,  2, 0, 0, 0, 0, 0,  // entries: label 2, target 0 | weight 0 << 17
             1, 0, 0, 0,  0x01, 0, 0, 0,     // spans: (0, 1)
             1, 0, 0, 0,  0, 0, 0, 0};       // states: row 0, no final
  auto p = PackedRuntimeDwa::from_fast_wire_bytes(b);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto t = p->transition(0, 2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, 0u);
  EXPECT_EQ(pairs_of(t->second), test::pairs_of(weight_of({{1, {0, 1, 2, 3}}})));
  // A cycle is fine for the packed form; start state 1 of 1 state is not.
  Bytes bad = b;
  bad[4] = 1;
  EXPECT_EQ(PackedRuntimeDwa::from_fast_wire_bytes(bad).error().message(), "invalid DWF4 start state");
  Bytes extra = b;
  extra.push_back(0);
  EXPECT_EQ(PackedRuntimeDwa::from_fast_wire_bytes(extra).error().message(), "trailing bytes in DWF4 runtime DWA");
  // A target outside the automaton is refused at load.
  Bytes target = b;
  target[57] = 5;
  EXPECT_FALSE(PackedRuntimeDwa::from_fast_wire_bytes(target).ok());
}

// Walks every entry and range of a weight without enumerating pairs.
size_t touch(const PackedRuntimeWeightRef& w) {
  size_t n = 0;
  auto e = w.entries();
  while (auto item = e.next()) item->second.for_each_range([&](uint32_t, uint32_t) { ++n; });
  return n;
}

// Truncations and single-byte changes fail or load an automaton whose
// every reference is closed (validated) and whose queries stay in range.
void expect_damage_is_clean(const Bytes& good, size_t stride) {
  for (size_t n = 0; n < good.size(); n += std::max<size_t>(1, stride / 4)) {
    EXPECT_FALSE(PackedRuntimeDwa::from_fast_wire_bytes(std::span(good.data(), n)).ok()) << "prefix " << n;
  }
  for (size_t i = 0; i < good.size(); i += stride) {
    for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
      Bytes bad = good;
      bad[i] ^= x;
      auto r = PackedRuntimeDwa::from_fast_wire_bytes(bad);
      if (!r.ok()) continue;
      EXPECT_TRUE(r->validate_runtime_tables().ok());
      for (uint32_t s = 0; s < r->state_count(); ++s) {
        for (int32_t l : {0, 1, 2, 3, 4}) {
          if (auto t = r->transition(s, l)) {
            EXPECT_LT(t->first, r->state_count());
            (void)touch(t->second);
          }
        }
        if (auto f = r->final_weight(s)) (void)touch(*f);
      }
    }
  }
}

TEST(PackedRuntimeFastWireTest, DamagedFormsFailCleanly) {
  DWA small = random_dwa(91, 5);
  auto p = PackedRuntimeDwa::from_dwa(small);
  ASSERT_TRUE(p.ok());
  expect_damage_is_clean(p->fast_wire_bytes(), 1);  // DWF5
  PackedRuntimeDwa q = *p;
  q.label_pool.values.push_back(70000);  // unused value: forces DWF2
  q.target_pool.values.push_back(0);
  q.weight_id_pool.values.push_back(0);
  const Bytes dwf2 = q.fast_wire_bytes();
  ASSERT_EQ(magic_of(dwf2), kDwf('2'));
  expect_damage_is_clean(dwf2, 1);
  auto shared = PackedRuntimeDwa::from_dwa(share_exact_transition_rows_owned(small));
  ASSERT_TRUE(shared.ok());
  // Write DWF7 and DWF6 from the flat store by hand of the writers.
  Bytes dwf7;
  PackedRuntimeDwa big = *shared;
  big.states.resize(20000, PackedRuntimeState{0, kNoFinalWeight});
  ASSERT_TRUE(big.try_append_runtime_shaped_fast_wire_bytes(dwf7));
  expect_damage_is_clean(dwf7, 4093);
}

TEST(PackedRuntimePooledTest, LoaderChecks) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  auto hdr = [](std::initializer_list<uint8_t> rest) {
    Bytes b = {0x44, 0x57, 0x50, 0x36};
    b.insert(b.end(), rest);
    return b;
  };
  const std::vector<Case> cases = {
      {{0x44, 0x57, 0x50}, "invalid packed runtime DWA header"},
      {{0x44, 0x57, 0x50, 0x37}, "invalid packed runtime DWA header"},
      {hdr({0, 0, 0, 0, 0}), "truncated packed DWA row mode"},
      {hdr({0, 0, 0, 0, 0, 2}), "invalid packed DWA row mode"},
      {hdr({1, 0, 0, 0, 0, 0, 0, 1, 0, 0}), "invalid packed DWA start state"},
      {hdr({0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 2}), "invalid packed DWA final-weight index"},
      {hdr({0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), "invalid packed DWA transition-row index"},
      {hdr({0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0}), "trailing bytes in packed runtime DWA"},
      {hdr({0, 1, 0, 0, 0, 0, 0, 0}), "invalid packed DWA token-set count"},
  };
  for (const Case& c : cases) {
    auto r = PackedRuntimeDwa::from_packed_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Zero states accept any start state; the final field W + 1 is refused
  // above while W itself loads.
  EXPECT_TRUE(PackedRuntimeDwa::from_packed_bytes(hdr({9, 0, 0, 0, 0, 0, 0, 0})).ok());
  EXPECT_TRUE(PackedRuntimeDwa::from_packed_bytes(hdr({0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 1})).ok());
}

TEST(PackedRuntimePooledTest, DamagedPooledBytesFailCleanly) {
  DWA d = random_dwa(13, 6);
  const Bytes good = d.to_packed_bytes();
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(PackedRuntimeDwa::from_packed_bytes(std::span(good.data(), n)).ok());
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {uint8_t(1), uint8_t(0x80), uint8_t(0xff)}) {
      Bytes bad = good;
      bad[i] ^= x;
      auto r = PackedRuntimeDwa::from_packed_bytes(bad);
      if (r.ok()) {
        EXPECT_TRUE(r->validate_runtime_tables().ok());
      }
      // Both readers of the pooled form accept the same inputs and agree.
      auto dw = DWA::from_packed_bytes(bad);
      if (dw.ok() && r.ok()) expect_same_as(*r, *dw, {0, 1, 2, 3, 4});
    }
  }
}

TEST(PackedRuntimePooledTest, ThreadCountDoesNotChangeTheResult) {
  test::Rng rng(23);
  test::WeightPalette pal(rng, 2000);
  DWA d = test::random_acyclic_dwa(rng, 3000, 4, pal, 0.5);
  const Bytes b = d.to_packed_bytes();
  tbb::task_arena one(1), eight(8);
  std::optional<PackedRuntimeDwa> a, c;
  one.execute([&] { a = PackedRuntimeDwa::from_packed_bytes(b).value(); });
  eight.execute([&] { c = PackedRuntimeDwa::from_packed_bytes(b).value(); });
  EXPECT_EQ(a->token_set_chunks, c->token_set_chunks);
  EXPECT_EQ(a->weights, c->weights);
  EXPECT_EQ(a->states, c->states);
  Bytes x, y;
  one.execute([&] { x = a->fast_wire_bytes(); });
  eight.execute([&] { y = a->fast_wire_bytes(); });
  EXPECT_EQ(x, y);
}

}  // namespace
}  // namespace kestrum::weighted_automata
