#include "api/state_ops.h"

#include <gtest/gtest.h>

#include "api/compile.h"
#include "api/grammar_def_compile.h"
#include "api/saved_constraint.h"
#include "base/invariant.h"
#include "compiler/grammar_cases.h"

namespace kestrum::api {
namespace {

using compiler::test_support::vocab_of;

constraint::Constraint compiled(const Vocab& vocab) {
  BuildOptions o;
  o.optimization = Optimization::FastBuild;
  Result<constraint::Constraint> r = compile_with(Grammar::from_lark("start: \"a\" \"b\"+\n"), vocab, o);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

TEST(CopySnapshotFrom, CopiesThePositionAndNothingMutable) {
  const Vocab vocab = vocab_of({{0, "a"}, {1, "b"}});
  const constraint::Constraint c = compiled(vocab);
  constraint::ConstraintState src = c.start();
  ASSERT_TRUE(src.commit_token(0).ok());
  constraint::ConstraintState dst = c.start();
  copy_snapshot_from(dst, src);
  EXPECT_EQ(dst.mask().value(), src.mask().value());
  EXPECT_FALSE(dst.is_accepting());
  ASSERT_TRUE(dst.commit_token(1).ok());
  EXPECT_TRUE(dst.is_accepting());
  EXPECT_FALSE(src.is_accepting());  // the source did not move with the copy
}

TEST(CopySnapshotFrom, RefusesAStateOfAnotherConstraint) {
  const Vocab vocab = vocab_of({{0, "a"}, {1, "b"}});
  const constraint::Constraint one = compiled(vocab);
  const constraint::Constraint other = compiled(vocab);  // equal, but not the same object
  constraint::ConstraintState dst = one.start();
  const constraint::ConstraintState src = other.start();
  EXPECT_THROW(copy_snapshot_from(dst, src), InternalFailure);
}

TEST(LoadConstraintForVocab, RefusesBytesThatDoNotRead) {
  const Vocab vocab = vocab_of({{0, "a"}});
  for (const char* text : {"", "KESROOT2", "not a constraint"}) {
    std::vector<std::uint8_t> bytes(text, text + std::char_traits<char>::length(text));
    Result<constraint::Constraint> r = load_constraint_for_vocab(std::move(bytes), &vocab);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display().rfind("Serialization error: ", 0), 0u) << r.error().display();
  }
}

TEST(CompileGrammarDefJson, ReadErrorsAreGrammarErrors) {
  const Vocab vocab = vocab_of({{0, "a"}});
  Result<constraint::Constraint> r = compile_grammar_def_json("{\"rules\": [", vocab);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("Grammar parse error: invalid GrammarDef JSON: ", 0), 0u)
      << r.error().display();
}

}  // namespace
}  // namespace kestrum::api
