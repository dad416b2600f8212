#include "tokenizer/tokenizer_record.h"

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

}  // namespace
}  // namespace kestrum::tokenizer
