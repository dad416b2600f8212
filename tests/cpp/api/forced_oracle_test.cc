// ConstraintState::forced takes its masks from the mask engine; the same
// forced_tokens algorithm driven by trial commits of every token (one commit
// per vocabulary entry, the slow but engine-independent answer) must give
// the same forced tokens at every state of random walks over compiled
// constraints, end token included.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/compile.h"
#include "constraint/forced_tokens.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"

namespace kestrum::api {
namespace {

using constraint::ConstraintState;
using constraint::commit_oracle::GrammarCase;

// forced_tokens' view of a state whose masks come from trial commits.
struct ByCommits {
  ConstraintState s;
  bool is_accepting() const { return s.is_accepting(); }
  bool is_rejected() const { return s.is_rejected(); }
  ByCommits clone() const { return {s.clone()}; }
  std::vector<std::uint32_t> mask_for_forced(bool) const { return s.mask_for_forced_by_commits(); }
  bool commit_forced_byte(std::uint8_t b) { return s.commit_forced_byte(b); }
  bool commit_forced_token(std::uint32_t t) { return s.commit_forced_token(t); }
};

TEST(ForcedOracle, MaskEngineAndTrialCommitsForceTheSameTokens) {
  std::mt19937 rng(4242);
  int nonempty = 0;
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    std::vector<Vocab::Pair> pairs;
    auto n = static_cast<std::uint32_t>(gc.tokens.size());
    for (const auto& [id, text] : constraint::commit_oracle::numbered(gc.tokens))
      pairs.emplace_back(id, std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::uint32_t end_token = n++;
    pairs.emplace_back(end_token, std::vector<std::uint8_t>{0x01});
    const Vocab vocab = Vocab::create(std::move(pairs));
    for (Optimization opt : {Optimization::FastBuild, Optimization::FastRuntime}) {
      BuildOptions options;
      options.optimization = opt;
      options.end_tokens = {end_token};
      const Grammar g = gc.kesg ? Grammar::from_kesg(gc.text) : Grammar::from_lark(gc.text);
      Result<constraint::Constraint> c = compile_with(g, vocab, options);
      ASSERT_TRUE(c.ok()) << gc.name << ": " << c.error().display();
      for (int q = 0; q < 12; ++q) {
        ConstraintState s = c->start();
        std::string trace = std::string(gc.name) + ":";
        for (int step = 0; step < 12 && !s.terminated && !s.is_rejected(); ++step) {
          const std::vector<std::uint32_t> got = s.forced();
          const std::vector<std::uint32_t> want =
              constraint::forced_tokens(ByCommits{s.clone()}, *c, false);
          ASSERT_EQ(got, want) << trace;
          nonempty += got.empty() ? 0 : 1;
          // Walk on an allowed token (any token now and then).
          const std::vector<std::uint32_t> words = *s.mask();
          const std::uint32_t id = constraint::mask_oracle::random_walk_token(words, n, rng);
          trace += " " + std::to_string(id);
          (void)s.commit_token(id);
        }
      }
    }
  }
  // The walks must meet states that force something, or the check is empty.
  EXPECT_GT(nonempty, 10);
}

}  // namespace
}  // namespace kestrum::api
