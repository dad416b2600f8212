// The dynamic mask engine against the brute-force commit oracle
// (support/mask_oracle.h) on constraints from the library's FAST_BUILD
// compile, with an end token (which the compile also binds as a special
// token ending the language) and byte strings shared by two ids: after the
// compile's grammar transforms, terminal compaction and partitioned
// tokenizer, every filled mask must equal what commits accept.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/compile.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"

namespace kestrum::api {
namespace {

using constraint::commit_oracle::GrammarCase;

TEST(MaskCompileOracle, CompiledConstraintsFillTheMasksCommitsAccept) {
  std::uint32_t seed = 2001;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    std::vector<Vocab::Pair> pairs;
    auto n = static_cast<std::uint32_t>(gc.tokens.size());
    for (const auto& [id, text] : constraint::commit_oracle::numbered(gc.tokens))
      pairs.emplace_back(id, std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::string twice = gc.tokens[0];
    pairs.emplace_back(n++, std::vector<std::uint8_t>(twice.begin(), twice.end()));
    const std::uint32_t end_token = n++;
    pairs.emplace_back(end_token, std::vector<std::uint8_t>{0x01});
    const Vocab vocab = Vocab::create(std::move(pairs));
    BuildOptions options;
    options.optimization = Optimization::FastBuild;
    options.end_tokens = {end_token};
    const Grammar g = gc.kesg ? Grammar::from_kesg(gc.text) : Grammar::from_lark(gc.text);
    Result<constraint::Constraint> c = compile_with(g, vocab, options);
    ASSERT_TRUE(c.ok()) << gc.name << ": " << c.error().display();
    constraint::mask_oracle::run_mask_oracle(*c, n, std::string(gc.name) + " (FAST_BUILD compile)", 30, 14, seed++);
  }
}

}  // namespace
}  // namespace kestrum::api
