// The commit dispatcher's own steps: the no-op check, the admission cache
// reset by entry count, and commits over maps of several entries.
#include "constraint/commit_dispatch.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/commit_admission.h"
#include "constraint_fixture.h"
#include "lexer_compiler/partitioned_build.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::build_record;
using constraint_testing::lark_grammar;
using constraint_testing::terminal_exprs;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CommitDispatch, BytesThatReturnTheLexerToItsStateChangeNothing) {
  auto fx = build_fixture(R"(
start: STRING
STRING: /"[a-z]*"/
)", {});
  ConstraintState s = fx.constraint->start();
  ASSERT_TRUE(s.commit_bytes(bytes_of("\"")).ok());
  ASSERT_EQ(s.parser_states.size(), 1u);
  const std::uint32_t key = s.parser_states[0].first;
  const void* root = s.parser_states[0].second.root.id();
  s.store_cached_mask(MaskCacheData{{1u}, {}, s.generation});
  ASSERT_TRUE(s.commit_bytes(bytes_of("abc")).ok());
  ASSERT_EQ(s.parser_states.size(), 1u);
  EXPECT_EQ(s.parser_states[0].first, key);
  EXPECT_EQ(s.parser_states[0].second.root.id(), root);
  EXPECT_EQ(s.cached_mask()->generation, s.generation);  // proven unchanged
  ASSERT_TRUE(s.commit_bytes(bytes_of("\"")).ok());
  EXPECT_TRUE(s.is_accepting());
}

// start: AB | AC over one tokenizer component per terminal, so that "a"
// leaves two entries (one per component).
std::shared_ptr<const Constraint> two_components() {
  const char* text = R"(
start: AB | AC
AB: /ab+/
AC: /ac+/
)";
  const grammar::GrammarDef def = lark_grammar(text);
  Constraint c = build_record(def, Vocab::create({}));
  std::vector<lexer::Expr> exprs = terminal_exprs(def);
  std::vector<std::uint32_t> ids(exprs.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(
      lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
          .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared));
  c.tokenizer_has_epsilon_transitions = true;
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  return std::make_shared<const Constraint>(std::move(c));
}

TEST(CommitDispatch, AdmissionCacheIsResetByCommitsFromAtMostOneEntry) {
  auto c = two_components();
  const glr::ParseGss sentinel =
      glr::from_single_stack<glr::TerminalsDisallowed>({0, 99}, glr::TerminalsDisallowed());
  auto holds_sentinel = [&](const ConstraintState& s) {
    for (const auto& e : s.commit_buffers.admission_cache)
      if (e.stacks.root.same_node(sentinel.root)) return true;
    return false;
  };
  ConstraintState s = c->start();
  admission_cache_entry_index(s.commit_buffers.admission_cache, sentinel, 4);
  ASSERT_TRUE(s.commit_bytes(bytes_of("a")).ok());  // from one entry
  EXPECT_FALSE(holds_sentinel(s));
  ASSERT_EQ(s.parser_states.size(), 2u);
  admission_cache_entry_index(s.commit_buffers.admission_cache, sentinel, 4);
  ASSERT_TRUE(s.commit_bytes(bytes_of("b")).ok());  // from two entries
  EXPECT_TRUE(holds_sentinel(s));
  ASSERT_EQ(s.parser_states.size(), 2u);  // AB may grow, or end here
  EXPECT_TRUE(s.is_accepting());
  // The dead component's entry is gone; AC can no longer be completed.
  EXPECT_FALSE(s.clone().commit_bytes(bytes_of("c")).ok());
  EXPECT_TRUE(s.commit_bytes(bytes_of("bb")).ok());
}

TEST(CommitDispatch, MapsWithoutEntriesRejectEveryNonEmptyCommit) {
  auto fx = build_fixture(R"(start: "a")", {});
  ParserStateMap empty;
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(0);
  EXPECT_TRUE(commit_bytes_impl_inner(*fx.constraint, empty, {}, buffers).ok());
  CommitResult r = commit_bytes_impl_inner(*fx.constraint, empty, bytes_of("a"), buffers);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "commit rejected: no valid parser states remain");
}

}  // namespace
}  // namespace kestrum::constraint
