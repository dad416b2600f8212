#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/lexer_dfa_test_support.h"
#include "tokenizer/tokenizer_packed.h"
#include "tokenizer/tokenizer_packed_meta.h"

namespace kestrum::tokenizer {
namespace {

// Plain row ids: the element, none past the end.
struct VecRowIds {
  std::vector<uint32_t> ids;
  std::optional<uint32_t> get(size_t i) const {
    return i < ids.size() ? std::optional<uint32_t>(ids[i]) : std::nullopt;
  }
};

struct Meta : BasicPackedTokenizerMetadata<VecRowIds, Meta> {};

BitSet bits(uint32_t len, std::initializer_list<uint32_t> members) {
  BitSet b(len);
  for (uint32_t m : members) b.set(m);
  return b;
}

template <class T>
SharedArray<T> arr(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// Four states over 4 terminals. States 0 and 2 share finalizer row 0 but
// have different future rows; state 3 names a finalizer row that does not
// exist. State 1 has epsilon targets 2 and 3; state 2 is listed with an
// empty range; state 3 with a range past the targets.
Meta fixture() {
  Meta m;
  m.state_count = 4;
  m.finalizer_row_ids = {{0, 1, 0, 7}};
  m.finalizer_rows = arr<BitSet>({bits(4, {1}), bits(4, {0, 3})});
  m.finalizer_lists = arr<std::vector<uint32_t>>({{1}, {0, 3}});
  m.future_row_ids = {{0, 0, 1}};
  m.future_rows = arr<BitSet>({bits(4, {}), bits(4, {2})});
  m.epsilon_states = arr<uint32_t>({1, 2, 3});
  m.epsilon_offsets = arr<uint32_t>({0, 2, 2, 9});
  m.epsilon_targets = arr<uint32_t>({2, 3});
  return m;
}

TEST(PackedTokenizerMetadata, RowsAndLists) {
  const Meta m = fixture();
  ASSERT_NE(m.finalizers(0), nullptr);
  EXPECT_EQ(m.finalizers(0), m.finalizers(2));  // one shared row
  EXPECT_NE(m.futures(0), m.futures(2));
  EXPECT_EQ(*m.finalizers(1), bits(4, {0, 3}));
  EXPECT_EQ(*m.futures(2), bits(4, {2}));
  EXPECT_EQ(std::vector<uint32_t>(m.finalizer_list(1)->begin(), m.finalizer_list(1)->end()),
            (std::vector<uint32_t>{0, 3}));
  // A row id past the rows, or a missing row id, answers none.
  EXPECT_EQ(m.finalizers(3), nullptr);
  EXPECT_FALSE(m.finalizer_list(3).has_value());
  EXPECT_EQ(m.futures(3), nullptr);
  EXPECT_EQ(m.futures(4), nullptr);
}

TEST(PackedTokenizerMetadata, EpsilonTargets) {
  const Meta m = fixture();
  EXPECT_EQ(std::vector<uint32_t>(m.epsilon_targets_of(1).begin(), m.epsilon_targets_of(1).end()),
            (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(m.epsilon_targets_of(0).empty());  // not listed
  EXPECT_TRUE(m.epsilon_targets_of(2).empty());  // listed, empty range
  EXPECT_TRUE(m.epsilon_targets_of(3).empty());  // range past the targets
  EXPECT_TRUE(m.epsilon_targets_of(100).empty());
  Meta short_offsets = fixture();
  short_offsets.epsilon_offsets = arr<uint32_t>({0});
  EXPECT_TRUE(short_offsets.epsilon_targets_of(1).empty());
}

TEST(PackedTokenizerMetadata, RebasedTerminals) {
  const Meta m = fixture();
  const auto same = m.rebased_terminals(0, 4);
  EXPECT_EQ(*same->finalizer_rows, *m.finalizer_rows);
  EXPECT_EQ(*same->future_rows, *m.future_rows);
  EXPECT_EQ(*same->finalizer_lists, *m.finalizer_lists);

  const auto moved = m.rebased_terminals(5, 9);
  EXPECT_EQ(*moved->finalizers(1), bits(9, {5, 8}));
  EXPECT_EQ(*moved->futures(2), bits(9, {7}));
  EXPECT_EQ((*moved->finalizer_lists)[1], (std::vector<uint32_t>{5, 8}));
  // Numbering and sharing stay as they were; the source is unchanged.
  EXPECT_EQ(moved->epsilon_targets, m.epsilon_targets);
  EXPECT_EQ(moved->finalizer_row_ids.ids, m.finalizer_row_ids.ids);
  EXPECT_EQ(moved->state_count, 4u);
  EXPECT_EQ(*m.finalizers(1), bits(4, {0, 3}));

  try {
    (void)m.rebased_terminals(5, 8);  // terminal 3 -> 8, outside 8 terminals
    ADD_FAILURE() << "expected a failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "rebased packed tokenizer terminal exceeds merged domain");
  }
  Meta lists_only;
  lists_only.finalizer_lists = arr<std::vector<uint32_t>>({{3}});
  try {
    (void)lists_only.rebased_terminals(0xFFFFFFFEu, 10);
    ADD_FAILURE() << "expected a failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "packed tokenizer terminal offset overflow");
  }
}

}  // namespace
}  // namespace kestrum::tokenizer

// ---- A tokenizer whose transitions and metadata live only in the packed
// tables (its DFA has no states) must answer every query like the plain
// tokenizer over the same DFA.

namespace kestrum::tokenizer {
namespace {

// Metadata of states [from, to) with ids local to `from` (epsilon targets
// must lie in the range).
std::shared_ptr<const PackedTokenizerMetadata> pack_metadata(const lexer::DFA& d, uint32_t from,
                                                             uint32_t to) {
  auto m = std::make_shared<PackedTokenizerMetadata>();
  m->state_count = to - from;
  std::vector<BitSet> fin_rows, fut_rows;
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> fin_ids, fut_ids, eps_states, eps_offsets{0}, eps_targets;
  auto row_of = [](std::vector<BitSet>& rows, const BitSet& set) {
    const auto it = std::find(rows.begin(), rows.end(), set);
    if (it != rows.end()) return static_cast<uint32_t>(it - rows.begin());
    rows.push_back(set);
    return static_cast<uint32_t>(rows.size() - 1);
  };
  for (uint32_t s = from; s < to; ++s) {
    const lexer::DFAState& st = d.states()[s];
    fin_ids.push_back(row_of(fin_rows, st.finalizers));
    if (lists.size() < fin_rows.size()) {
      std::vector<uint32_t>& l = lists.emplace_back();
      for (uint64_t t : st.finalizers.iter_ones()) l.push_back(static_cast<uint32_t>(t));
    }
    fut_ids.push_back(row_of(fut_rows, st.possible_future_group_ids));
    if (!st.epsilon_targets.empty()) {
      eps_states.push_back(s - from);
      for (uint32_t t : st.epsilon_targets) eps_targets.push_back(t - from);
      eps_offsets.push_back(static_cast<uint32_t>(eps_targets.size()));
    }
  }
  m->finalizer_row_ids = PackedRowIds::narrowest(fin_ids, fin_rows.size());
  m->future_row_ids = PackedRowIds::narrowest(fut_ids, fut_rows.size());
  m->finalizer_rows = arr(std::move(fin_rows));
  m->future_rows = arr(std::move(fut_rows));
  m->finalizer_lists = arr(std::move(lists));
  m->epsilon_states = arr(std::move(eps_states));
  m->epsilon_offsets = arr(std::move(eps_offsets));
  m->epsilon_targets = arr(std::move(eps_targets));
  return m;
}

// With `split` below the state count, the metadata of the states from
// `split` on goes to a segment.
Tokenizer packed_copy(const lexer::DFA& d, uint32_t terms, uint32_t split) {
  std::vector<std::vector<TransitionPair>> rows;
  for (const lexer::DFAState& st : d.states()) {
    std::vector<TransitionPair>& r = rows.emplace_back();
    for (const auto& e : st.transitions) r.push_back({e.byte, e.value});
  }
  Tokenizer t = Tokenizer::from_parts(lexer::DFA(), terms, nullptr);
  t.packed_runtime_transitions =
      std::make_shared<const PackedRuntimeTransitions>(pack_runtime_rows(rows));
  const uint32_t n = static_cast<uint32_t>(d.num_states());
  t.packed_runtime_metadata = pack_metadata(d, 0, split);
  if (split < n) {
    t.packed_runtime_metadata_segments = std::make_shared<const std::vector<PackedTokenizerMetadataSegment>>(
        std::vector<PackedTokenizerMetadataSegment>{{split, pack_metadata(d, split, n)}});
  }
  return t;
}

std::string str(const lexer::StateList& s) {
  std::string out;
  for (uint32_t x : s) out += std::to_string(x) + ",";
  return out;
}

TEST(PackedTokenizerMetadata, PackedTokenizerAgreesWithPlain) {
  std::mt19937 rng(23);
  for (int round = 0; round < 40; ++round) {
    lexer::DFA d = lexer::testing::random_dfa(rng, 2 + rng() % 12, 3, "abc", 0.5, 0.4);
    const uint32_t n = static_cast<uint32_t>(d.num_states());
    // Epsilon edges stay on their side of the split, so that a segment's
    // local targets can express them.
    const uint32_t split = round % 2 ? n : n / 2;
    for (uint32_t s = 0; s < n; ++s) {
      if (rng() % 3 != 0) continue;
      if (s < split) d.add_epsilon_transition(s, rng() % split);
      else d.add_epsilon_transition(s, split + rng() % (n - split));
    }
    const Tokenizer plain = Tokenizer::from_parts(d, 3, nullptr);
    const Tokenizer packed = packed_copy(d, 3, split);
    ASSERT_EQ(packed.num_states(), n);
    EXPECT_EQ(packed.has_epsilon_transitions(), plain.has_epsilon_transitions());
    EXPECT_EQ(packed.transition_count(), plain.transition_count());
    for (uint32_t s = 0; s < n; ++s) {
      EXPECT_EQ(packed.transition_row(s), plain.transition_row(s));
      EXPECT_EQ(packed.state_finalizers(s), plain.state_finalizers(s));
      EXPECT_EQ(packed.state_futures(s), plain.state_futures(s));
      const auto a = packed.matched_terminals_slice(s), b = plain.matched_terminals_slice(s);
      EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end()));
      EXPECT_EQ(packed.state_has_epsilon_transitions(s), plain.state_has_epsilon_transitions(s));
      EXPECT_EQ(packed.singleton_epsilon_closure(s), plain.singleton_epsilon_closure(s));
      EXPECT_EQ(packed.self_loop_bytes(s), plain.self_loop_bytes(s));
      EXPECT_EQ(packed.dynamic_direct_transition_count(s), plain.dynamic_direct_transition_count(s));
      for (uint8_t b : {'a', 'b', 'c'}) {
        const uint32_t one[1] = {s};
        EXPECT_EQ(str(packed.step_all(one, b)), str(plain.step_all(one, b)));
      }
    }
    for (int k = 0; k < 20; ++k) {
      std::string in(rng() % 7, ' ');
      for (char& c : in) c = "abc"[rng() % 3];
      const uint32_t start = k % 2 ? 0 : rng() % n;
      const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size());
      const TokenizerExecResult p = packed.execute_from_state(bytes, start);
      const TokenizerExecResult q = plain.execute_from_state(bytes, start);
      EXPECT_EQ(p.matches, q.matches) << in;
      EXPECT_EQ(p.end_states, q.end_states) << in;
    }
    const auto fp = packed.initial_byte_frontiers(), fq = plain.initial_byte_frontiers();
    EXPECT_EQ(*fp, *fq);
  }
}

}  // namespace
}  // namespace kestrum::tokenizer

namespace kestrum::tokenizer {
namespace {

TEST(PackedTokenizerMetadata, StateCountCoversPackedTables) {
  Tokenizer t = Tokenizer::from_parts(lexer::DFA(3), 1, nullptr);
  auto wide = std::make_shared<PackedTokenizerMetadata>();
  wide->state_count = 10;
  t.packed_runtime_metadata = wide;
  EXPECT_EQ(t.num_states(), 10u);
  auto seg = std::make_shared<PackedTokenizerMetadata>();
  seg->state_count = 20;
  t.packed_runtime_metadata_segments = std::make_shared<const std::vector<PackedTokenizerMetadataSegment>>(
      std::vector<PackedTokenizerMetadataSegment>{{0xFFFFFFF0u, seg}});
  EXPECT_EQ(t.num_states(), 0xFFFFFFFFu);  // the segment end saturates
  // A covered state without a row is a broken invariant with the table's
  // message.
  try {
    (void)t.state_finalizers(4);
    ADD_FAILURE() << "expected a failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "packed tokenizer finalizer row must cover every state");
  }
  try {
    (void)t.state_futures(0xFFFFFFF1u);
    ADD_FAILURE() << "expected a failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "packed tokenizer metadata segment must cover every state");
  }
}

}  // namespace
}  // namespace kestrum::tokenizer
