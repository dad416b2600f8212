#include "tokenizer/compressed_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/record.h"
#include "support/lexer_dfa_test_support.h"
#include "tokenizer/tokenizer_determinize.h"
#include "tokenizer/tokenizer_packed.h"
#include "tokenizer/tokenizer_packed_rows.h"
#include "tokenizer/tokenizer_record.h"
#include "tokenizer/tokenizer_view.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

template <class T>
SharedArray<T> arr(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// Three classes: 0 = every byte but a, b, c; 1 = {a, c}; 2 = {b}. States
// 10..12:
//   10: {a, c} -> 12, b -> 10 (stored target 0)
//   11: no transitions
//   12: class 0 -> 12 (one entry, the last stored target)
CompressedTransitionSegment fixture() {
  std::vector<uint8_t> table(256, 0);
  table['a'] = 1;
  table['c'] = 1;
  table['b'] = 2;
  std::vector<std::vector<uint8_t>> members(3);
  for (int b = 0; b < 256; ++b) members[table[b]].push_back(static_cast<uint8_t>(b));
  CompressedTransitionSegment seg;
  seg.state_offset = 10;
  seg.state_count = 3;
  seg.byte_to_class = arr(std::move(table));
  seg.class_members = arr(std::move(members));
  seg.row_offsets = arr<uint32_t>({0, 2, 2, 3});
  seg.entries = CompressedTransitionEntries::from_parts({1, 2, 0}, {2, 0, 2});
  seg.expanded_transition_count = 2 + 1 + 253;
  return seg;
}

TEST(CompressedSegment, QueriesOnFixture) {
  const CompressedTransitionSegment seg = fixture();
  ASSERT_EQ(seg.validate(), std::nullopt);
  struct Case {
    uint32_t local;
    uint8_t byte;
    std::optional<uint32_t> target;
  };
  const Case cases[] = {
      {0, 'a', 2}, {0, 'c', 2}, {0, 'b', 0}, {0, 'x', std::nullopt}, {0, 0, std::nullopt},
      {1, 'a', std::nullopt}, {1, 'x', std::nullopt}, {2, 'x', 2}, {2, 0, 2}, {2, 255, 2},
      {2, 'a', std::nullopt}, {2, 'b', std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(seg.local_transition(c.local, c.byte), c.target) << c.local << " " << int{c.byte};

  // Ascending bytes, the two members of class 1 interleaved with class 2.
  EXPECT_EQ(seg.expanded_entries(10),
            (std::vector<TransitionPair>{{'a', 12}, {'b', 10}, {'c', 12}}));
  EXPECT_EQ(seg.transition_count(10), 3u);
  EXPECT_TRUE(seg.expanded_entries(11).empty());
  EXPECT_EQ(seg.transition_count(11), 0u);
  EXPECT_TRUE(seg.transitions_satisfy(11, [](uint8_t, uint32_t) { return false; }));
  const std::vector<TransitionPair> last = seg.expanded_entries(12);
  EXPECT_EQ(last.size(), 253u);
  EXPECT_EQ(seg.transition_count(12), 253u);
  EXPECT_TRUE(std::is_sorted(last.begin(), last.end()));
  EXPECT_TRUE(seg.transitions_satisfy(12, [](uint8_t, uint32_t t) { return t == 12; }));
  EXPECT_FALSE(seg.transitions_satisfy(10, [](uint8_t, uint32_t t) { return t == 12; }));

  std::array<uint32_t, 256> row;
  seg.fill_row(10, row);
  for (int b = 0; b < 256; ++b) {
    const std::optional<uint32_t> t = seg.local_transition(0, static_cast<uint8_t>(b));
    EXPECT_EQ(row[b], t ? *t + 10 : lexer::kDeadState);
  }

  lexer::DFA dfa(13);
  dfa.add_transition(11, 'q', 3);  // shadowed: the segment's empty row wins
  seg.materialize_into_dfa(dfa);
  EXPECT_EQ(dfa.step(10, 'b'), 10u);
  EXPECT_EQ(dfa.step(10, 'c'), 12u);
  EXPECT_EQ(dfa.step(11, 'q'), std::nullopt);
  EXPECT_EQ(dfa.transitions(12).size(), 253u);

  CompressedTransitionSegment empty = fixture();
  empty.state_count = 0;
  empty.row_offsets = arr<uint32_t>({0});
  lexer::DFA untouched(13);
  untouched.add_transition(10, 'z', 1);
  const lexer::DFA before = untouched;
  empty.materialize_into_dfa(untouched);
  EXPECT_EQ(untouched, before);
}

std::vector<uint8_t> record_of(const CompressedTransitionSegment& seg) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  write_compressed_segment(seg, w);
  return bytes;
}

TEST(CompressedSegment, RecordRoundTripAndTruncation) {
  const CompressedTransitionSegment seg = fixture();
  const std::vector<uint8_t> bytes = record_of(seg);
  // 4 + 4 + (8 + 256) + (8 + 3 * 8 + 256) + (8 + 4 * 4) + (8 + 3 * 5) + 8.
  EXPECT_EQ(bytes.size(), 615u);
  ByteReader in(bytes);
  Result<CompressedTransitionSegment> back = read_compressed_segment(in);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(back.value(), seg);
  // Every proper prefix ends early; none reads out of bounds or reserves
  // what the input cannot back.
  for (size_t len = 0; len < bytes.size(); ++len) {
    ByteReader cut(std::span<const uint8_t>(bytes).first(len));
    Result<CompressedTransitionSegment> r = read_compressed_segment(cut);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().message(), kRecordEofError);
  }
  // A huge declared count fails at the end of the input.
  std::vector<uint8_t> huge(bytes.begin(), bytes.begin() + 8);
  for (int k = 0; k < 8; ++k) huge.push_back(0xFF);
  ByteReader h(huge);
  EXPECT_FALSE(read_compressed_segment(h).ok());
}

TEST(CompressedSegment, MalformedSegmentsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(CompressedTransitionSegment&)> mutate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"entry class past the class count",
       [](auto& s) { s.entries = CompressedTransitionEntries::from_parts({1, 3, 0}, {2, 0, 2}); },
       "compressed tokenizer segment entry class 3 is out of range for 3 classes"},
      {"byte class past the class count",
       [](auto& s) {
         std::vector<uint8_t> t = *s.byte_to_class;
         t[200] = 7;
         s.byte_to_class = arr(std::move(t));
       },
       "compressed tokenizer segment byte class 7 is out of range for 3 classes"},
      {"short byte class table",
       [](auto& s) { s.byte_to_class = arr(std::vector<uint8_t>(255, 0)); },
       "compressed tokenizer segment byte class table has 255 entries, expected 256"},
      {"class members disagree with the table",
       [](auto& s) {
         std::vector<std::vector<uint8_t>> m = *s.class_members;
         m[1].push_back('b');
         s.class_members = arr(std::move(m));
       },
       "compressed tokenizer segment class members do not match its byte classes"},
      {"target past the state count",
       [](auto& s) { s.entries = CompressedTransitionEntries::from_parts({1, 2, 0}, {3, 0, 2}); },
       "compressed tokenizer segment target 3 is out of range for 3 states"},
      {"non-monotone row offsets",
       [](auto& s) { s.row_offsets = arr<uint32_t>({0, 2, 1, 3}); },
       "compressed tokenizer segment row offsets are not monotonic"},
      {"row offsets of the wrong length",
       [](auto& s) { s.row_offsets = arr<uint32_t>({0, 2, 3}); },
       "compressed tokenizer segment row offsets have length 3, expected 4"},
      {"row offsets not starting at zero",
       [](auto& s) { s.row_offsets = arr<uint32_t>({1, 2, 2, 3}); },
       "compressed tokenizer segment row offsets do not start at zero"},
      {"row offsets ending short of the entries",
       [](auto& s) { s.row_offsets = arr<uint32_t>({0, 2, 2, 2}); },
       "compressed tokenizer segment row offsets end at 2, expected 3"},
      {"row offsets past the entries",
       [](auto& s) { s.row_offsets = arr<uint32_t>({0, 2, 2, 9}); },
       "compressed tokenizer segment row offsets end at 9, expected 3"},
      {"row classes out of order",
       [](auto& s) { s.entries = CompressedTransitionEntries::from_parts({2, 1, 0}, {0, 2, 2}); },
       "compressed tokenizer segment row classes are not strictly ascending"},
      {"wrong expanded count", [](auto& s) { s.expanded_transition_count = 7; },
       "compressed tokenizer segment expands to 256 transitions, expected 7"},
      {"state range past the id space", [](auto& s) { s.state_offset = 0xFFFFFFFE; },
       "compressed tokenizer segment state range overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressedTransitionSegment seg = fixture();
    c.mutate(seg);
    EXPECT_EQ(seg.validate(), c.error);
    // Through the full tokenizer record: refused with the same text.
    Tokenizer tok =
        Tokenizer::from_parts_with_compressed_transitions(lexer::DFA(20), 0, nullptr, {seg});
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    ASSERT_TRUE(artifact_serde::serialize(tok, w).ok());
    ByteReader in(bytes);
    Result<Tokenizer> r = artifact_serde::deserialize(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CompressedSegment, SegmentListsMustBeOrderedAndInsideTheDfa) {
  CompressedTransitionSegment a = fixture();  // 10..12
  CompressedTransitionSegment b = fixture();
  b.state_offset = 12;  // starts inside a
  const auto read_back = [](const Tokenizer& tok) {
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    EXPECT_TRUE(artifact_serde::serialize(tok, w).ok());
    ByteReader in(bytes);
    return artifact_serde::deserialize(in);
  };
  Result<Tokenizer> overlap = read_back(
      Tokenizer::from_parts_with_compressed_transitions(lexer::DFA(20), 0, nullptr, {a, b}));
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error().message(), "invalid compressed tokenizer segment state range");

  b.state_offset = 13;  // adjacent: accepted
  EXPECT_TRUE(read_back(Tokenizer::from_parts_with_compressed_transitions(lexer::DFA(16), 0,
                                                                          nullptr, {a, b}))
                  .ok());
  Result<Tokenizer> beyond = read_back(
      Tokenizer::from_parts_with_compressed_transitions(lexer::DFA(15), 0, nullptr, {a, b}));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "compressed tokenizer segment ends at 16, beyond 15 states");
}

TEST(CompressedSegment, CompressDfaRangeMatchesTheDfa) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 1 + rng() % 30;
    const lexer::DFA dfa = lexer::testing::random_dfa(rng, n, 2, "abcdexyz\x01\xff", 0.5, 0.3);
    const std::optional<CompressedTransitionSegment> seg = compress_dfa_range(dfa, 0, n);
    ASSERT_TRUE(seg.has_value());
    ASSERT_EQ(seg->validate(), std::nullopt);
    // Bytes outside the alphabet are one class, so the classes stay few.
    EXPECT_LE(seg->class_count(), 11u);
    for (uint32_t s = 0; s < n; ++s) {
      for (int b = 0; b < 256; ++b) {
        const std::optional<uint32_t> t = seg->local_transition(s, static_cast<uint8_t>(b));
        EXPECT_EQ(t, dfa.step(s, static_cast<uint8_t>(b)));
      }
    }
  }
  lexer::DFA dfa(3);
  dfa.add_transition(1, 'a', 0);
  EXPECT_EQ(compress_dfa_range(dfa, 1, 2), std::nullopt);  // leaves the range
  EXPECT_EQ(compress_dfa_range(dfa, 2, 2), std::nullopt);  // past the DFA
  EXPECT_TRUE(compress_dfa_range(dfa, 2, 1).has_value());
}

// ---- Tokenizers whose states live in segments answer like plain ones.

std::vector<lexer::Expr> json_terms() {
  const char* patterns[] = {
      "\\{", "\\}", "\\[", "\\]", ":", ",", "true", "false", "null",
      "\"([^\"\\\\]|\\\\[\"\\\\nu])*\"", "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
      "[ \\n]+",
  };
  std::vector<lexer::Expr> out;
  for (const char* p : patterns) out.push_back(testing::regex(p));
  return out;
}

// Segments over the closed state ranges [bounds[i], bounds[i + 1]); the DFA
// rows of the covered states are replaced by rows that every byte leads
// to state 0, so any read that misses the segment shows.
Tokenizer with_segments(const Tokenizer& plain, const std::vector<uint32_t>& bounds) {
  std::vector<CompressedTransitionSegment> segs;
  lexer::DFA dfa = plain.dfa;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    std::optional<CompressedTransitionSegment> seg =
        compress_dfa_range(plain.dfa, bounds[i], bounds[i + 1] - bounds[i]);
    EXPECT_TRUE(seg.has_value());
    if (!seg) continue;
    segs.push_back(std::move(*seg));
  }
  for (const CompressedTransitionSegment& seg : segs) {
    for (uint32_t s = seg.state_offset; s < seg.state_offset + seg.state_count; ++s) {
      std::vector<lexer::ByteTarget> junk;
      for (int b = 0; b < 256; b += 3) junk.emplace_back(static_cast<uint8_t>(b), 0);
      dfa.set_transitions_from_sorted_entries(s, junk);
    }
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), plain.num_terminals,
                                                           plain.exprs, std::move(segs));
}

// The same tokenizer with its segments packed. As after loading or
// compaction, the DFA rows of packed states are empty (the transition count
// does not look under packed segments).
Tokenizer with_packed_segments(const Tokenizer& segmented) {
  Tokenizer out = segmented;
  std::vector<PackedCompressedTransitionSegment> packed;
  for (const CompressedTransitionSegment& seg : shared_span(segmented.compressed_transition_segments)) {
    for (uint32_t s = seg.state_offset; s < seg.state_offset + seg.state_count; ++s)
      out.dfa.set_transitions_from_sorted_entries(s, std::vector<lexer::ByteTarget>{});
    std::optional<PackedSegmentBuild> build = packed_segment_build(seg);
    EXPECT_TRUE(build.has_value());
    if (build) packed.push_back(packed_compressed_segment_from_build(seg, std::move(*build)));
  }
  out.compressed_transition_segments = nullptr;
  out.packed_compressed_transition_segments =
      std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(std::move(packed));
  out.invalidate_derived_caches();
  return out;
}

std::vector<TransitionPair> pairs_of(TokenizerTransitionsIter it) {
  std::vector<TransitionPair> out;
  while (const std::optional<TransitionPair> p = it.next()) out.push_back(*p);
  return out;
}

void expect_same_stepping(const Tokenizer& want, const Tokenizer& got) {
  const uint32_t n = want.num_states();
  ASSERT_EQ(got.num_states(), n);
  for (uint32_t s = 0; s < n; ++s) {
    for (int b = 0; b < 256; ++b) {
      const uint8_t byte = static_cast<uint8_t>(b);
      ASSERT_EQ(got.step(s, byte), want.step(s, byte)) << s << " " << b;
      ASSERT_EQ(got.get_transition(s, byte), want.get_transition(s, byte));
    }
  }
}

void expect_same_answers(const Tokenizer& want, const Tokenizer& got, std::mt19937& rng) {
  const uint32_t n = want.num_states();
  expect_same_stepping(want, got);
  for (uint32_t s = 0; s < n; ++s) {
    SCOPED_TRACE(s);
    const TokenizerTransitionsIter it = got.transitions_from(s);
    EXPECT_EQ(it.count(), want.transitions_from(s).count());
    EXPECT_EQ(pairs_of(it), pairs_of(want.transitions_from(s)));
    EXPECT_EQ(got.transition_row(s), want.transition_row(s));
    EXPECT_EQ(got.self_loop_bytes(s), want.self_loop_bytes(s));
    EXPECT_EQ(got.state_first_bytes(s), want.state_first_bytes(s));
  }
  EXPECT_EQ(got.transition_count(), want.transition_count());
  EXPECT_EQ(*got.initial_byte_frontiers(), *want.initial_byte_frontiers());
  EXPECT_EQ(materialized_dfa(got), materialized_dfa(want));
  for (int k = 0; k < 200; ++k) {
    std::vector<uint32_t> set;
    for (int j = rng() % 4; j >= 0; --j) set.push_back(rng() % n);
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    const uint8_t byte = "{}[]:,tfn\"\\u0123456789.eE+- \nxa"[rng() % 32];
    EXPECT_EQ(got.step_all(set, byte), want.step_all(set, byte));
  }

  std::vector<std::string> inputs = {
      "",        "{",          "true",   "tru",         "null,",     "\"a\\\"b\"", "-12.5e+3",
      "0123",    "[1, 2, 3]",  "  \n x", "\"\\u\"",      "falsefalse", "{\"k\":[]}", "\xff",
  };
  const std::string alphabet = "{}[]:,tfnrulse\"\\u0123456789.eE+- \nx";
  for (int k = 0; k < 300; ++k) {
    std::string s;
    for (int j = rng() % 12; j > 0; --j) s += alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  for (const std::string& input : inputs) {
    for (uint32_t start = 0; start < n; start += 1 + n / 16) {
      const TokenizerExecResult w = want.execute_from_state(testing::as_bytes(input), start);
      const TokenizerExecResult g = got.execute_from_state(testing::as_bytes(input), start);
      EXPECT_EQ(g.matches, w.matches) << input << " from " << start;
      EXPECT_EQ(g.end_states, w.end_states) << input << " from " << start;
      EXPECT_EQ(got.execute_from_state_end_only(testing::as_bytes(input), start),
                want.execute_from_state_end_only(testing::as_bytes(input), start));
    }
  }
}

// The epsilon targets of state 0 of a dispatch DFA start its components,
// which are closed under transitions.
std::vector<uint32_t> component_bounds(const lexer::DFA& dfa) {
  std::vector<uint32_t> bounds = dfa.states()[0].epsilon_targets;
  std::sort(bounds.begin(), bounds.end());
  bounds.push_back(static_cast<uint32_t>(dfa.num_states()));
  return bounds;
}

TEST(CompressedSegmentTokenizer, AnswersLikeThePlainTokenizer) {
  const std::vector<lexer::Expr> terms = json_terms();
  std::mt19937 rng(11);
  struct Shape {
    const char* name;
    Tokenizer plain;
    std::vector<uint32_t> bounds;
  };
  const Tokenizer merged = testing::tokenizer_of(testing::merged_dfa(terms), terms);
  const Tokenizer dispatch = testing::tokenizer_of(testing::dispatch_dfa(terms), terms);
  const std::vector<Shape> shapes = {
      {"merged, one segment over every state", merged,
       {0, static_cast<uint32_t>(merged.dfa.num_states())}},
      {"dispatch, one segment per component", dispatch, component_bounds(dispatch.dfa)},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Tokenizer segmented = with_segments(shape.plain, shape.bounds);
    ASSERT_FALSE(shared_empty(segmented.compressed_transition_segments));
    expect_same_answers(shape.plain, segmented, rng);
    const Tokenizer packed = with_packed_segments(segmented);
    expect_same_answers(shape.plain, packed, rng);
    // Scans have built the flat step tables; stepping through them agrees
    // with the storages too.
    ASSERT_NE(segmented.flat_step_table(), nullptr);
    expect_same_stepping(shape.plain, segmented);
    for (uint32_t s = 0; s < segmented.num_states(); ++s) {
      const bool covered = segmented.compressed_segment_for_state(s) != nullptr;
      EXPECT_EQ(segmented.has_compressed_transition_state(s), covered);
      EXPECT_EQ(packed.has_compressed_transition_state(s), covered);
      if (covered) {
        EXPECT_EQ(segmented.dynamic_direct_transition_count(s), std::nullopt);
        EXPECT_EQ(segmented.transitions_from(s).shape(),
                  TokenizerTransitionsIter::Shape::CompressedSegment);
      }
    }
  }
}

TEST(CompressedSegmentTokenizer, SegmentLookupByState) {
  CompressedTransitionSegment a = fixture();  // 10..12
  CompressedTransitionSegment b = fixture();
  b.state_offset = 15;  // 15..17
  const Tokenizer tok =
      Tokenizer::from_parts_with_compressed_transitions(lexer::DFA(20), 0, nullptr, {a, b});
  const std::map<uint32_t, int> expected = {{0, -1}, {9, -1},  {10, 0}, {12, 0}, {13, -1},
                                            {14, -1}, {15, 1}, {17, 1}, {18, -1}, {19, -1}};
  const std::span<const CompressedTransitionSegment> segs =
      shared_span(tok.compressed_transition_segments);
  for (const auto& [state, index] : expected) {
    const CompressedTransitionSegment* found = tok.compressed_segment_for_state(state);
    EXPECT_EQ(found, index < 0 ? nullptr : &segs[index]) << state;
  }
  // An empty list behaves like `from_parts`.
  const Tokenizer none =
      Tokenizer::from_parts_with_compressed_transitions(lexer::DFA(2), 0, nullptr, {});
  EXPECT_TRUE(shared_empty(none.compressed_transition_segments));
  EXPECT_TRUE(none.dfa_only());
}

TEST(CompressedSegmentTokenizer, RecordsKeepOrFoldTheSegments) {
  const std::vector<lexer::Expr> terms = json_terms();
  const Tokenizer plain = testing::tokenizer_of(testing::dispatch_dfa(terms), terms);
  const Tokenizer segmented = with_segments(plain, component_bounds(plain.dfa));
  std::mt19937 rng(3);

  // Full record: DFA as held and the segments as held.
  std::vector<uint8_t> full;
  ByteWriter fw(full);
  ASSERT_TRUE(artifact_serde::serialize(segmented, fw).ok());
  ByteReader fr(full);
  Result<Tokenizer> back = artifact_serde::deserialize(fr);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(fr.at_end());
  EXPECT_EQ(back.value().dfa, segmented.dfa);
  const auto want = shared_span(segmented.compressed_transition_segments);
  const auto got = shared_span(back.value().compressed_transition_segments);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end()));

  // Plain record: the segments are folded into the DFA.
  std::vector<uint8_t> plain_bytes;
  ByteWriter pw(plain_bytes);
  ASSERT_TRUE(write_tokenizer_record(segmented, pw).ok());
  ByteReader pr(plain_bytes);
  Result<Tokenizer> folded = read_tokenizer_record(pr);
  ASSERT_TRUE(folded.ok());
  EXPECT_TRUE(shared_empty(folded.value().compressed_transition_segments));
  EXPECT_EQ(folded.value().dfa, plain.dfa);
  expect_same_answers(plain, folded.value(), rng);
}

TEST(CompressedSegmentTokenizer, SourceFallbackCarriesShiftedSegments) {
  const std::vector<lexer::Expr> terms = json_terms();
  const Tokenizer plain = testing::tokenizer_of(testing::dispatch_dfa(terms), terms);
  Tokenizer source = with_segments(plain, component_bounds(plain.dfa));
  const std::vector<CompressedTransitionSegment> original(
      source.compressed_transition_segments->begin(), source.compressed_transition_segments->end());
  std::optional<FullTokenizerDeterminization> det = try_full_determinization(source, 10000, 1000000);
  ASSERT_TRUE(det.has_value());
  const FullTokenizerDeterminization done =
      finish_full_determinization_with_source_fallback(source, std::move(*det));
  EXPECT_TRUE(shared_empty(source.compressed_transition_segments));
  const uint32_t base = done.source_state_offset;
  const auto carried = shared_span(done.tokenizer.compressed_transition_segments);
  ASSERT_EQ(carried.size(), original.size());
  for (size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(carried[i].state_offset, original[i].state_offset + base);
    EXPECT_EQ(carried[i].entries.targets, original[i].entries.targets);  // shared, unchanged
  }
  for (uint32_t p = 0; p < plain.num_states(); ++p) {
    for (int b = 0; b < 256; ++b) {
      const std::optional<uint32_t> want = plain.step(p, static_cast<uint8_t>(b));
      EXPECT_EQ(done.tokenizer.step(base + p, static_cast<uint8_t>(b)),
                want ? std::optional<uint32_t>(*want + base) : std::nullopt);
    }
  }
}

// ---- Packed segment build.

TEST(PackedSegmentBuild, RoundTripsAndSharesRows) {
  const std::vector<lexer::Expr> terms = json_terms();
  const Tokenizer plain = testing::tokenizer_of(testing::dispatch_dfa(terms), terms);
  const Tokenizer segmented = with_segments(plain, component_bounds(plain.dfa));
  std::mt19937 rng(5);
  std::vector<CompressedTransitionSegment> segs(segmented.compressed_transition_segments->begin(),
                                                segmented.compressed_transition_segments->end());
  for (int k = 0; k < 20; ++k) {
    const uint32_t n = 1 + rng() % 40;
    std::optional<CompressedTransitionSegment> s =
        compress_dfa_range(lexer::testing::random_dfa(rng, n, 1, "abc\x80", 0.6, 0.2), 0, n);
    ASSERT_TRUE(s.has_value());
    s->state_offset = 1000 + k;
    segs.push_back(std::move(*s));
  }
  for (const CompressedTransitionSegment& seg : segs) {
    std::optional<PackedSegmentBuild> build = packed_segment_build(seg);
    ASSERT_TRUE(build.has_value());
    ASSERT_EQ(build->row_ids.size(), seg.state_count);
    EXPECT_EQ(build->row_ids.empty() ? 0u : build->row_ids[0], 0u);
    const PackedCompressedTransitionSegment packed =
        packed_compressed_segment_from_build(seg, std::move(*build));
    EXPECT_EQ(packed.class_members, seg.class_members);  // shared, not copied
    EXPECT_EQ(packed.to_compressed_segment(), seg);
    for (uint32_t i = 0; i < seg.state_count; ++i) {
      for (int b = 0; b < 256; ++b) {
        const std::optional<uint32_t> t = seg.local_transition(i, static_cast<uint8_t>(b));
        EXPECT_EQ(packed.transition(seg.state_offset + i, static_cast<uint8_t>(b)),
                  t ? std::optional<uint32_t>(*t + seg.state_offset) : std::nullopt);
      }
    }
  }
}

// Segment of per-state rows over the given (class -> local target) maps,
// with classes of one byte each for bytes 0..classes-2 and the rest in the
// last class.
CompressedTransitionSegment class_rows(uint32_t classes,
                                       const std::vector<std::vector<std::pair<uint8_t, uint32_t>>>& rows) {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(std::min<int>(b, classes - 1));
  std::vector<std::vector<TransitionPair>> byte_rows;
  for (const auto& r : rows) {
    std::vector<TransitionPair> br;
    for (int b = 0; b < 256; ++b)
      for (const auto& [c, t] : r)
        if (table[b] == c) br.emplace_back(static_cast<uint8_t>(b), t);
    byte_rows.push_back(std::move(br));
  }
  std::optional<CompressedTransitionSegment> seg = compressed_segment_from_rows(0, table, byte_rows);
  EXPECT_TRUE(seg.has_value());
  return *seg;
}

TEST(PackedSegmentBuild, EdgeCases) {
  // 255 classes are packed, 256 are not.
  EXPECT_TRUE(packed_segment_build(class_rows(255, {{{254, 0}}})).has_value());
  EXPECT_FALSE(packed_segment_build(class_rows(256, {{{255, 0}}})).has_value());

  // Self loops on the same class share a row; equal absolute targets do not.
  {
    const std::optional<PackedSegmentBuild> b =
        packed_segment_build(class_rows(3, {{{1, 0}}, {{1, 1}}, {{1, 0}}, {{1, 0}}}));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->row_ids, (std::vector<uint32_t>{0, 0, 1, 2}));
  }
  // Empty rows are shared; an empty segment has no rows.
  {
    const std::optional<PackedSegmentBuild> b =
        packed_segment_build(class_rows(2, {{{0, 0}}, {}, {}, {{0, 3}}}));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->row_ids, (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(b->row_offsets, (std::vector<uint32_t>{0, 1, 1}));
    const std::optional<PackedSegmentBuild> e = packed_segment_build(class_rows(2, {}));
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->row_ids.empty());
    EXPECT_EQ(e->row_offsets, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(e->classes.empty());
  }
  // Deltas: -32767 and 32767 inline; -32768 and 40000 through the overflow
  // table (entry order: the rows of states 32768, 40000 and 0, 32767).
  {
    std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows(40001);
    rows[0] = {{0, 32767}, {1, 40000}};
    rows[32768] = {{0, 0}, {1, 1}};
    rows[40000] = {{0, 40000 - 32767}};
    CompressedTransitionSegment seg = class_rows(3, rows);
    const std::optional<PackedSegmentBuild> b = packed_segment_build(seg);
    ASSERT_TRUE(b.has_value());
    // Row 0 (state 0): deltas 32767 inline, 40000 escaped.
    EXPECT_EQ(b->deltas[0], 32767);
    EXPECT_EQ(b->deltas[1], PackedCompressedTransitionSegment::kEscapedDelta);
    // Row of state 32768: delta -32768 escaped, -32767 inline.
    const uint32_t r = b->row_ids[32768];
    const uint32_t e = b->row_offsets[r];
    EXPECT_EQ(b->deltas[e], PackedCompressedTransitionSegment::kEscapedDelta);
    EXPECT_EQ(b->deltas[e + 1], -32767);
    EXPECT_EQ(b->overflow_indices, (std::vector<uint32_t>{1, e}));
    EXPECT_EQ(b->overflow_deltas, (std::vector<int32_t>{40000, -32768}));
    const PackedCompressedTransitionSegment packed =
        packed_compressed_segment_from_build(seg, *b);
    EXPECT_EQ(packed.to_compressed_segment(), seg);
    EXPECT_EQ(packed.transition(0, 1), 40000u);
    EXPECT_EQ(packed.transition(32768, 0), 0u);
  }
}

TEST(PackedRowIds, WritersAppendAtTheRequestedWidth) {
  std::vector<uint8_t> out;
  write_packed_row_ids(out, std::vector<uint32_t>{1, 258}, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x00, 0x02, 0x01}));
  // Owned ids at their own width are copied as one block; at another width
  // id by id; both give the same bytes as the plain writer.
  const std::vector<uint32_t> ids = {0, 7, 300, 65535};
  const PackedRowIds stored = packed_row_ids_from_u32(ids, 65536);
  for (size_t width : {2, 4}) {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    write_packed_row_ids_any(a, stored, width);
    write_packed_row_ids(b, ids, width);
    EXPECT_EQ(a, b) << width;
  }
}

}  // namespace
}  // namespace kestrum::tokenizer
