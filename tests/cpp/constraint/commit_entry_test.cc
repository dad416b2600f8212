// Commit entry points: results and surviving state for every kind of
// input, the generation and mask-cache contract, special tokens, the
// renderings of token bytes, diagnostics, internal failures and forced
// tokens.
#include "constraint/commit_entry.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_state.h"
#include "constraint_fixture.h"
#include "grammar_front/kesg.h"
#include "grammar/lower.h"
#include "support/scoped_env.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::build_record;
using constraint_testing::vocab_pairs;
using test_support::ScopedEnv;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// start: "a" "b"+ with end token 9; tokens a, b, ab, empty, and id 9
// also spelled "b" (an end token that is an ordinary token too).
std::shared_ptr<const Constraint> ab_plus() {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {1, "b"}, {2, "ab"}, {3, ""}, {9, "b"}});
  Constraint c = fx.constraint->clone();
  EXPECT_TRUE(c.with_end_tokens(std::vector<std::uint32_t>{9}).ok());
  return std::make_shared<const Constraint>(std::move(c));
}

void cache_mask_now(const ConstraintState& s) {
  s.store_cached_mask(MaskCacheData{{0xFu}, {}, s.generation});
}

TEST(CommitEntry, OutcomeOfEveryKindOfTokenCommit) {
  auto c = ab_plus();

  {  // Known id, parse continues.
    ConstraintState s = c->start();
    ASSERT_TRUE(s.commit_token(0).ok());
    EXPECT_EQ(s.generation, 1u);
    EXPECT_FALSE(s.is_rejected());
    EXPECT_FALSE(s.is_accepting());
    ASSERT_TRUE(s.commit_token(1).ok());
    EXPECT_TRUE(s.is_accepting());
  }
  {  // Known id, nothing remains: rejected, generation raised.
    ConstraintState s = c->start();
    Result<void> r = s.commit_token(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Constraint state error: commit rejected: no valid parser states remain");
    EXPECT_TRUE(s.is_rejected());
    EXPECT_EQ(s.generation, 1u);
  }
  {  // Unknown id: error with the id; state, generation and cache untouched.
    ConstraintState s = c->start();
    cache_mask_now(s);
    Result<void> r = s.commit_token(77);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "commit_token: token_id 77 not in vocabulary or special-token terminals");
    EXPECT_EQ(s.generation, 0u);
    EXPECT_FALSE(s.is_rejected());
    ASSERT_TRUE(s.cached_mask().has_value());
    EXPECT_EQ(s.cached_mask()->generation, s.generation);
  }
  {  // An end token that is also an ordinary token ends the sequence.
    ConstraintState s = c->start();
    ASSERT_TRUE(s.commit_token(2).ok());
    cache_mask_now(s);
    ASSERT_TRUE(s.commit_token(9).ok());
    EXPECT_TRUE(s.terminated);
    EXPECT_TRUE(s.is_accepting());
    EXPECT_EQ(s.generation, 2u);
    EXPECT_FALSE(s.cached_mask().has_value());
    // Everything after it fails and changes nothing.
    for (std::uint32_t id : {0u, 9u, 77u}) {
      Result<void> r = s.commit_token(id);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "sequence has already terminated");
    }
    Result<void> rb = s.commit_bytes(bytes_of("b"));
    ASSERT_FALSE(rb.ok());
    EXPECT_EQ(rb.error().message(), "sequence has already terminated");
    EXPECT_EQ(s.generation, 2u);
    EXPECT_FALSE(s.is_rejected());
  }
  {  // An end token in a state that does not accept rejects it, and again.
    ConstraintState s = c->start();
    ASSERT_TRUE(s.commit_token(9).ok());
    EXPECT_TRUE(s.is_rejected());
    EXPECT_FALSE(s.terminated);
    ASSERT_TRUE(s.commit_token(9).ok());
    EXPECT_TRUE(s.is_rejected());
    EXPECT_EQ(s.generation, 2u);
  }
  {  // A token without bytes never moves a dynamic constraint's lexer.
    ConstraintState s = c->start();
    Result<void> r = s.commit_token(3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "commit rejected: no valid parser states remain");
    EXPECT_TRUE(s.is_rejected());
  }
}

TEST(CommitEntry, ByteCommits) {
  auto c = ab_plus();
  {  // Empty bytes: success, same map, the cached mask stays valid.
    ConstraintState s = c->start();
    ASSERT_TRUE(s.commit_bytes(bytes_of("a")).ok());
    const auto before = s.debug_parser_stacks();
    cache_mask_now(s);
    ASSERT_TRUE(s.commit_bytes({}).ok());
    EXPECT_EQ(s.generation, 2u);
    EXPECT_EQ(*s.debug_parser_stacks(), *before);
    ASSERT_TRUE(s.cached_mask().has_value());
    EXPECT_EQ(s.cached_mask()->generation, 2u);
  }
  {  // A failing byte commit rejects with the generation raised; empty
     // bytes on a rejected state succeed and leave it rejected.
    ConstraintState s = c->start();
    cache_mask_now(s);
    Result<void> r = s.commit_bytes(bytes_of("ba"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(s.is_rejected());
    EXPECT_EQ(s.generation, 1u);
    EXPECT_EQ(s.cached_mask()->generation, 0u);  // stale, never re-stamped
    EXPECT_TRUE(s.commit_bytes({}).ok());
    EXPECT_TRUE(s.is_rejected());
    EXPECT_FALSE(s.commit_bytes(bytes_of("a")).ok());
  }
  {  // A commit that changes the stacks leaves the cached mask stale.
    ConstraintState s = c->start();
    cache_mask_now(s);
    ASSERT_TRUE(s.commit_bytes(bytes_of("a")).ok());
    EXPECT_EQ(s.cached_mask()->generation, 0u);
  }
}

TEST(CommitEntry, StaticConstraintsCommitZeroByteTokensAsEmptyBytes) {
  auto fx = build_fixture(R"(start: "a" "b"+)", {{0, "a"}, {3, ""}});
  Constraint stat = fx.constraint->clone();
  stat.runtime_backend = ConstraintRuntimeBackend::Static;
  ConstraintState s = stat.start_dynamic();
  ASSERT_TRUE(s.commit_token(0).ok());
  const auto before = s.debug_parser_stacks();
  ASSERT_TRUE(s.commit_token(3).ok());
  EXPECT_EQ(*s.debug_parser_stacks(), *before);
}

TEST(CommitEntry, KnowsTokenIdsFromEveryTable) {
  auto fx = build_fixture(R"(start: "a")", {{0, "a"}, {5, ""}});
  Constraint c = fx.constraint->clone();
  c.token_bytes_dense.resize(8);
  c.token_bytes_dense[7] = std::vector<std::uint8_t>{'a'};
  c.special_token_terminals = {{0, 11}, {0, 12}};
  c.late_grammar_slots = {LateGrammarSlot{"slot", 0}};
  ConstraintState s = c.start_dynamic();
  EXPECT_TRUE(s.knows_token_id(0));
  EXPECT_TRUE(s.knows_token_id(5));   // empty bytes are bytes
  EXPECT_TRUE(s.knows_token_id(7));   // dense table
  EXPECT_FALSE(s.knows_token_id(6));
  EXPECT_FALSE(s.knows_token_id(11));  // a late slot's placeholder only
  ASSERT_TRUE(token_bytes_for_id(c, 7).has_value());
  EXPECT_EQ(token_bytes_for_id(c, 7)->size(), 1u);
  EXPECT_FALSE(token_bytes_for_id(c, 11).has_value());
}

TEST(CommitEntry, TokenBytesRenderings) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"ab", "b\"ab\""},
      {"\t\r\n", "b\"\\t\\r\\n\""},
      {"\\'\"", "b\"\\\\\\'\\\"\""},
      {std::string("\x00\x7f\xff ~", 5), "b\"\\x00\\x7f\\xff ~\""},
      {"", "b\"\""},
  };
  for (const auto& k : cases) EXPECT_EQ(format_token_bytes(bytes_of(k.bytes)), k.text);
  EXPECT_EQ(format_optional_token_bytes(std::nullopt), "<no vocabulary bytes>");
}

// A grammar with a special token bound to terminal "#" (token 9, no bytes).
std::shared_ptr<const Constraint> with_special_token(std::uint32_t token) {
  grammar::GrammarDef def = constraint_testing::lark_grammar(R"(start: "a" "#" "b"*)");
  for (grammar::Terminal& t : def.terminals)
    if (const auto* lit = t.get_if<grammar::Terminal::Literal>(); lit && lit->bytes == "#")
      t = grammar::Terminal::special_token(lit->id, token);
  Vocab vocab = Vocab::create(vocab_pairs({{0, "a"}, {1, "b"}, {2, "ab"}}));
  Constraint c = build_record(def, vocab);
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  return std::make_shared<const Constraint>(std::move(c));
}

TEST(CommitEntry, SpecialTokensAdvanceFromTokenBoundariesOnly) {
  auto c = with_special_token(9);
  ASSERT_EQ(c->special_token_terminals.size(), 1u);
  ConstraintState s = c->start();
  EXPECT_TRUE(s.knows_token_id(9));
  // Not at a boundary before "a": nothing advances.
  EXPECT_FALSE(s.clone().commit_token(9).ok());
  ASSERT_TRUE(s.commit_token(0).ok());
  ASSERT_TRUE(s.commit_token(9).ok());
  EXPECT_TRUE(s.is_accepting());
  ASSERT_TRUE(s.commit_token(1).ok());
  EXPECT_TRUE(s.is_accepting());
  // Twice in a row is refused by the grammar.
  ConstraintState t = c->start();
  ASSERT_TRUE(t.commit_token(0).ok());
  ASSERT_TRUE(t.commit_token(9).ok());
  EXPECT_FALSE(t.commit_token(9).ok());
}

TEST(CommitEntry, CommitDebugLinesFollowTheSwitch) {
  auto c = ab_plus();
  {
    ScopedEnv env("KESTRUM_DEBUG_COMMIT_PATH", "");
    ConstraintState s = c->start();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.commit_bytes({}).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.commit_bytes(bytes_of("a")).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kestrum/debug][commit_input] entries=1 keys_paths=[(0, 1)]\n");
  }
  {
    ScopedEnv env("KESTRUM_DEBUG_COMMIT_PATH", std::nullopt);
    ConstraintState s = c->start();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.commit_bytes(bytes_of("a")).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(CommitEntry, InternalFailuresSurfaceAsErrorsAndRejectTheState) {
  auto fx = build_fixture(R"(start: "a" "b")", {{0, "a"}, {1, "b"}});
  Constraint c = fx.constraint->clone();
  // A record whose template parser this build cannot run.
  auto tp = std::make_shared<TemplateParser>();
  tp->state_count = 4;
  tp->terminal_count = 2;
  tp->possible.assign(4, BitSet::all(3));
  c.template_parser = tp;
  c.template_dfas_by_terminal.assign(2, std::make_shared<const CommitTemplateDfas>());
  ConstraintState s(c, fx.constraint->initial_state_map(), CommitBuffers::with_flat_frontier_preallocation(8));
  Result<void> r = s.commit_token(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::InternalInvariant);
  EXPECT_TRUE(s.is_rejected());
  EXPECT_EQ(s.generation, 1u);
  CommitResult raw = s.commit_bytes_raw(bytes_of("a"));
  EXPECT_FALSE(raw.ok());
}

TEST(CommitEntry, ClonesCommitIndependently) {
  auto c = ab_plus();
  ConstraintState s = c->start();
  ASSERT_TRUE(s.commit_token(0).ok());
  ConstraintState copy = s.clone();
  EXPECT_FALSE(copy.shares_mask_scratch_with(s));
  ASSERT_TRUE(copy.commit_token(1).ok());
  EXPECT_TRUE(copy.is_accepting());
  EXPECT_FALSE(s.is_accepting());
  ASSERT_FALSE(s.commit_token(0).ok());
  EXPECT_TRUE(s.is_rejected());
  EXPECT_FALSE(copy.is_rejected());
  ASSERT_TRUE(copy.commit_token(1).ok());
}

TEST(CommitEntry, PrimingLeavesTheMapUnchanged) {
  auto c = ab_plus();
  ConstraintState s = c->start();
  const auto before = s.debug_parser_stacks();
  const std::uint32_t ids[] = {0, 1, 2, 3};
  prime_initial_commits(*c, s.parser_states, s.commit_buffers, ids);
  EXPECT_EQ(*s.debug_parser_stacks(), *before);
  EXPECT_TRUE(s.commit_token(2).ok());
}

TEST(CommitForced, ForcedTokensFollowTheGrammar) {
  struct Case {
    const char* lark;
    std::vector<std::pair<std::uint32_t, std::string>> vocab;
    std::vector<std::uint32_t> prefix;
    std::vector<std::uint32_t> forced;
  };
  const Case cases[] = {
      // Forced bytes "abc", spelled by the longest tokens that fit.
      {R"(start: "ab" "c")", {{0, "ab"}, {1, "c"}, {2, "b"}}, {}, {0, 1}},
      // A token longer than the forced bytes begins with them: the byte
      // phase gives nothing, and two tokens are allowed.
      {R"(start: "x" "y")", {{0, "xy"}, {1, "x"}}, {}, {}},
      // Two different first bytes: nothing forced.
      {R"(start: "a" "b"? "c")", {{0, "a"}, {2, "c"}, {3, "b"}}, {0}, {}},
      // Accepting states force nothing.
      {R"(start: "a" "b"*)", {{0, "a"}, {1, "b"}}, {0}, {}},
      // A chain of single bytes spelled by one token each.
      {R"(start: "x" "y" "z")", {{0, "x"}, {1, "y"}, {2, "z"}, {3, "yz"}}, {}, {0, 3}},
  };
  for (const Case& k : cases) {
    auto fx = build_fixture(k.lark, k.vocab);
    ConstraintState s = fx.constraint->start();
    for (std::uint32_t id : k.prefix) ASSERT_TRUE(s.commit_token(id).ok()) << k.lark;
    const std::uint64_t generation = s.generation;
    EXPECT_EQ(s.forced(), k.forced) << k.lark;
    EXPECT_EQ(s.generation, generation);
  }
}

TEST(CommitForced, SingleTokenPhaseTakesTokensWithoutBytes) {
  auto c = with_special_token(9);
  ConstraintState s = c->start();
  ASSERT_TRUE(s.commit_token(0).ok());
  EXPECT_EQ(s.forced(), (std::vector<std::uint32_t>{9}));
}

}  // namespace
}  // namespace kestrum::constraint
