// The commit engine against the brute-force reference (support/
// commit_oracle.h) on records assembled by the test fixture, with a product
// tokenizer and with one tokenizer component per terminal under an epsilon
// root (the shape of the compile's partitioned tokenizers).
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "constraint_fixture.h"
#include "lexer_compiler/partitioned_build.h"
#include "support/commit_oracle.h"

namespace kestrum::constraint {
namespace {

using commit_oracle::GrammarCase;
using constraint_testing::build_record;
using constraint_testing::terminal_exprs;
using constraint_testing::vocab_pairs;

// The record of the fixture, with a tokenizer that is either one product
// DFA or one component per terminal under an epsilon root (the form the
// compile's partitioned tokenizer lane produces).
std::shared_ptr<const Constraint> build_constraint(const grammar::GrammarDef& def, const Vocab& vocab,
                                                   bool partitioned) {
  Constraint c = build_record(def, vocab);
  if (partitioned) {
    std::vector<lexer::Expr> exprs = terminal_exprs(def);
    std::vector<std::uint32_t> ids(exprs.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
    tokenizer::Tokenizer tok = lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
                               .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared);
    c.tokenizer_has_epsilon_transitions = tok.has_epsilon_transitions();
    c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  }
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  return std::make_shared<const Constraint>(std::move(c));
}

void run_fixture_oracle(bool partitioned, std::uint32_t seed) {
  for (const GrammarCase& gc : commit_oracle::grammar_cases()) {
    const grammar::GrammarDef def = commit_oracle::lower_case(gc);
    const Vocab vocab = Vocab::create(vocab_pairs(commit_oracle::numbered(gc.tokens)));
    const auto c = build_constraint(def, vocab, partitioned);
    commit_oracle::run_commit_oracle(gc, *c, partitioned ? "partitioned" : "product", 60, 10, seed++);
  }
}

TEST(CommitOracle, TokenCommitsMatchTheReferenceOnProductTokenizers) { run_fixture_oracle(false, 1); }

TEST(CommitOracle, TokenCommitsMatchTheReferenceOnPartitionedTokenizers) { run_fixture_oracle(true, 101); }

}  // namespace
}  // namespace kestrum::constraint
