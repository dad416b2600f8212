#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "support/lexer_dfa_test_support.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

std::set<uint32_t> closure(const lexer::DFA& d, std::set<uint32_t> s) {
  std::vector<uint32_t> work(s.begin(), s.end());
  while (!work.empty()) {
    const uint32_t u = work.back();
    work.pop_back();
    if (u >= d.num_states()) continue;
    for (uint32_t t : d.states()[u].epsilon_targets) {
      if (s.insert(t).second) work.push_back(t);
    }
  }
  return s;
}

// Reference multi-state step: close, step each, close again.
std::set<uint32_t> ref_step_all(const lexer::DFA& d, const std::vector<uint32_t>& states,
                                uint8_t b) {
  std::set<uint32_t> next;
  for (uint32_t u : closure(d, {states.begin(), states.end()})) {
    if (auto t = d.step(u, b)) next.insert(*t);
  }
  return closure(d, next);
}

lexer::DFA random_epsilon_dfa(std::mt19937& rng) {
  lexer::DFA d = lexer::testing::random_dfa(rng, 2 + rng() % 12, 2, "abc", 0.5, 0.3);
  const uint32_t n = static_cast<uint32_t>(d.num_states());
  for (uint32_t s = 0; s < n; ++s) {
    while (rng() % 3 == 0) d.add_epsilon_transition(s, rng() % n);
  }
  return d;
}

TEST(TokenizerStep, SingleStateQueriesAgree) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    const lexer::DFA d = random_epsilon_dfa(rng);
    const Tokenizer tok = Tokenizer::from_parts(d, 2, nullptr);
    const uint32_t n = tok.num_states();
    for (uint32_t s = 0; s <= n; ++s) {  // n itself: unclaimed, dead
      std::array<uint32_t, 256> row;
      tok.fill_transition_row(s, row);
      EXPECT_EQ(tok.transition_row(s), row);
      std::vector<TransitionPair> listed;
      TokenizerTransitionsIter it = tok.transitions_from(s);
      EXPECT_EQ(it.count(), s < n ? d.states()[s].transitions.size() : 0u);
      while (auto p = it.next()) listed.push_back(*p);
      std::vector<TransitionPair> from_row;
      U8Set first, loops;
      for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        const std::optional<uint32_t> want = s < n ? d.step(s, byte) : std::nullopt;
        ASSERT_EQ(tok.step(s, byte), want);
        ASSERT_EQ(tok.get_transition(s, byte), want.value_or(lexer::kDeadState));
        ASSERT_EQ(row[b], want.value_or(lexer::kDeadState));
        if (want) {
          from_row.push_back({byte, *want});
          first.insert(byte);
          if (*want == s) loops.insert(byte);
        }
      }
      EXPECT_EQ(listed, from_row);
      EXPECT_EQ(tok.state_first_bytes(s), first);
      EXPECT_EQ(tok.self_loop_bytes(s), loops);
      if (s < n) {
        EXPECT_EQ((*tok.all_self_loop_bytes())[s], loops);
        EXPECT_EQ(tok.dynamic_direct_transition_count(s), d.states()[s].transitions.size());
      } else {
        EXPECT_FALSE(tok.dynamic_direct_transition_count(s).has_value());
      }
      EXPECT_FALSE(tok.has_compressed_transition_state(s));
      EXPECT_EQ(tok.compressed_segment_for_state(s), nullptr);
    }
    EXPECT_EQ(tok.all_self_loop_bytes()->size(), n);
    EXPECT_EQ(tok.transition_count(), d.transition_count());
  }
}

TEST(TokenizerStep, StepAllMatchesReference) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const lexer::DFA d = random_epsilon_dfa(rng);
    const Tokenizer tok = Tokenizer::from_parts(d, 2, nullptr);
    const uint32_t n = tok.num_states();
    Tokenizer::StepScratch scratch;
    std::vector<uint32_t> out;
    for (int k = 0; k < 40; ++k) {
      std::vector<uint32_t> states(rng() % 4);
      for (uint32_t& s : states) s = rng() % n;
      const uint8_t b = static_cast<uint8_t>("abcd"[rng() % 4]);
      const std::set<uint32_t> want = ref_step_all(d, states, b);
      const lexer::StateList got = tok.step_all(states, b);
      EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), want);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size());
      // The scratch-buffer twin over the closed set gives the same answer.
      const lexer::StateList closed = tok.epsilon_closure_states(states);
      tok.step_closed_set_into(closed, b, out, scratch);
      EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), out);
    }
    EXPECT_TRUE(tok.step_all({}, 'a').empty());
  }
}

TEST(TokenizerStep, InitialByteFrontiers) {
  std::mt19937 rng(9);
  for (int round = 0; round < 30; ++round) {
    const lexer::DFA d = random_epsilon_dfa(rng);
    const Tokenizer tok = Tokenizer::from_parts(d, 2, nullptr);
    const auto frontiers = tok.initial_byte_frontiers();
    ASSERT_EQ(frontiers->size(), 256u);
    for (int b = 0; b < 256; ++b) {
      const std::set<uint32_t> want = ref_step_all(d, {0}, static_cast<uint8_t>(b));
      const lexer::StateList& got = (*frontiers)[b];
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
                std::vector<uint32_t>(want.begin(), want.end()))
          << "byte " << b;
    }
    EXPECT_NE(tok.cached_singleton_epsilon_closures(), nullptr);
  }
}

TEST(TokenizerStep, TransitionsIterShapes) {
  // Packed rows: 16-bit little-endian targets, plus a segment offset.
  const uint8_t bytes[3] = {'a', 'b', 'z'};
  const uint8_t targets[6] = {1, 0, 0x34, 0x12, 0xff, 0xff};
  TokenizerTransitionsIter row = TokenizerTransitionsIter::packed_row({bytes, targets, 3, 2});
  EXPECT_EQ(row.count(), 3u);
  EXPECT_EQ(row.next(), (TransitionPair{'a', 1}));
  EXPECT_EQ(row.count(), 2u);
  EXPECT_EQ(row.next(), (TransitionPair{'b', 0x1234}));
  EXPECT_EQ(row.next(), (TransitionPair{'z', 0xffff}));
  EXPECT_FALSE(row.next().has_value());

  // A segment target past the u32 range ends the row early.
  TokenizerTransitionsIter seg =
      TokenizerTransitionsIter::packed_segment_row({bytes, targets, 3, 2}, 0xFFFF0001u);
  EXPECT_EQ(seg.next(), (TransitionPair{'a', 0xFFFF0002u}));
  EXPECT_EQ(seg.next(), (TransitionPair{'b', 0xFFFF1235u}));
  EXPECT_FALSE(seg.next().has_value());
  EXPECT_FALSE(seg.next().has_value());

  TokenizerTransitionsIter unit = TokenizerTransitionsIter::unit_repeat(U8Set::from_bytes("ca"), 7);
  EXPECT_EQ(unit.size_hint(), (std::pair<size_t, std::optional<size_t>>{0, std::nullopt}));
  EXPECT_EQ(unit.next(), (TransitionPair{'a', 7}));
  EXPECT_EQ(unit.next(), (TransitionPair{'c', 7}));
  EXPECT_FALSE(unit.next().has_value());

  TokenizerTransitionsIter list = TokenizerTransitionsIter::runtime_list({{'x', 4}, {'y', 5}});
  EXPECT_EQ(list.size_hint(), (std::pair<size_t, std::optional<size_t>>{2, 2}));
  EXPECT_EQ(list.next(), (TransitionPair{'x', 4}));
  EXPECT_EQ(list.count(), 1u);

  TokenizerTransitionsIter empty;
  EXPECT_EQ(empty.shape(), TokenizerTransitionsIter::Shape::Empty);
  EXPECT_FALSE(empty.next().has_value());
}

}  // namespace
}  // namespace kestrum::tokenizer

namespace kestrum::tokenizer {
namespace {

// Packed rows: direct indexing for long contiguous runs, binary search
// otherwise; both must agree with a plain search of the row.
TEST(TokenizerStep, PackedRowLookup) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> run32, run31, gap32, sparse40;
  for (int b = 0x20; b < 0x40; ++b) run32.push_back(static_cast<uint8_t>(b));
  for (int b = 0x20; b < 0x3F; ++b) run31.push_back(static_cast<uint8_t>(b));
  for (int b = 0x20; b < 0x41; ++b) {
    if (b != 0x30) gap32.push_back(static_cast<uint8_t>(b));
  }
  for (int b = 0; b < 80; b += 2) sparse40.push_back(static_cast<uint8_t>(b + 100));
  const std::vector<Case> cases = {
      {"32 contiguous", run32}, {"31 contiguous", run31}, {"32 with a gap", gap32},
      {"40 sparse", sparse40},  {"one", {0x7f}},          {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t width : {uint8_t{2}, uint8_t{4}}) {
      std::vector<uint8_t> targets;
      for (size_t i = 0; i < c.bytes.size(); ++i) {
        const uint32_t t = 1000 + static_cast<uint32_t>(i) * 7;
        for (uint8_t k = 0; k < width; ++k) targets.push_back(static_cast<uint8_t>(t >> (8 * k)));
      }
      const PackedRowRef row{c.bytes.data(), targets.data(), static_cast<uint32_t>(c.bytes.size()),
                             width};
      for (int b = 0; b < 256; ++b) {
        const auto it = std::find(c.bytes.begin(), c.bytes.end(), static_cast<uint8_t>(b));
        const std::optional<uint32_t> want =
            it == c.bytes.end() ? std::nullopt
                                : std::optional<uint32_t>(
                                      1000 + static_cast<uint32_t>(it - c.bytes.begin()) * 7);
        ASSERT_EQ(packed_row_lookup(row, static_cast<uint8_t>(b)), want) << "byte " << b;
      }
    }
  }
  // 0x25 is position 5 of the 32-byte run; 0x40 just past it has none.
  std::vector<uint8_t> t32(64, 0);
  t32[10] = 42;
  EXPECT_EQ(packed_row_lookup({run32.data(), t32.data(), 32, 2}, 0x25), 42u);
  EXPECT_FALSE(packed_row_lookup({run32.data(), t32.data(), 32, 2}, 0x40).has_value());
  EXPECT_FALSE(packed_row_lookup({run32.data(), t32.data(), 32, 2}, 0x1F).has_value());
}

}  // namespace
}  // namespace kestrum::tokenizer
