// The commit engine against the brute-force reference (support/
// commit_oracle.h) on constraints from the library's FAST_BUILD compile:
// the compile's grammar transforms, terminal compaction and partitioned
// tokenizer must leave commits accepting exactly what the reference does.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "api/compile.h"
#include "support/commit_oracle.h"

namespace kestrum::api {
namespace {

using constraint::commit_oracle::GrammarCase;

TEST(CommitCompileOracle, CompiledConstraintsCommitWhatTheReferenceAccepts) {
  std::uint32_t seed = 1001;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    std::vector<Vocab::Pair> pairs;
    for (const auto& [id, text] : constraint::commit_oracle::numbered(gc.tokens))
      pairs.emplace_back(id, std::vector<std::uint8_t>(text.begin(), text.end()));
    const Vocab vocab = Vocab::create(std::move(pairs));
    BuildOptions options;
    options.optimization = Optimization::FastBuild;
    const Grammar g = gc.kesg ? Grammar::from_kesg(gc.text) : Grammar::from_lark(gc.text);
    Result<constraint::Constraint> c = compile_with(g, vocab, options);
    ASSERT_TRUE(c.ok()) << gc.name << ": " << c.error().display();
    constraint::commit_oracle::run_commit_oracle(gc, *c, "FAST_BUILD compile", 60, 10, seed++);
  }
}

}  // namespace
}  // namespace kestrum::api
