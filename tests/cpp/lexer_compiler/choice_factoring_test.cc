#include "lexer_compiler/choice_factoring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/expr_test_matcher.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::Expr;
using lexer::testing::full_match;
using lexer::testing::minus;

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr ch(std::vector<Expr> arms) { return Expr::choice(std::move(arms)); }
Expr sq(std::vector<Expr> parts) { return Expr::seq(std::move(parts)); }

TEST(ChoiceFactoring, WorkedCases) {
  const Expr x = Expr::repeat(lit("x"), 1, std::nullopt);
  const Expr y = Expr::repeat(lit("y"), 0, 2);
  struct Case {
    const char* name;
    Expr in;
    Expr want;
  };
  const Case cases[] = {
      {"no common first byte", ch({lit("abc"), lit("abd"), lit("x")}),
       ch({lit("abc"), lit("abd"), lit("x")})},
      {"one byte per level", ch({lit("abc"), lit("abd")}),
       sq({lit("a"), sq({lit("b"), ch({lit("c"), lit("d")})})})},
      {"prefix literal", ch({lit("a"), lit("ab")}), sq({lit("a"), ch({Expr::epsilon(), lit("b")})})},
      {"empty choice", ch({}), ch({})},
      {"one arm", ch({lit("q")}), lit("q")},
      {"shared right-hand side",
       ch({minus(lit("A"), x), minus(lit("B"), x), lit("C")}),
       ch({minus(ch({lit("A"), lit("B")}), x), lit("C")})},
      {"different right-hand sides", ch({minus(lit("A"), x), minus(lit("B"), y)}),
       ch({minus(lit("A"), x), minus(lit("B"), y)})},
      {"prefix subset", ch({sq({x, lit("a")}), sq({x, lit("b")}), y}),
       ch({sq({x, ch({lit("a"), lit("b")})}), y})},
      {"common first part", ch({sq({x, lit("a")}), sq({x, lit("b")})}),
       sq({x, ch({lit("a"), lit("b")})})},
      {"common last part", ch({sq({lit("a"), x}), sq({y, x})}), sq({ch({lit("a"), y}), x})},
      {"seq splices and drops epsilon", sq({lit("a"), sq({lit("b"), Expr::epsilon()}), Expr::epsilon()}),
       sq({lit("a"), lit("b")})},
  };
  for (const Case& c : cases) EXPECT_EQ(factor_regex_expr(c.in), c.want) << c.name;
}

TEST(ChoiceFactoring, LargeLiteralChoicesAreLeftAlone) {
  std::vector<Expr> arms;
  for (int i = 0; i < 64; ++i) arms.push_back(lit("k" + std::to_string(i)));
  const Expr literals = ch(arms);
  EXPECT_EQ(factor_regex_expr(literals), literals);
  // With one arm that is not a literal the arms are visited and factored.
  arms.push_back(ch({lit("ab"), lit("ac")}));
  const Expr out = factor_regex_expr(ch(arms));
  const auto* choice = out.get_if<Expr::Choice>();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->items.back(), sq({lit("a"), ch({lit("b"), lit("c")})}));
}

TEST(ChoiceFactoring, SharedNodesDissolveOrComeFromTheCache) {
  const Expr inner = ch({lit("ab"), lit("ac")});
  const Expr shared = Expr::shared(inner);
  EXPECT_EQ(factor_regex_expr(shared), sq({lit("a"), ch({lit("b"), lit("c")})}));

  auto factored = std::make_shared<const Expr>(lit("cached"));
  SharedFactorCache cache;
  cache.emplace(shared.get_if<Expr::Shared>()->inner.get(), factored);
  const Expr out = factor_regex_expr_with_shared_cache(sq({lit("x"), shared}), cache);
  const auto* seq = out.get_if<Expr::Seq>();
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(seq->items.size(), 2u);
  const auto* kept = seq->items[1].get_if<Expr::Shared>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->inner.get(), factored.get());
}

TEST(ChoiceFactoring, DeepTreesDoNotOverflow) {
  Expr e = lit("a");
  for (int i = 0; i < 200000; ++i) e = Expr::repeat(std::move(e), 0, 1);
  Expr f = factor_regex_expr(e);
  EXPECT_TRUE(f.is_nullable());

  // Two long literals with a long common prefix nest one level per byte.
  const std::string a(50000, 'q');
  const Expr pair = ch({lit(a + "1"), lit(a + "2")});
  Expr g = factor_regex_expr(pair);
  EXPECT_TRUE(full_match(g, a + "1"));
  EXPECT_TRUE(full_match(g, a + "2"));
  EXPECT_FALSE(full_match(g, a));
}

// Random small expressions over {a, b, c}: factoring keeps the language.
Expr random_expr(std::mt19937& rng, int depth, std::vector<std::shared_ptr<const Expr>>& shared) {
  const int pick = depth <= 0 ? rng() % 3 : rng() % 10;
  switch (pick) {
    case 0: {
      std::string s;
      for (int n = rng() % 3; n > 0; --n) s.push_back(static_cast<char>('a' + rng() % 3));
      return lit(s);
    }
    case 1: {
      U8Set set;
      for (char c : {'a', 'b', 'c'})
        if (rng() % 2) set.insert(static_cast<uint8_t>(c));
      return Expr::u8class(set);
    }
    case 2:
      return Expr::epsilon();
    case 3:
    case 4: {
      std::vector<Expr> arms;
      for (int n = 1 + rng() % 4; n > 0; --n) arms.push_back(random_expr(rng, depth - 1, shared));
      return ch(std::move(arms));
    }
    case 5:
    case 6: {
      std::vector<Expr> parts;
      for (int n = 1 + rng() % 3; n > 0; --n) parts.push_back(random_expr(rng, depth - 1, shared));
      return sq(std::move(parts));
    }
    case 7:
      return Expr::repeat(random_expr(rng, depth - 1, shared), rng() % 2, 1 + rng() % 2);
    case 8:
      return rng() % 2 ? minus(random_expr(rng, depth - 1, shared), random_expr(rng, depth - 1, shared))
                       : Expr::intersect(random_expr(rng, depth - 1, shared),
                                         random_expr(rng, depth - 1, shared));
    default:
      if (shared.empty() || rng() % 3 == 0)
        shared.push_back(std::make_shared<const Expr>(random_expr(rng, depth - 1, shared)));
      return Expr::shared(shared[rng() % shared.size()]);
  }
}

std::vector<std::string> all_strings(size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < max_len)
      for (char c : {'a', 'b', 'c'}) out.push_back(out[i] + c);
  return out;
}

TEST(ChoiceFactoring, KeepsTheLanguageOfRandomExpressions) {
  std::mt19937 rng(7);
  const std::vector<std::string> strings = all_strings(4);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::shared_ptr<const Expr>> shared;
    const Expr e = random_expr(rng, 4, shared);
    const Expr f = factor_regex_expr(e);
    SharedFactorCache cache;
    for (const auto& s : shared) cache.emplace(s.get(), std::make_shared<const Expr>(factor_regex_expr(*s)));
    const Expr g = factor_regex_expr_with_shared_cache(e, cache);
    for (const std::string& s : strings) {
      const bool want = full_match(e, s);
      ASSERT_EQ(full_match(f, s), want) << e.debug_string() << " on '" << s << "'";
      ASSERT_EQ(full_match(g, s), want) << e.debug_string() << " on '" << s << "'";
    }
  }
}

}  // namespace
}  // namespace kestrum::lexer_compiler
