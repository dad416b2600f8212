#include "tokenizer/tokenizer_determinize.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::as_bytes;
using testing::dispatch_dfa;
using testing::regex;
using testing::tokenizer_of;

std::vector<lexer::Expr> exprs_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> out;
  for (const std::string& p : patterns) out.push_back(regex(p));
  return out;
}

// What a scan tells a user: (terminal, width) matches and whether the scan
// survived the whole input, plus the terminals accepted at the end.
struct Observed {
  std::set<std::pair<uint32_t, size_t>> matches;
  bool alive;
  std::set<uint32_t> final_terminals;
  bool operator==(const Observed&) const = default;
};

Observed observe(const Tokenizer& tok, std::string_view input, uint32_t start = 0) {
  const TokenizerExecResult r = tok.execute_from_state(as_bytes(input), start);
  Observed o{{}, !r.end_states.empty(), {}};
  for (const TokenizerMatch& m : r.matches) o.matches.insert({m.id, m.width});
  for (uint32_t s : r.end_states)
    for (uint64_t t : tok.state_finalizers(s).iter_ones()) o.final_terminals.insert(uint32_t(t));
  return o;
}

TEST(FullDeterminization, ScansMatchTheSourceOnTablesAndRandomInputs) {
  const std::vector<std::vector<std::string>> grammars = {
      {"if", "[a-z]+", "[0-9]+", " +"},
      {"a*b", "ab*", "(ab)+", "b"},
      {"\"[^\"]*\"", "[a-z]+", "[^a-z\"]"},
      {"(a|b)*abb", "a+", "ba"},
  };
  const std::vector<std::string> inputs = {"", "a", "if", "iffy", "ab", "abab", "abb", "aabb",
                                           "ba", "12 34", "\"x y\"", "bbbb", "if 12"};
  std::mt19937 rng(7);
  const std::string alphabet = "abif12 \"z";
  for (const auto& patterns : grammars) {
    const std::vector<lexer::Expr> terms = exprs_of(patterns);
    const Tokenizer source = tokenizer_of(dispatch_dfa(terms), terms);
    ASSERT_TRUE(source.has_epsilon_transitions());
    const auto det = try_full_determinization(source, 100000, 1000000);
    ASSERT_TRUE(det) << patterns[0];
    const Tokenizer& d = det->tokenizer;
    EXPECT_FALSE(d.has_epsilon_transitions());
    EXPECT_EQ(det->state_subsets.size(), d.num_states());
    EXPECT_EQ(det->subset_source_states[0], 0u);  // the start closure is state 0's
    EXPECT_EQ(det->source_state_offset, FullTokenizerDeterminization::kNone);
    std::vector<std::string> all = inputs;
    for (int i = 0; i < 300; ++i) {
      std::string s;
      for (int k = int(rng() % 9); k > 0; --k) s += alphabet[rng() % alphabet.size()];
      all.push_back(s);
    }
    for (const std::string& in : all) EXPECT_EQ(observe(d, in), observe(source, in)) << in;
    // Every state stands for the closure of its subset's members' steps: its
    // finalizers are the union over the subset.
    for (uint32_t s = 0; s < d.num_states(); ++s) {
      BitSet expect(source.num_terminals);
      for (uint32_t p : det->state_subsets[s]) expect.union_with(source.state_finalizers(p));
      EXPECT_EQ(d.state_finalizers(s), expect);
    }
  }
}

TEST(FullDeterminization, DeclinesAndLimits) {
  const std::vector<lexer::Expr> terms = exprs_of({"ab", "ac"});
  const Tokenizer flat = tokenizer_of(testing::merged_dfa(terms), terms);
  EXPECT_FALSE(try_full_determinization(flat, 100, 100));  // no epsilon edge
  const Tokenizer source = tokenizer_of(dispatch_dfa(terms), terms);
  EXPECT_FALSE(try_full_determinization(source, 0, 100));
  EXPECT_FALSE(try_full_determinization(source, 100, 0));
  EXPECT_FALSE(try_full_determinization(source, 1, 100));
  // start -a-> {x, y}; -b-> ; -c-> : four states, three transitions.
  const auto full = try_full_determinization(source, 100, 100);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tokenizer.num_states(), 4u);
  EXPECT_TRUE(try_full_determinization(source, 4, 3));
  EXPECT_FALSE(try_full_determinization(source, 3, 3));
  EXPECT_FALSE(try_full_determinization(source, 4, 2));
  // A subset made of two components' states is no single state's closure.
  const uint32_t after_a = *full->tokenizer.step(0, 'a');
  EXPECT_EQ(full->state_subsets[after_a].size(), 2u);
  EXPECT_EQ(full->subset_source_states[after_a], FullTokenizerDeterminization::kNone);
}

TEST(FullDeterminization, SelfLoopOnlyStartFitsOneState) {
  // 0 =eps=> 1 and both step on 'x' back to 0: the start closure {0, 1} is
  // its own only successor.
  lexer::DFA dfa(2);
  dfa.ensure_group_capacity(1);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_transition(0, 'x', 0);
  dfa.add_transition(1, 'x', 0);
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  const auto det = try_full_determinization(tok, 1, 10);
  ASSERT_TRUE(det);
  EXPECT_EQ(det->tokenizer.num_states(), 1u);
  EXPECT_EQ(det->tokenizer.step(0, 'x'), 0u);
}

TEST(FullDeterminization, EqualClosuresNameTheLowerState) {
  // States 1 and 2 both have the closure {1, 2}; 3 has {3}.
  lexer::DFA dfa(4);
  dfa.ensure_group_capacity(1);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_epsilon_transition(1, 2);
  dfa.add_epsilon_transition(2, 1);
  dfa.add_transition(0, 'a', 2);
  dfa.add_transition(1, 'b', 3);
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  const auto det = try_full_determinization(tok, 10, 10);
  ASSERT_TRUE(det);
  const uint32_t s = *det->tokenizer.step(0, 'a');
  EXPECT_EQ(det->state_subsets[s], (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(det->subset_source_states[s], 1u);
}

TEST(FullDeterminization, SourceFallbackStepsLikeTheSource) {
  const std::vector<lexer::Expr> terms = exprs_of({"a+b", "[ab]c"});
  Tokenizer source = tokenizer_of(dispatch_dfa(terms), terms);
  const Tokenizer original = source;
  auto det = try_full_determinization(source, 100, 100);
  ASSERT_TRUE(det);
  const uint32_t det_states = det->tokenizer.num_states();
  FullTokenizerDeterminization done =
      finish_full_determinization_with_source_fallback(source, std::move(*det));
  EXPECT_EQ(done.source_state_offset, det_states);
  EXPECT_EQ(source.dfa.num_states(), 0u);
  const Tokenizer& t = done.tokenizer;
  for (uint32_t p = 0; p < original.num_states(); ++p) {
    for (int b = 0; b < 256; ++b) {
      const auto want = original.step(p, uint8_t(b));
      const auto got = t.step(det_states + p, uint8_t(b));
      EXPECT_EQ(got, want ? std::optional<uint32_t>(*want + det_states) : std::nullopt);
    }
    EXPECT_EQ(t.state_finalizers(det_states + p), original.state_finalizers(p));
  }
}

TEST(StartIsolation, DrainsNullableTerminalsAndKeepsNonEmptyMatches) {
  // Start closure {0, 3}; 3 accepts terminal 7; 0 -a-> 5 -b-> 0; 3 -c-> 4.
  lexer::DFA dfa(6);
  dfa.ensure_group_capacity(8);
  dfa.add_epsilon_transition(0, 3);
  dfa.add_transition(0, 'a', 5);
  dfa.add_transition(5, 'b', 0);
  dfa.add_transition(3, 'c', 4);
  for (uint32_t s = 0; s < 6; ++s) {
    BitSet fin(8), fut(8);
    if (s == 3 || s == 4) fin.set(7);
    fut.set(7);
    dfa.overwrite_state_metadata(s, fin, fut);
  }
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 8, nullptr);
  const Tokenizer before = tok;
  EXPECT_EQ(isolate_start_state_and_drain_nullable_terminals(tok), (std::set<uint32_t>{7}));
  ASSERT_EQ(tok.num_states(), 8u);  // copies 6 (of 0) and 7 (of 3)
  EXPECT_EQ(tok.step(5, 'b'), 6u);
  EXPECT_TRUE(tok.state_finalizers(0).is_empty());
  EXPECT_TRUE(tok.state_finalizers(3).is_empty());
  EXPECT_TRUE(tok.state_finalizers(7).contains(7));
  EXPECT_EQ(tok.dfa.states()[6].epsilon_targets, (std::vector<uint32_t>{7}));
  EXPECT_EQ(tok.dfa.states()[0].epsilon_targets, (std::vector<uint32_t>{3}));
  for (std::string in : {"c", "abc", "ab", "ababc", "a", "cc"})
    EXPECT_EQ(observe(tok, in).matches, observe(before, in).matches) << in;
  // A second call finds nothing left to drain.
  EXPECT_TRUE(isolate_start_state_and_drain_nullable_terminals(tok).empty());
}

// Every string over `alphabet` of at most `len` bytes.
std::vector<std::string> all_strings(const std::string& alphabet, size_t len) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < len)
      for (char c : alphabet) out.push_back(out[i] + c);
  return out;
}

TEST(HorizonDeterminization, BothFormsScanLikeTheSourceWithinTheHorizonFromEveryState) {
  const std::vector<std::vector<std::string>> grammars = {
      {"if", "[a-z]+", "[0-9]+", " +"},
      {"a*b", "ab*", "(ab)+", "b"},
      {"(a|b)*abb", "a+", "ba"},
  };
  const std::string alphabet = "abfi1 ";
  for (const auto& patterns : grammars) {
    const std::vector<lexer::Expr> terms = exprs_of(patterns);
    const Tokenizer source = tokenizer_of(dispatch_dfa(terms), terms);
    for (size_t horizon : {1, 3}) {
      const auto plain = try_horizon_determinization_all_starts(source, horizon, 65536, 1 << 24);
      const auto reuse =
          try_reusing_horizon_determinization_all_starts(source, horizon, 65536, 1 << 24);
      ASSERT_TRUE(plain && reuse);
      EXPECT_FALSE(plain->first.tokenizer.has_epsilon_transitions());
      EXPECT_FALSE(reuse->first.tokenizer.has_epsilon_transitions());
      for (uint32_t u = 0; u < source.num_states(); ++u) {
        EXPECT_EQ(reuse->second[u], u);
        for (const std::string& in : all_strings(alphabet, horizon)) {
          const Observed want = observe(source, in, u);
          EXPECT_EQ(observe(plain->first.tokenizer, in, plain->second[u]), want) << u << " " << in;
          EXPECT_EQ(observe(reuse->first.tokenizer, in, u), want) << u << " " << in;
        }
      }
    }
  }
}

TEST(HorizonDeterminization, HorizonStopsExpansionAndLimitsDecline) {
  const std::vector<lexer::Expr> terms = exprs_of({"ab", "ac"});
  const Tokenizer source = tokenizer_of(dispatch_dfa(terms), terms);
  // After 'a' from the start the subset joins both parts: no start has it.
  const auto h1 = try_horizon_determinization_all_starts(source, 1, 100, 100);
  const auto h2 = try_horizon_determinization_all_starts(source, 2, 100, 100);
  ASSERT_TRUE(h1 && h2);
  const uint32_t a1 = *h1->first.tokenizer.step(h1->second[0], 'a');
  EXPECT_EQ(h1->first.tokenizer.step(a1, 'b'), std::nullopt);
  const uint32_t a2 = *h2->first.tokenizer.step(h2->second[0], 'a');
  EXPECT_TRUE(h2->first.tokenizer.step(a2, 'b'));
  EXPECT_FALSE(try_horizon_determinization_all_starts(source, 0, 100, 100));
  const uint32_t n = source.num_states();
  EXPECT_FALSE(try_reusing_horizon_determinization_all_starts(source, 2, n - 1, 100));
  EXPECT_TRUE(try_reusing_horizon_determinization_all_starts(source, 2, n + 1, 100));
  const std::vector<lexer::Expr> flat_terms = exprs_of({"ab"});
  EXPECT_FALSE(try_horizon_determinization_all_starts(
      tokenizer_of(testing::merged_dfa(flat_terms), flat_terms), 2, 100, 100));
}

TEST(HorizonDeterminization, EqualClosuresShareAStartOrMapToTheLowerState) {
  // 1 and 2 both close to {1, 2}; 0 -a-> 2 and 0 -b-> 1; 0 closes to {0, 3}
  // so that its row is recomputed.
  lexer::DFA dfa(4);
  dfa.ensure_group_capacity(1);
  dfa.add_epsilon_transition(0, 3);
  dfa.add_epsilon_transition(1, 2);
  dfa.add_epsilon_transition(2, 1);
  dfa.add_transition(0, 'a', 2);
  dfa.add_transition(0, 'b', 1);
  dfa.add_transition(1, 'c', 3);
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  const auto plain = try_horizon_determinization_all_starts(tok, 4, 10, 10);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->second[1], plain->second[2]);
  const auto reuse = try_reusing_horizon_determinization_all_starts(tok, 4, 10, 10);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->first.tokenizer.step(0, 'a'), 1u);
  EXPECT_EQ(reuse->first.tokenizer.step(0, 'b'), 1u);
  EXPECT_EQ(reuse->first.tokenizer.step(2, 'c'), 3u);
  EXPECT_EQ(reuse->first.tokenizer.num_states(), 4u);
}

TEST(HorizonDeterminization, ByteGroupAndByteByBytePathsBuildTheSameRows) {
  // 0 splits into 1 and 2; 1: bytes 10, 12 -> 3 and 11 -> 4; 2: 11, 12 -> 5.
  // The start subset {0, 1, 2} reaches {3} on 10, {4, 5} on 11 and {3, 5}
  // on 12: interleaved groups whose new subsets are numbered by lowest byte.
  const auto source = [](bool with_wide_closure) {
    lexer::DFA dfa(with_wide_closure ? 7 : 6);
    dfa.ensure_group_capacity(1);
    dfa.add_epsilon_transition(0, 1);
    dfa.add_epsilon_transition(0, 2);
    dfa.add_transition(1, 10, 3);
    dfa.add_transition(1, 12, 3);
    dfa.add_transition(1, 11, 4);
    dfa.add_transition(2, 11, 5);
    dfa.add_transition(2, 12, 5);
    if (with_wide_closure) {
      // A target whose closure holds two states sends every expansion
      // byte by byte.
      dfa.add_epsilon_transition(6, 3);
      dfa.add_transition(5, 'z', 6);
    }
    return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  };
  const auto row_of = [](const Tokenizer& t, uint32_t s) {
    std::vector<std::pair<uint8_t, uint32_t>> row;
    TokenizerTransitionsIter it = t.transitions_from(s);
    while (const auto p = it.next()) row.push_back(*p);
    return row;
  };
  using Row = std::vector<std::pair<uint8_t, uint32_t>>;
  const auto groups = try_reusing_horizon_determinization_all_starts(source(false), 1, 100, 3);
  const auto bytes = try_reusing_horizon_determinization_all_starts(source(true), 1, 100, 3);
  ASSERT_TRUE(groups && bytes);
  EXPECT_EQ(row_of(groups->first.tokenizer, 0), (Row{{10, 3}, {11, 6}, {12, 7}}));
  EXPECT_EQ(row_of(bytes->first.tokenizer, 0), (Row{{10, 3}, {11, 7}, {12, 8}}));
  EXPECT_EQ(groups->first.state_subsets[6], (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(groups->first.state_subsets[7], (std::vector<uint32_t>{3, 5}));
  // Both paths count one transition per byte: three fit, two do not.
  EXPECT_FALSE(try_reusing_horizon_determinization_all_starts(source(false), 1, 100, 2));
  EXPECT_FALSE(try_reusing_horizon_determinization_all_starts(source(true), 1, 100, 2));
}

}  // namespace
}  // namespace kestrum::tokenizer
