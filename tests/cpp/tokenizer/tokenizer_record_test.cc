#include "tokenizer/tokenizer_record.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "tokenizer/tokenizer_raw_read.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::dispatch_dfa;
using testing::regex;
using testing::tokenizer_of;

Tokenizer sample() {
  const std::vector<lexer::Expr> terms = {regex("[a-z]+"), regex("[0-9]+"), regex(" ")};
  return tokenizer_of(dispatch_dfa(terms), terms);
}

// Sets both switches for one scope and restores the previous values.
struct Switches {
  Switches(bool compact, bool external)
      : c(set_compact_artifact_serde(compact)), e(set_external_artifact_serde(external)) {}
  ~Switches() {
    set_compact_artifact_serde(c);
    set_external_artifact_serde(e);
  }
  bool c, e;
};

TEST(TokenizerRecord, SettersReturnThePreviousValuePerThread) {
  EXPECT_FALSE(compact_artifact_serde_enabled());
  EXPECT_FALSE(set_external_artifact_serde(true));
  EXPECT_TRUE(external_artifact_serde_enabled());
  bool other_thread_sees = true;
  std::thread([&] { other_thread_sees = external_artifact_serde_enabled(); }).join();
  EXPECT_FALSE(other_thread_sees);
  EXPECT_TRUE(set_external_artifact_serde(false));
  EXPECT_FALSE(external_artifact_serde_enabled());
}

TEST(TokenizerRecord, ExternalPlaceholder) {
  Switches on(true, true);
  ByteWriter w;
  ASSERT_TRUE(artifact_serde::serialize(sample(), w).ok());
  EXPECT_EQ(w.bytes(), std::vector<uint8_t>{0});
  ByteReader r(w.bytes());
  Result<Tokenizer> t = artifact_serde::deserialize(r);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().num_states(), 1u);
  EXPECT_EQ(t.value().num_terminals, 0u);
  EXPECT_EQ(t.value().transition_count(), 0u);
  const std::vector<uint8_t> bad = {1};
  ByteReader rb(bad);
  Result<Tokenizer> e = artifact_serde::deserialize(rb);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "invalid external tokenizer placeholder");
  ByteReader empty(std::span<const uint8_t>{});
  EXPECT_FALSE(artifact_serde::deserialize(empty).ok());
}

TEST(TokenizerRecord, FullRecordRoundTripsAndEndsWithZeroSegments) {
  const Tokenizer tok = sample();
  ByteWriter w;
  ASSERT_TRUE(artifact_serde::serialize(tok, w).ok());
  const std::vector<uint8_t>& b = w.bytes();
  ASSERT_GE(b.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(b.end() - 8, b.end()), std::vector<uint8_t>(8, 0));
  ByteReader r(b);
  Result<Tokenizer> back = artifact_serde::deserialize(r);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(back.value().dfa, tok.dfa);
  EXPECT_EQ(back.value().num_terminals, tok.num_terminals);
  // Every truncation is an error.
  for (size_t len = 0; len < b.size(); ++len) {
    ByteReader cut(std::span<const uint8_t>(b).first(len));
    EXPECT_FALSE(artifact_serde::deserialize(cut).ok()) << len;
  }
}

TEST(TokenizerRecord, PackedStorageIsFoldedIntoThePlainRecord) {
  const Tokenizer tok = sample();
  Result<Tokenizer> packed = from_fast_bytes(to_fast_bytes(tok));
  ASSERT_TRUE(packed.ok());
  ASSERT_EQ(packed.value().dfa.num_states(), 1u);
  ByteWriter w;
  ASSERT_TRUE(write_tokenizer_record(packed.value(), w).ok());
  ByteReader r(w.bytes());
  Result<Tokenizer> back = read_tokenizer_record(r);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value().num_states(), tok.num_states());
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    EXPECT_EQ(back.value().transition_row(s), tok.transition_row(s));
    EXPECT_EQ(back.value().state_finalizers(s), tok.state_finalizers(s));
    EXPECT_EQ(back.value().singleton_epsilon_closure(s), tok.singleton_epsilon_closure(s));
  }
}

// A record whose DFA has no states, or fewer groups than the terminal
// count, is refused at load: queries of such a tokenizer index the start
// state and the per-terminal byte table without further checks.
TEST(TokenizerRecord, InconsistentRecordsAreRefusedAtLoad) {
  auto record = [](const lexer::DFA& dfa, uint32_t terminals, bool full) {
    ByteWriter w;
    EXPECT_TRUE(dfa.serialize(w).ok());
    w.write_u32(terminals);
    if (full) w.write_u64(0);  // no compressed segments
    return w.take();
  };
  lexer::DFA two_groups(1);
  two_groups.ensure_group_capacity(2);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // null: loads
  };
  for (bool full : {true, false}) {
    const std::vector<Case> cases = {
        {"no states, one terminal", record(lexer::DFA(), 1, full),
         "tokenizer record has a DFA without states"},
        {"no states, no terminals", record(lexer::DFA(), 0, full),
         "tokenizer record has a DFA without states"},
        {"one terminal, no groups", record(lexer::DFA(1), 1, full),
         "tokenizer record has 1 terminals but its DFA has 0 groups"},
        {"three terminals, two groups", record(two_groups, 3, full),
         "tokenizer record has 3 terminals but its DFA has 2 groups"},
        {"two terminals, two groups", record(two_groups, 2, full), nullptr},
        {"one terminal, two groups", record(two_groups, 1, full), nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (full ? " (full record)" : " (plain record)"));
      ByteReader r(c.bytes);
      Result<Tokenizer> t = full ? artifact_serde::deserialize(r) : read_tokenizer_record(r);
      if (c.error == nullptr) {
        ASSERT_TRUE(t.ok()) << t.error().message();
        // What used to stop with an internal invariant now answers.
        for (uint32_t term = 0; term < t.value().num_terminals; ++term)
          EXPECT_TRUE(t.value().terminal_byte_support(term).has_value());
      } else {
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().message(), c.error);
      }
    }
  }
  // The outside tester's input: a 36-byte full record of zeros but for a
  // terminal count of 1 (after the empty DFA's two u64 counts).
  std::vector<uint8_t> zeros(36, 0);
  zeros[16] = 1;
  ByteReader r(zeros);
  Result<Tokenizer> t = artifact_serde::deserialize(r);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "tokenizer record has a DFA without states");
}

// A state that accepts or expects a terminal past the count is refused:
// the fast form refuses such ids, so the tokenizer could not be written
// back (found by fuzzing the full record).
TEST(TokenizerRecord, TerminalIdsPastTheCountAreRefused) {
  const Tokenizer tok = sample();
  for (bool futures : {false, true}) {
    lexer::DFA dfa = tok.dfa;
    lexer::DFAState& st = dfa.states_mut()[1];
    BitSet& bits = futures ? st.possible_future_group_ids : st.finalizers;
    if (bits.len() < 3) bits = BitSet(3);
    bits.set(2);
    ByteWriter w;
    ASSERT_TRUE(dfa.serialize(w).ok());
    w.write_u32(2);  // terminals 0 and 1 only
    ByteReader r(w.bytes());
    Result<Tokenizer> t = read_tokenizer_record(r);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "tokenizer record state 1 names terminal 2 of 2");
  }
}

}  // namespace
}  // namespace kestrum::tokenizer
