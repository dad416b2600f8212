#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/record.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/virtual_state_runtime.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::regex;

SharedArray<lexer::Expr> exprs_of(std::vector<std::string> patterns) {
  auto out = std::make_shared<std::vector<lexer::Expr>>();
  for (const std::string& p : patterns) out->push_back(regex(p));
  return out;
}

Tokenizer small(uint32_t terms, std::vector<std::string> patterns) {
  lexer::DFA d(3);
  d.ensure_group_capacity(terms);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  return Tokenizer::from_parts(std::move(d), terms,
                               patterns.empty() ? nullptr : exprs_of(std::move(patterns)));
}

TEST(Tokenizer, FromPartsStateSpace) {
  const Tokenizer t = small(2, {"ab", "c"});
  EXPECT_EQ(t.num_states(), 3u);
  EXPECT_TRUE(t.dfa_only());
  for (uint32_t s : {0u, 1u, 2u, 3u, 100u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(t.state_is_virtual_runtime(s));
    EXPECT_EQ(t.contains_runtime_state(s), s < 3) << s;
  }
  EXPECT_TRUE(t.virtual_runtime_metadata().empty());
  EXPECT_FALSE(t.virtual_residual_terminal_for_state(0).has_value());
  EXPECT_EQ(t.exprs->size(), 2u);
}

// Identity ignores the carried words everywhere, the position once the
// coordinate is complete and the element state outside the body.
TEST(VirtualResidualDirectCoordinate, IdentityFieldsByPhase) {
  using C = VirtualResidualDirectCoordinate;
  const auto with = [](uint32_t phase, auto change) {
    C c{.phase = phase, .element_state = 4, .position = 9, .pattern_state = 2, .runtime_index = 1,
        .carried_a = 7, .carried_b = 8};
    change(c);
    return c;
  };
  struct Case {
    const char* field;
    void (*change)(C&);
    bool counts[4];  // per phase: prefix, body, suffix, complete
  };
  const Case cases[] = {
      {"pattern_state", [](C& c) { c.pattern_state = 3; }, {true, true, true, true}},
      {"runtime_index", [](C& c) { c.runtime_index = 0; }, {true, true, true, true}},
      {"position", [](C& c) { c.position = 10; }, {true, true, true, false}},
      {"element_state", [](C& c) { c.element_state = 5; }, {false, true, false, false}},
      {"carried_a", [](C& c) { c.carried_a = 0; }, {false, false, false, false}},
      {"carried_b", [](C& c) { c.carried_b = 0; }, {false, false, false, false}},
  };
  for (uint32_t phase = C::kPrefix; phase <= C::kComplete; ++phase) {
    const C base = with(phase, [](C&) {});
    EXPECT_EQ(base, with(phase, [](C&) {}));
    EXPECT_NE(base, with(phase == C::kComplete ? C::kPrefix : phase + 1, [](C&) {}));
    for (const Case& k : cases)
      EXPECT_EQ(base == with(phase, k.change), !k.counts[phase]) << k.field << " phase " << phase;
  }
}

// Without residual runtimes no state has an owner and no coordinate names a
// runtime (index 0 is already past the empty list): every query is none.
TEST(Tokenizer, ResidualQueriesWithoutRuntimesAnswerNone) {
  const Tokenizer t = small(2, {"ab", "c"});
  const std::vector<uint8_t> classes(256, 0), flags{0, 1};
  const std::vector<uint32_t> rows{1, 1};
  const ByteClassDfaView slice{0, 1, classes, rows, flags, flags};
  for (uint32_t s : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(t.virtual_residual_terminal_for_state(s)) << s;
    EXPECT_FALSE(t.virtual_residual_direct_coordinate(s)) << s;
    EXPECT_FALSE(t.virtual_residual_safe_atom_length_upper_bound(s, slice)) << s;
  }
  for (uint32_t runtime : {0u, 1u, 0xFFFFFFFFu}) {
    const VirtualResidualDirectCoordinate c{.runtime_index = runtime};
    EXPECT_FALSE(t.virtual_residual_direct_coordinate_parser_transparent_byte_dfa(c, slice, true, 8192));
    EXPECT_FALSE(t.virtual_residual_direct_coordinate_mask_result_dense_key(c, 16));
  }
  t.prepare_virtual_residual_master_slice_artifacts(slice, 4);  // nothing to prepare
}

TEST(Tokenizer, MergedTerminalExprs) {
  const Tokenizer a = small(2, {"a", "b"});
  const Tokenizer b = small(3, {"c", "d", "e"});
  using Parts = std::vector<std::pair<const Tokenizer*, uint32_t>>;
  const Parts good{{&a, 0}, {&b, 2}};
  const SharedArray<lexer::Expr> merged = Tokenizer::merged_terminal_exprs(good, 5);
  ASSERT_NE(merged, nullptr);
  ASSERT_EQ(merged->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*merged)[i], i < 2 ? (*a.exprs)[i] : (*b.exprs)[i - 2]) << i;
  }
  const Parts overlap{{&a, 0}, {&b, 1}};
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(overlap, 5), nullptr);  // slot 1 twice
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(good, 6), nullptr);     // slot 5 empty
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(good, 4), nullptr);     // out of range
  const Tokenizer none = small(2, {});
  const Parts missing{{&none, 0}, {&b, 2}};
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(missing, 5), nullptr);
  const Tokenizer wrong = small(3, {"a", "b"});  // 2 expressions for 3 terminals
  const Parts mismatch{{&wrong, 0}, {&b, 3}};
  EXPECT_EQ(Tokenizer::merged_terminal_exprs(mismatch, 6), nullptr);
}

TEST(Tokenizer, TerminalByteSupport) {
  lexer::DFA d(1);
  d.ensure_group_capacity(2);
  d.set_group_u8set(1, U8Set::from_bytes("xy"));
  const Tokenizer t = Tokenizer::from_parts(std::move(d), 2, nullptr);
  EXPECT_EQ(t.terminal_byte_support(1), U8Set::from_bytes("xy"));
  EXPECT_EQ(t.terminal_byte_support(0), U8Set());
  EXPECT_FALSE(t.terminal_byte_support(2).has_value());
  // A byte table shorter than the terminal count is a broken invariant.
  const Tokenizer short_table = Tokenizer::from_parts(lexer::DFA(1), 2, nullptr);
  EXPECT_THROW((void)short_table.terminal_byte_support(1), InternalInvariantViolation);
}

TEST(Tokenizer, CachesInvalidateAndCloneKeepsThem) {
  lexer::DFA d(2);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'a', 1);
  Tokenizer t = Tokenizer::from_parts(std::move(d), 1, nullptr);
  EXPECT_EQ(t.transition_count(), 2u);
  (void)t.all_self_loop_bytes();
  (void)t.initial_byte_frontiers();
  (void)t.matched_terminals_slice(0);
  (void)t.state_first_bytes(0);
  ASSERT_NE(t.cached_singleton_epsilon_closures(), nullptr);

  const Tokenizer clone = t;
  EXPECT_TRUE(clone.transition_count_cache.is_filled());
  EXPECT_TRUE(clone.all_self_loop_bytes_cache.is_filled());
  EXPECT_TRUE(clone.initial_byte_frontiers_cache.is_filled());
  EXPECT_TRUE(clone.matched_terminals_cache.is_filled());
  EXPECT_TRUE(clone.state_first_bytes_cache.is_filled());
  // Shared, not recomputed.
  EXPECT_EQ(clone.all_self_loop_bytes().get(), t.all_self_loop_bytes().get());

  // A structural change, then invalidation: the next query sees the edit.
  t.dfa.add_transition(1, 'b', 0);
  t.invalidate_derived_caches();
  EXPECT_FALSE(t.transition_count_cache.is_filled());
  EXPECT_EQ(t.cached_singleton_epsilon_closures(), nullptr);
  EXPECT_EQ(t.transition_count(), 3u);
  EXPECT_EQ(clone.transition_count(), 2u);
  EXPECT_EQ(t.state_first_bytes(1), U8Set::from_bytes("ab"));
  EXPECT_EQ(clone.state_first_bytes(1), U8Set::from_bytes("a"));
}

TEST(Tokenizer, DebugFormListsFieldsInOrder) {
  const std::string s = small(1, {"ab"}).debug_string();
  EXPECT_EQ(s.rfind("Tokenizer { dfa: DFA { .. }, num_terminals: 1, ", 0), 0u) << s;
  EXPECT_LT(s.find("virtual_residuals"), s.find("exprs: Some(1)"));
}

TEST(Tokenizer, RestoreTerminalExprsChecksCount) {
  Tokenizer t = small(2, {"a", "b"});
  const SharedArray<lexer::Expr> before = t.exprs;
  const Result<void> bad = t.restore_terminal_exprs_arc_only(exprs_of({"x"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "serialized tokenizer has 1 terminal expressions for 2 terminals");
  EXPECT_EQ(t.exprs, before);

  std::vector<lexer::Expr> three{regex("x"), regex("y"), regex("z")};
  EXPECT_FALSE(t.restore_terminal_exprs(three).ok());
  EXPECT_EQ(t.exprs, before);

  ASSERT_TRUE(t.restore_terminal_exprs(std::vector<lexer::Expr>{regex("x"), regex("y{2,5}")}).ok());
  ASSERT_EQ(t.exprs->size(), 2u);
  EXPECT_EQ((*t.exprs)[0], regex("x"));
  EXPECT_FALSE(t.has_virtual_runtimes());

  ASSERT_TRUE(t.restore_terminal_exprs_without_virtual_runtime(std::nullopt).ok());
  EXPECT_EQ(t.exprs, nullptr);
  const SharedArray<lexer::Expr> shared = exprs_of({"p", "q"});
  ASSERT_TRUE(t.restore_terminal_exprs_arc_without_virtual_runtime(shared).ok());
  EXPECT_EQ(t.exprs, shared);  // attached as is, not copied
}

TEST(Tokenizer, RuntimeMetadataRecordForm) {
  const VirtualTokenizerRuntimeMetadata m{VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat, 2, 9};
  const std::vector<uint8_t> bytes = encode_record(m);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0}));
  const auto back = decode_record<VirtualTokenizerRuntimeMetadata>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value, m);

  std::vector<uint8_t> bad = bytes;
  bad[0] = 3;
  const auto refused = decode_record<VirtualTokenizerRuntimeMetadata>(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("variant index 0 <= i < 3"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(decode_record<VirtualTokenizerRuntimeMetadata>(
                   std::span<const uint8_t>(bytes).first(11))
                   .ok());
}

}  // namespace
}  // namespace kestrum::tokenizer
