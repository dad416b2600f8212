#include "tokenizer/tokenizer_fast_form.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "gtest/gtest.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::dispatch_dfa;
using testing::regex;
using testing::tokenizer_of;

// Two states, one terminal matching "a": 0 -a-> 1, state 1 accepts 0.
Tokenizer tiny() {
  lexer::DFA dfa(2);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, U8Set::from_byte('a'));
  dfa.add_transition(0, 'a', 1);
  BitSet fin0(1), fut0(1), fin1(1), fut1(1);
  fut0.set(0);
  fin1.set(0);
  dfa.overwrite_state_metadata(0, fin0, fut0);
  dfa.overwrite_state_metadata(1, fin1, fut1);
  return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

std::vector<uint8_t> u32le(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> tiny_expected_tkf2() {
  std::vector<uint8_t> e = {'T', 'K', 'F', '2'};
  for (uint32_t v : {1u, 2u, 1u, 0u, 1u, 1u}) {  // G N T E F U
    auto b = u32le(v);
    e.insert(e.end(), b.begin(), b.end());
  }
  e.insert(e.end(), {2, 2, 0, 0});  // S W flags reserved
  std::vector<uint8_t> group(32, 0);
  group['a' / 8] = uint8_t(1u << ('a' % 8));  // 'a' = 97: byte 12, bit 1
  e.insert(e.end(), group.begin(), group.end());
  auto offs = [&](std::initializer_list<uint32_t> vs) {
    for (uint32_t v : vs) {
      auto b = u32le(v);
      e.insert(e.end(), b.begin(), b.end());
    }
  };
  offs({0, 1, 1});                  // transition offsets
  e.push_back('a');                 // transition bytes
  e.insert(e.end(), {1, 0});        // target 1 (u16)
  offs({0, 0, 0});                  // epsilon offsets, no targets
  offs({0, 0, 1});                  // finalizer offsets
  e.insert(e.end(), {0, 0});        // state 1 accepts 0
  offs({0, 1, 1});                  // future offsets
  e.insert(e.end(), {0, 0});        // state 0 may still complete 0
  return e;
}

TEST(TokenizerFastForm, SmallTokenizerMatchesHandCheckedBytes) {
  const Tokenizer tok = tiny();
  const std::vector<uint8_t> expected = tiny_expected_tkf2();
  ASSERT_EQ(expected.size(), 119u);  // 48 + 16*2 + 32 + 1 + 1*2 + 2*2
  EXPECT_EQ(to_fast_bytes(tok), expected);
  const FastTokenizerLayout layout = fast_layout(tok, tok.dfa.states());
  EXPECT_EQ(layout.total_len, expected.size());
  ASSERT_TRUE(fast_layout_for_write(tok).has_value());
  EXPECT_EQ(*fast_layout_for_write(tok), layout);
  std::vector<uint8_t> out(layout.total_len);
  ASSERT_TRUE(write_fast_bytes_with_layout(tok, layout, out).ok());
  EXPECT_EQ(out, expected);
}

TEST(TokenizerFastForm, Tkf3IsTheTransitionPrefixThenTheRecord) {
  const Tokenizer tok = tiny();
  const std::vector<uint8_t> tkf2 = to_fast_bytes(tok);
  const std::vector<uint8_t> tkf3 = to_fast_bytes_with_packed_metadata(tok);
  const size_t prefix = fast_layout(tok, tok.dfa.states()).transition_prefix_len();
  ASSERT_EQ(prefix, 36u + 8 + 32 + 1 + 2);
  ASSERT_GT(tkf3.size(), prefix);
  EXPECT_EQ(std::string(tkf3.begin(), tkf3.begin() + 4), "TKF3");
  EXPECT_TRUE(std::equal(tkf3.begin() + 4, tkf3.begin() + prefix, tkf2.begin() + 4));
  // Record: finalizer rows [[], [0]], ids [0, 1]; future rows [[0], []],
  // ids [0, 1]; no epsilon states, offsets [0], no targets.
  FastPackedMetadataArtifact want;
  want.finalizer_rows = {{}, {0}};
  want.finalizer_row_ids = {0, 1};
  want.future_rows = {{0}, {}};
  want.future_row_ids = {0, 1};
  want.epsilon_offsets = {0};
  std::vector<uint8_t> rec;
  encode_fast_packed_metadata(want, rec);
  EXPECT_EQ(std::vector<uint8_t>(tkf3.begin() + prefix, tkf3.end()), rec);
  Result<FastPackedMetadataArtifact> back = decode_fast_packed_metadata(rec);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), want);
}

TEST(TokenizerFastForm, MetadataRowsAreSharedAndEpsilonListed) {
  const std::vector<lexer::Expr> terms = {regex("ab"), regex("a+"), regex("b")};
  const Tokenizer tok = tokenizer_of(dispatch_dfa(terms), terms);
  const FastPackedMetadataArtifact a = fast_packed_metadata_artifact(tok.dfa.states());
  const auto& states = tok.dfa.states();
  ASSERT_EQ(a.finalizer_row_ids.size(), states.size());
  // Equal sets share a row, rows are numbered by first use.
  uint32_t next_new = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    const uint32_t id = a.finalizer_row_ids[i];
    ASSERT_LE(id, next_new);
    if (id == next_new) ++next_new;
    std::vector<uint32_t> ids;
    for (uint64_t t : states[i].finalizers.iter_ones()) ids.push_back(uint32_t(t));
    EXPECT_EQ(a.finalizer_rows[id], ids);
  }
  EXPECT_EQ(next_new, a.finalizer_rows.size());
  EXPECT_LT(a.finalizer_rows.size(), states.size());
  // Only state 0 has epsilon edges (one per terminal).
  EXPECT_EQ(a.epsilon_states, std::vector<uint32_t>{0});
  EXPECT_EQ(a.epsilon_offsets, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(a.epsilon_targets, states[0].epsilon_targets);
}

TEST(TokenizerFastForm, WidthsFollowTheCountBoundaries) {
  EXPECT_EQ(fast_id_width(0), 2u);
  EXPECT_EQ(fast_id_width(65536), 2u);
  EXPECT_EQ(fast_id_width(65537), 4u);
  for (uint32_t n : {65536u, 65537u}) {
    lexer::DFA dfa(n);
    dfa.add_transition(n - 1, 'x', n - 1);
    const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 0, nullptr);
    const std::vector<uint8_t> bytes = to_fast_bytes(tok);
    const size_t s = n <= 65536 ? 2 : 4;
    EXPECT_EQ(bytes[28], s);
    EXPECT_EQ(bytes[29], 2);
    // G = 0: the transition offsets start right after the header.
    EXPECT_EQ(bytes.size(), 48 + 16 * size_t{n} + 1 + s);
    const size_t target_at = 32 + 4 * (size_t{n} + 1) + 1;
    EXPECT_EQ(bytes[target_at], uint8_t(n - 1));
  }
}

TEST(TokenizerFastForm, WrongOutputLengthIsRefusedUnwritten) {
  const Tokenizer tok = tiny();
  const FastTokenizerLayout layout = fast_layout(tok, tok.dfa.states());
  std::vector<uint8_t> out(layout.total_len + 1, 0xEE);
  const Result<void> r = write_fast_bytes_with_layout(tok, layout, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fast tokenizer output has length 120, expected 119");
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

TEST(TokenizerFastForm, ScalarDispatchFlag) {
  Tokenizer tok = tiny();
  // Not computed: the writer leaves the flag clear.
  EXPECT_EQ(to_fast_bytes_with_packed_metadata(tok)[30], 0);
  tok.scalar_deterministic_dispatch_cache.get_or_init([] { return true; });
  std::vector<uint8_t> form = to_fast_bytes_with_packed_metadata(tok);
  EXPECT_EQ(form[30], 1);
  EXPECT_EQ(to_fast_bytes(tok)[30], 0);  // TKF2 never carries it
  const std::vector<uint8_t> before = form;
  mark_fast_wire_scalar_deterministic_dispatch(form);
  EXPECT_EQ(form, before);
  std::vector<uint8_t> tkf2 = to_fast_bytes(tok);
  EXPECT_THROW(mark_fast_wire_scalar_deterministic_dispatch(tkf2), InternalInvariantViolation);
  std::vector<uint8_t> short_form(form.begin(), form.begin() + 30);
  EXPECT_THROW(mark_fast_wire_scalar_deterministic_dispatch(short_form), InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::tokenizer
