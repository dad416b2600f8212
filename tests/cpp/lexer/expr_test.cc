#include "lexer/expr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/hash/hash.h"
#include "lexer/lexer_dfa.h"
#include "support/expr_test_matcher.h"

namespace kestrum::lexer {
namespace {

using testing::full_match;

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }
template <class... E>
std::vector<Expr> list(E&&... e) {
  std::vector<Expr> v;
  (v.push_back(std::forward<E>(e)), ...);
  return v;
}
template <class... E>
Expr seq(E&&... e) {
  return Expr::seq(list(std::forward<E>(e)...));
}
template <class... E>
Expr alt(E&&... e) {
  return Expr::choice(list(std::forward<E>(e)...));
}
// Opaque expressions: neither classes nor one-byte strings.
Expr A() { return lit("AA"); }
Expr B() { return lit("BB"); }
Expr C() { return lit("CC"); }
Expr X() { return Expr::repeat(lit("x"), 0, {}); }

// The DFA of "ab" with one group.
std::shared_ptr<const DFA> dfa_ab() {
  DFA d(3);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  BitSet fin(1);
  fin.set(0);
  d.overwrite_state_metadata(2, fin, BitSet(1));
  return std::make_shared<const DFA>(std::move(d));
}

void expect_expr(const Expr& got, const Expr& want, const char* what) {
  EXPECT_EQ(got, want) << what << "\n  got:  " << got.debug_string()
                       << "\n  want: " << want.debug_string();
}

TEST(Expr, MakeSeqNormalForm) {
  expect_expr(Expr::make_seq({}), Expr::epsilon(), "empty");
  expect_expr(Expr::make_seq(list(Expr::epsilon())), Expr::epsilon(), "[eps]");
  expect_expr(Expr::make_seq(list(Expr::epsilon(), Expr::epsilon())), Expr::epsilon(), "[eps,eps]");
  expect_expr(Expr::make_seq(list(Expr::seq({}))), Expr::epsilon(), "[Seq[]]");
  expect_expr(Expr::make_seq(list(lit("ab"), cls("c"), lit("d"))), lit("abcd"), "merge");
  expect_expr(Expr::make_seq(list(cls("a"))), lit("a"), "one-member class");
  expect_expr(Expr::make_seq(list(cls("ab"))), cls("ab"), "class");
  expect_expr(Expr::make_seq(list(seq(A(), Expr::epsilon()), B())),
              seq(A(), Expr::epsilon(), B()), "nested items not re-examined");
  expect_expr(Expr::make_seq(list(lit(""), X())), seq(lit(""), X()), "empty string stays");
  expect_expr(Expr::make_seq(list(lit("a"), lit(""))), lit("a"), "empty string merges");
  expect_expr(Expr::make_seq(list(X(), cls("q"), X())), seq(X(), lit("q"), X()), "class->seq");
}

TEST(Expr, MakeChoiceNormalForm) {
  expect_expr(Expr::make_choice({}), Expr::choice({}), "empty");
  expect_expr(Expr::make_choice(list(A())), A(), "single");
  expect_expr(Expr::make_choice(list(alt(A(), B()))), alt(B(), A()), "flatten reverses");
  expect_expr(Expr::make_choice(list(A(), B(), C())), alt(C(), B(), A()), "reverse");
  expect_expr(Expr::make_choice(list(A(), alt(B(), C()), X())), alt(X(), C(), B(), A()), "deep");
  expect_expr(Expr::make_choice(list(lit("a"), lit("b"))), cls("ab"), "bytes merge");
  expect_expr(Expr::make_choice(list(lit("a"), X(), cls("b"))), alt(X(), cls("ab")),
              "class last");
  expect_expr(Expr::make_choice(list(lit("ab"), lit("c"))), alt(lit("ab"), cls("c")),
              "long strings stay");
  expect_expr(Expr::make_choice(list(cls(""), cls(""))), Expr::choice({}), "empty classes");
  expect_expr(Expr::make_choice(list(Expr::epsilon(), Expr::epsilon())),
              alt(Expr::epsilon(), Expr::epsilon()), "no dedup");
}

TEST(Expr, OptimizeAndNullable) {
  expect_expr(Expr::optimize(Expr::repeat(X(), 0, 0)), Expr::epsilon(), "{0,0}");
  expect_expr(Expr::optimize(Expr::repeat(seq(lit("a"), lit("b")), 1, 1)), lit("ab"), "{1,1}");
  expect_expr(Expr::optimize(Expr::repeat(X(), 0, {})), Expr::repeat(Expr::optimize(X()), 0, {}),
              "{0,}");
  expect_expr(Expr::optimize(Expr::intersect(seq(lit("a")), alt(lit("b")))),
              Expr::intersect(lit("a"), lit("b")), "children of intersect");
  expect_expr(Expr::optimize(seq(seq(lit("a"), lit("b")), Expr::repeat(lit("c"), 1, 1))),
              lit("abc"), "nested");

  struct Case {
    Expr e;
    bool nullable;
  };
  std::vector<Case> cases;
  cases.push_back({Expr::choice({}), false});
  cases.push_back({Expr::seq({}), true});
  cases.push_back({Expr::exclude(Expr::epsilon(), Expr::epsilon()), false});
  cases.push_back({Expr::exclude(Expr::epsilon(), lit("a")), true});
  cases.push_back({Expr::repeat(cls("a"), 0, 0), true});
  cases.push_back({Expr::repeat(Expr::epsilon(), 3, 1), true});  // max not consulted
  cases.push_back({cls(""), false});
  cases.push_back({Expr::u8class(U8Set::full()), false});
  cases.push_back({lit(""), true});
  cases.push_back({Expr::intersect(Expr::epsilon(), X()), true});
  cases.push_back({Expr::shared(Expr::epsilon()), true});
  cases.push_back({Expr::dfa(dfa_ab()), false});
  for (auto& c : cases) EXPECT_EQ(c.e.is_nullable(), c.nullable) << c.e.debug_string();

  // A start state that accepts makes an embedded DFA nullable; epsilon
  // edges of state 0 are not followed.
  DFA d(2);
  d.ensure_group_capacity(1);
  d.add_epsilon_transition(0, 1);
  BitSet fin(1);
  fin.set(0);
  d.overwrite_state_metadata(1, fin, BitSet(1));
  EXPECT_FALSE(Expr::dfa(std::make_shared<const DFA>(d)).is_nullable());
  d.overwrite_state_metadata(0, fin, BitSet(1));
  EXPECT_TRUE(Expr::dfa(std::make_shared<const DFA>(d)).is_nullable());
}

TEST(Expr, SharedPayloadsOnCopyAndOptimize) {
  auto inner = std::make_shared<const Expr>(seq(lit("a"), lit("b")));
  Expr e = seq(Expr::shared(inner), Expr::shared(inner), Expr::dfa(dfa_ab()));
  {
    Expr copy = e;
    EXPECT_EQ(inner.use_count(), 5);  // ours, two in e, two in the copy
    EXPECT_EQ(copy.get_if<Expr::Seq>()->items[2].get_if<Expr::Dfa>()->dfa,
              e.get_if<Expr::Seq>()->items[2].get_if<Expr::Dfa>()->dfa);
  }
  Expr opt = Expr::optimize(e);
  const auto& items = opt.get_if<Expr::Seq>()->items;
  const auto& s0 = items[0].get_if<Expr::Shared>()->inner;
  const auto& s1 = items[1].get_if<Expr::Shared>()->inner;
  EXPECT_NE(s0, s1);
  EXPECT_NE(s0, inner);
  EXPECT_EQ(*s0, lit("ab"));
  EXPECT_EQ(*s1, lit("ab"));
  EXPECT_EQ(*inner, seq(lit("a"), lit("b")));  // the old shared node is untouched
}

TEST(Expr, EqualityAndHashing) {
  absl::Hash<Expr> ah;
  ExprHash fh;
  // Distinct but equal automata.
  Expr d1 = Expr::dfa(dfa_ab()), d2 = Expr::dfa(dfa_ab());
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(ah(d1), ah(d2));
  EXPECT_EQ(fh(d1), fh(d2));
  EXPECT_NE(alt(A(), B()), alt(B(), A()));
  EXPECT_NE(Expr::repeat(X(), 0, {}), Expr::repeat(X(), 0, 0));
  EXPECT_NE(lit("a"), cls("a"));
  EXPECT_EQ(Expr::shared(lit("a")), Expr::shared(lit("a")));
  EXPECT_NE(Expr::shared(lit("a")), lit("a"));
  // A shared node hashes like its content would inside it.
  EXPECT_EQ(ah(Expr::shared(lit("a"))), ah(Expr::shared(lit("a"))));
  EXPECT_NE(ah(Expr::repeat(X(), 0, {})), ah(Expr::repeat(X(), 0, 0)));
  EXPECT_NE(ah(seq(lit("ab"))), ah(seq(lit("a"), lit("b"))));

  std::unordered_set<Expr, ExprHash> set;
  set.insert(seq(lit("a"), cls("bc")));
  set.insert(seq(lit("a"), cls("bc")));
  set.insert(alt(lit("a"), cls("bc")));
  EXPECT_EQ(set.size(), 2u);
}

TEST(Expr, DebugText) {
  Expr e = seq(lit("ab"), Expr::repeat(cls("a"), 0, {}), Expr::repeat(Expr::epsilon(), 1, 2),
               Expr::intersect(A(), Expr::exclude(B(), C())), Expr::shared(alt()),
               Expr::dfa(dfa_ab()));
  EXPECT_EQ(e.debug_string(),
            "Seq([U8Seq([97, 98]), Repeat { expr: U8Class(U8Set([97])), min: 0, max: None }, "
            "Repeat { expr: Epsilon, min: 1, max: Some(2) }, Intersect { expr: U8Seq([65, 65]), "
            "intersect: Exclude { expr: U8Seq([66, 66]), exclude: U8Seq([67, 67]) } }, "
            "Shared(Choice([])), Dfa(DFA { .. })])");
}

// Random trees: optimisation keeps the language and the empty-string test
// agrees with the reference matcher.
Expr random_expr(std::mt19937& rng, int depth) {
  auto pick = [&](uint32_t n) { return rng() % n; };
  if (depth == 0 || pick(3) == 0) {
    switch (pick(6)) {
      case 0:
        return lit(std::string(pick(3), "ab"[pick(2)]));
      case 1: {
        std::string b;
        for (int i = pick(3); i > 0; --i) b += "abc"[pick(3)];
        return cls(b);
      }
      case 2:
        return Expr::epsilon();
      case 3:
        return Expr::dfa(dfa_ab());
      default:
        return lit(std::string(1, "abc"[pick(3)]));
    }
  }
  switch (pick(7)) {
    case 0:
      return Expr::intersect(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 1:
      return Expr::exclude(random_expr(rng, depth - 1), random_expr(rng, depth - 1));
    case 2: {
      uint64_t min = pick(3);
      std::optional<uint64_t> max;
      if (pick(2)) max = min + pick(3) - (pick(4) == 0 ? 1 : 0);
      return Expr::repeat(random_expr(rng, depth - 1), min, max);
    }
    case 3:
      return Expr::shared(random_expr(rng, depth - 1));
    case 4: {
      std::vector<Expr> v;
      for (int i = pick(4); i > 0; --i) v.push_back(random_expr(rng, depth - 1));
      return Expr::choice(std::move(v));
    }
    default: {
      std::vector<Expr> v;
      for (int i = pick(4); i > 0; --i) v.push_back(random_expr(rng, depth - 1));
      return Expr::seq(std::move(v));
    }
  }
}

TEST(Expr, OptimizeKeepsLanguageOnRandomTrees) {
  std::vector<std::string> strings{""};
  for (size_t len = 1, begin = 0; len <= 4; ++len) {
    size_t end = strings.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : std::string("abc")) strings.push_back(strings[i] + c);
    begin = end;
  }
  std::mt19937 rng(2024);
  for (int i = 0; i < 400; ++i) {
    Expr e = random_expr(rng, 4);
    Expr copy = e;
    ASSERT_EQ(copy, e);
    ASSERT_EQ(absl::Hash<Expr>{}(copy), absl::Hash<Expr>{}(e));
    Expr opt = Expr::optimize(std::move(copy));
    ASSERT_EQ(e.is_nullable(), full_match(e, "")) << e.debug_string();
    ASSERT_EQ(opt.is_nullable(), e.is_nullable()) << e.debug_string();
    for (const auto& s : strings) {
      ASSERT_EQ(full_match(opt, s), full_match(e, s))
          << "on '" << s << "'\n" << e.debug_string() << "\n" << opt.debug_string();
    }
  }
}

TEST(Expr, DeepTreesUseNoNativeRecursion) {
  constexpr int kDepth = 200000;
  Expr e = lit("a");
  for (int i = 0; i < kDepth; ++i) {
    switch (i % 5) {
      case 0:
        e = Expr::repeat(std::move(e), 0, {});
        break;
      case 1:
        e = seq(std::move(e), lit("b"));
        break;
      case 2:
        e = Expr::exclude(std::move(e), lit("c"));
        break;
      case 3:
        e = Expr::shared(std::move(e));  // sole owner: torn down iteratively
        break;
      default:
        e = alt(lit("d"), std::move(e));
        break;
    }
  }
  Expr copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(absl::Hash<Expr>{}(copy), absl::Hash<Expr>{}(e));
  EXPECT_FALSE(e.is_nullable());  // the last five steps end in alt(d, shared(exclude(seq(.., b), c)))
  EXPECT_GT(e.debug_string().size(), static_cast<size_t>(kDepth));
  Expr opt = Expr::optimize(std::move(copy));
  EXPECT_NE(opt.kind(), Expr::Kind::Epsilon);
  // Move-assignment from a descendant keeps the descendant.
  e = std::move(e.get_if<Expr::Choice>()->items[1]);
  ASSERT_EQ(e.kind(), Expr::Kind::Shared);
  EXPECT_EQ(e.get_if<Expr::Shared>()->inner->kind(), Expr::Kind::Exclude);
}

}  // namespace
}  // namespace kestrum::lexer
