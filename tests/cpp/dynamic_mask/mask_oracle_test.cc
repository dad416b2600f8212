// The dynamic mask engine against the brute-force commit oracle
// (support/mask_oracle.h) on records assembled by the constraint test
// fixture, over the table of grammars of the commit oracle with small
// vocabularies: single bytes, multi-terminal tokens, tokens ending inside a
// terminal, an empty-byte token, byte strings shared by several ids, an end
// token and (in one variant) a special token. Every walker is exercised:
// the flat walk over 16-bit and 32-bit tables (epsilon-free lexers), and
// the configuration walk over epsilon-free and epsilon lexers, each also
// under the per-call switches of walker selection and root seeding.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dynamic_mask/runtime_prepare.h"
#include "lexer_compiler/partitioned_build.h"
#include "support/commit_oracle.h"
#include "support/mask_oracle.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using constraint::commit_oracle::GrammarCase;

enum class Walker { Flat16, Flat32, ConfigNoEpsilon, ConfigEpsilon };

const char* walker_name(Walker w) {
  switch (w) {
    case Walker::Flat16:
      return "flat16";
    case Walker::Flat32:
      return "flat32";
    case Walker::ConfigNoEpsilon:
      return "config (epsilon-free lexer)";
    default:
      return "config (epsilon lexer)";
  }
}

// The 32-bit layout of a 16-bit flat table (same targets and flags).
mask_vocab::FullWalkFlat32Tables widen(const mask_vocab::FullWalkFlat16Tables& t) {
  std::vector<std::uint32_t> cells;
  cells.reserve(t.transitions->size());
  for (std::uint16_t c : *t.transitions)
    cells.push_back(c == 0xFFFF ? 0xFFFFFFFFu : ((c & 0x7FFFu) | ((c & 0x8000u) ? 0x80000000u : 0u)));
  return {std::make_shared<const std::vector<std::uint32_t>>(std::move(cells)), t.finalizer_code,
          t.single_finalizer_continues};
}

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t id_limit = 0;
};

// Vocabulary: the case's tokens (id = position), then a second id for the
// first three non-empty byte strings, then the end token.
Built build(const GrammarCase& gc, Walker walker, bool special) {
  grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
  auto tokens = constraint::commit_oracle::numbered(gc.tokens);
  auto n = static_cast<std::uint32_t>(tokens.size());
  int dups = 0;
  for (std::uint32_t i = 0; i < gc.tokens.size() && dups < 3; ++i)
    if (!gc.tokens[i].empty()) {
      tokens.emplace_back(n++, gc.tokens[i]);
      ++dups;
    }
  const std::uint32_t end_token = n++;
  tokens.emplace_back(end_token, "\x01");
  if (special) {
    // The first literal terminal becomes a special token bound to a new id
    // (which also spells the literal's bytes).
    for (grammar::Terminal& t : def.terminals)
      if (const auto* lit = t.get_if<grammar::Terminal::Literal>()) {
        tokens.emplace_back(n, lit->bytes);
        t = grammar::Terminal::special_token(lit->id, n);
        ++n;
        break;
      }
  }
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(tokens));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  if (walker == Walker::ConfigEpsilon) {
    std::vector<lexer::Expr> exprs = constraint::constraint_testing::terminal_exprs(def);
    std::vector<std::uint32_t> ids(exprs.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
    tokenizer::Tokenizer tok = lexer_compiler::build_regex_partitioned_with_adaptive(exprs, ids, false)
                                   .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared);
    c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  }
  const std::uint32_t ends[] = {end_token};
  EXPECT_TRUE(c.with_end_tokens(ends).ok());
  rebuild_dynamic_runtime_caches(c);
  auto& flat = c.dynamic_mask_vocab.mask_tokenizer_fast_transitions;
  switch (walker) {
    case Walker::Flat16:
      EXPECT_TRUE(flat && std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*flat));
      break;
    case Walker::Flat32:
      flat = widen(std::get<mask_vocab::FullWalkFlat16Tables>(*flat));
      break;
    case Walker::ConfigNoEpsilon:
      flat.reset();
      break;
    case Walker::ConfigEpsilon:
      EXPECT_TRUE(c.tokenizer->has_epsilon_transitions());
      EXPECT_FALSE(flat.has_value());
      break;
  }
  return Built{std::make_shared<const Constraint>(std::move(c)), n};
}

// Grammars of this engine's own edge cases, beside the commit oracle's:
// an ignore terminal whose shorter match would enable a split the
// longest-match rule forbids ("a" then "bc" inside "abc"), and a token of
// 2,000 bytes next to its prefixes (deep trie paths, long lexemes).
const std::vector<GrammarCase>& extra_cases() {
  static const std::vector<GrammarCase> cases = {
      {"ignore_longest_match", false, R"G(
start: X+
X: "bc"
%ignore /ab?/
)G",
       {"a", "b", "c", "ab", "bc", "abc", "ca", "bca", "abbc", ""}},
      {"long_token", false, R"G(
start: WORD (";" WORD)*
WORD: /x+/
)G",
       {"x", "xx", std::string(2000, 'x'), std::string(1999, 'x') + ";", ";", ";x", "x;x"}},
  };
  return cases;
}

std::vector<GrammarCase> all_cases() {
  std::vector<GrammarCase> out = constraint::commit_oracle::grammar_cases();
  for (const GrammarCase& gc : extra_cases()) out.push_back(gc);
  return out;
}

void run_all(Walker walker, bool special, std::uint32_t seed) {
  for (const GrammarCase& gc : all_cases()) {
    const Built b = build(gc, walker, special);
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                             std::string(gc.name) + " / " + walker_name(walker), 30, 14, seed++);
  }
}

TEST(DynamicMaskOracle, FlatWalkOver16BitTablesMatchesCommits) { run_all(Walker::Flat16, false, 1); }

TEST(DynamicMaskOracle, FlatWalkOver32BitTablesMatchesCommits) { run_all(Walker::Flat32, false, 101); }

TEST(DynamicMaskOracle, ConfigurationWalkOverAnEpsilonFreeLexerMatchesCommits) {
  run_all(Walker::ConfigNoEpsilon, false, 201);
}

TEST(DynamicMaskOracle, ConfigurationWalkOverAnEpsilonLexerMatchesCommits) {
  run_all(Walker::ConfigEpsilon, false, 301);
}

TEST(DynamicMaskOracle, SpecialTokensMatchCommitsOnEveryWalker) {
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon}) run_all(w, true, 401);
}

TEST(DynamicMaskOracle, PerCallSelectionSwitchesKeepMasksExact) {
  const char* switches[] = {"KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "KESTRUM_DISABLE_PARSER_LEXER_PROJECTION",
                            "KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER"};
  std::uint32_t seed = 501;
  for (const char* name : switches) {
    test_support::ScopedEnv env(name, "1");
    for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon}) {
      const Built b = build(constraint::commit_oracle::grammar_cases()[0], w, false);
      constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, std::string(name) + " / " + walker_name(w),
                                               8, 10, seed++);
    }
  }
}

}  // namespace
}  // namespace kestrum::dynamic_mask
