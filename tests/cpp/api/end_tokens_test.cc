#include "api/end_tokens.h"

#include <gtest/gtest.h>

#include "grammar_front/lark.h"

namespace kestrum::api {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::NamedRule;

NamedGrammar tiny() {
  NamedGrammar g;
  g.rules.push_back(NamedRule{"start", GrammarExpr::literal("a"), false, false});
  g.start = "start";
  return g;
}

GrammarExpr body_of_new_start(const NamedGrammar& g) {
  for (const NamedRule& r : g.rules)
    if (r.name == g.start) return r.expr;
  return GrammarExpr();
}

TEST(AppendEndTokenChoice, Cases) {
  NamedGrammar none = tiny();
  append_end_token_choice(none, {});
  EXPECT_EQ(none.start, "start");
  EXPECT_EQ(none.rules.size(), 1u);

  NamedGrammar one = tiny();
  const uint32_t single[] = {9};
  append_end_token_choice(one, single);
  EXPECT_EQ(one.start, kEndTokenStartRule);
  EXPECT_EQ(body_of_new_start(one),
            GrammarExpr::sequence({GrammarExpr::ref("start"), GrammarExpr::special_token(9)}));
  EXPECT_FALSE(one.rules.back().is_terminal);

  NamedGrammar many = tiny();
  const uint32_t repeated[] = {7, 3, 7};
  append_end_token_choice(many, repeated);
  EXPECT_EQ(body_of_new_start(many),
            GrammarExpr::sequence({GrammarExpr::ref("start"),
                                   GrammarExpr::choice({GrammarExpr::special_token(3),
                                                        GrammarExpr::special_token(7)})}));
}

TEST(AppendEndTokenChoice, AvoidsTakenNamesAndStacks) {
  NamedGrammar g = tiny();
  g.rules.push_back(NamedRule{std::string(kEndTokenStartRule), GrammarExpr::literal("x"), true, false});
  g.rules.push_back(NamedRule{std::string(kEndTokenStartRule) + "_2", GrammarExpr::literal("y"), false, false});
  const uint32_t end[] = {1};
  append_end_token_choice(g, end);
  EXPECT_EQ(g.start, std::string(kEndTokenStartRule) + "_3");
  append_end_token_choice(g, end);
  EXPECT_EQ(g.start, std::string(kEndTokenStartRule) + "_4");
  EXPECT_EQ(body_of_new_start(g),
            GrammarExpr::sequence({GrammarExpr::ref(std::string(kEndTokenStartRule) + "_3"),
                                   GrammarExpr::special_token(1)}));
}

Vocab vocab_of(std::vector<uint32_t> ids, std::vector<uint32_t> exact_only = {}) {
  std::vector<Vocab::Pair> pairs;
  for (uint32_t id : ids) pairs.push_back({id, {'t'}});
  return Vocab::new_with_exact_token_ids(std::move(pairs), exact_only);
}

TEST(ExternalPlaceholderTokenId, Cases) {
  struct Case {
    const char* name;
    Vocab vocab;
    std::vector<uint32_t> avoid;
    std::optional<uint32_t> first;   // none: exhausted
    std::optional<uint32_t> avoiding;
  };
  std::vector<uint32_t> hundred;
  for (uint32_t i = 0; i < 100; ++i) hundred.push_back(i);
  const Case cases[] = {
      {"empty vocabulary", Vocab(), {}, 0, 0},
      {"empty vocabulary, 0 avoided", Vocab(), {0}, 0, 1},
      {"exact-only id skipped", vocab_of(hundred, {100}), {}, 100, 101},
      {"gap below the top id", vocab_of({0, 1, 2, 5, 0xFFFFFFFFu}), {}, 3, 3},
      {"gap skipped past an avoided id", vocab_of({0, 1, 2, 5, 0xFFFFFFFFu}), {3, 4}, 3, 6},
      {"top id free", vocab_of({4, 0xFFFFFFFEu}), {}, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"top id free but avoided", vocab_of({4, 0xFFFFFFFEu}), {0xFFFFFFFFu}, 0xFFFFFFFFu,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<uint32_t> first = first_external_placeholder_token_id(c.vocab);
    ASSERT_EQ(first.ok(), c.first.has_value()) << c.name;
    if (c.first) {
      EXPECT_EQ(*first, *c.first) << c.name;
    }
    Result<uint32_t> avoiding = external_placeholder_token_id_avoiding(c.vocab, c.avoid);
    ASSERT_EQ(avoiding.ok(), c.avoiding.has_value()) << c.name;
    if (c.avoiding) {
      EXPECT_EQ(*avoiding, *c.avoiding) << c.name;
    } else {
      EXPECT_EQ(avoiding.error().display(),
                "Compilation error: every u32 token ID is occupied; no external-subgrammar "
                "placeholder is available")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrum::api
