// Non-empty lowering and separated sequences: exact flat rules for the
// characteristic shapes, and the non-empty languages of the cases where the
// lowering has a choice to make.
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "grammar/lower.h"
#include "grammar/lower_nonempty.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using GE = GrammarExpr;

using ::kestrum::test_support::ScopedEnv;

struct DefaultShapes {
  ScopedEnv a{"KESTRUM_REPEAT_TREE_SHAPE", nullptr};
  ScopedEnv b{"KESTRUM_ORDERED_OBJECT_SHAPE", nullptr};
};

NamedRule nt(std::string name, GE e) { return NamedRule{std::move(name), std::move(e), false, false}; }
NamedRule term(std::string name, GE e, bool internal = false) {
  return NamedRule{std::move(name), std::move(e), true, internal};
}
GE sepseq(std::vector<GE::SeparatedItem> items, bool allow_empty = false) {
  return GE::separated_sequence(std::move(items), GE::literal(","), allow_empty);
}
GE::SeparatedItem item(GE e, std::optional<Quantifier> q = std::nullopt) {
  return {std::move(e), q};
}

std::string render(const GrammarDef& d) {
  std::vector<std::string> out;
  for (const Rule& r : d.rules) {
    std::vector<std::string> rhs;
    for (Symbol s : r.rhs) rhs.push_back(absl::StrCat(s.is_terminal() ? "t" : "n", s.id));
    out.push_back(absl::StrCat("n", r.lhs, " -> ", absl::StrJoin(rhs, " ")));
  }
  return absl::StrJoin(out, "; ");
}

GrammarDef lower_ok(std::vector<NamedRule> rules) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = g.rules.front().name;
  Result<GrammarDef> d = lower(g);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().display());
  return d.ok() ? std::move(d).value() : GrammarDef{};
}

// Byte strings up to `max_len` derived by nonterminal `n` (literal
// terminals only).
std::set<std::string> strings_of(const GrammarDef& d, uint32_t n, size_t max_len) {
  std::map<uint32_t, std::set<std::string>> lang;
  for (;;) {
    auto next = lang;
    for (const Rule& r : d.rules) {
      std::set<std::string> acc{""};
      for (Symbol s : r.rhs) {
        std::set<std::string> part;
        if (s.is_terminal()) {
          const auto* l = d.terminals[s.id].get_if<Terminal::Literal>();
          if (l) part.insert(l->bytes);
        } else if (auto it = lang.find(s.id); it != lang.end()) {
          part = it->second;
        }
        std::set<std::string> n2;
        for (const auto& a : acc)
          for (const auto& b : part)
            if (a.size() + b.size() <= max_len) n2.insert(a + b);
        acc = std::move(n2);
      }
      next[r.lhs].insert(acc.begin(), acc.end());
    }
    if (next == lang) return lang[n];
    lang = std::move(next);
  }
}

TEST(LowerSeparated, CharacteristicShapes) {
  DefaultShapes shapes;
  struct Case {
    const char* what;
    GE body;
    const char* rules;
  };
  std::vector<Case> cases;
  cases.push_back({"two required items: one rule",
                   sepseq({item(GE::literal("a")), item(GE::literal("b"))}),
                   "n2 -> t1 t0 t2; n1 -> n2; n0 -> n1"});
  cases.push_back({"an optional second item under Left",
                   sepseq({item(GE::literal("a")), item(GE::literal("b"), Quantifier::optional())}),
                   "n2 -> t1 t0 t2; n2 -> t1; n1 -> n2; n0 -> n1"});
  cases.push_back({"one repeated item: x then any number of separator-x",
                   sepseq({item(GE::literal("x"), Quantifier::zero_or_more())}, true),
                   "n2 -> t1 t0; n3 -> ; n3 -> n3 n2; n4 -> t0 n3; n1 -> n4; n1 -> ; n0 -> n1"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(lower_ok({nt("S", std::move(c.body))})), c.rules);
  }
}

TEST(LowerSeparated, RangeItemBuildsHeadAndTail) {
  DefaultShapes shapes;
  GrammarDef d = lower_ok({nt("S", sepseq({item(GE::literal("x"), Quantifier::range(3, 5))}))});
  EXPECT_EQ(strings_of(d, 0, 12),
            (std::set<std::string>{"x,x,x", "x,x,x,x", "x,x,x,x,x"}));
}

TEST(LowerNonempty, NullableNamedRulesGetOneNonEmptyNonterminal) {
  DefaultShapes shapes;
  GrammarDef d = lower_ok({nt("S", sepseq({item(GE::ref("N")), item(GE::ref("N"))})),
                           nt("N", GE::repeat(GE::literal("x"), Quantifier::optional())),
                           nt("M", GE::literal("m"))});
  EXPECT_EQ(render(d),
            "n4 -> t1; n5 -> n4 t0 n4; n5 -> n4; n3 -> n5; n0 -> n3; n1 -> ; n1 -> t1; n2 -> t2");
  EXPECT_EQ(strings_of(d, 0, 5), (std::set<std::string>{"x", "x,x"}));
  // A non-nullable rule is its own nonterminal.
  GrammarDef d2 = lower_ok({nt("S", sepseq({item(GE::ref("M"))})), nt("M", GE::literal("m"))});
  EXPECT_EQ(render(d2), "n2 -> n1; n0 -> n2; n1 -> t0");
}

TEST(LowerNonempty, RecursiveNullableRulesTerminate) {
  DefaultShapes shapes;
  // L -> eps | "a" L: its non-empty version refers to itself.
  GrammarDef d = lower_ok(
      {nt("S", sepseq({item(GE::ref("L")), item(GE::literal("z"))})),
       nt("L", GE::choice({GE::eps(), GE::sequence({GE::literal("a"), GE::ref("L")})}))});
  EXPECT_EQ(strings_of(d, 0, 4), (std::set<std::string>{"z", "a,z", "aa,z"}));
}

TEST(LowerNonempty, NullableInternalTerminalLosesTheEmptyString) {
  DefaultShapes shapes;
  GrammarDef d = lower_ok({nt("S", sepseq({item(GE::ref("I")), item(GE::literal("z"))})),
                           term("I", GE::pattern("a*"), true)});
  bool found = false;
  for (const auto& [id, name] : d.terminal_names) {
    if (name != "__nonnullable_ref_I") continue;
    found = true;
    const auto* e = d.terminals[id].get_if<Terminal::Expr>();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->expr.is_nullable());
  }
  EXPECT_TRUE(found);
}

TEST(LowerNonempty, RepetitionsOfNullableChildren) {
  DefaultShapes shapes;
  auto a_opt = [] { return GE::repeat(GE::literal("a"), Quantifier::optional()); };
  struct Case {
    Quantifier q;
    std::set<std::string> want;
  };
  // The non-empty strings of (a?){min,max}: one to max a's, as empty
  // copies make up the minimum.
  const Case cases[] = {
      {Quantifier::range(2, 3), {"a", "aa", "aaa"}},
      {Quantifier::range(3, std::nullopt), {"a", "aa", "aaa", "aaaa"}},
      {Quantifier::range(0, 0), {}},
      {Quantifier::one_or_more(), {"a", "aa", "aaa", "aaaa"}},
  };
  for (const Case& c : cases) {
    GrammarDef d = lower_ok({nt("S", sepseq({item(GE::repeat(a_opt(), c.q)),
                                             item(GE::literal("z"))}))});
    std::set<std::string> got;
    for (const std::string& s : strings_of(d, 0, 6)) {
      if (s.size() >= 2 && s.ends_with(",z")) got.insert(s.substr(0, s.size() - 2));
    }
    EXPECT_EQ(got, c.want) << c.q.min;
  }
}

TEST(LowerNonempty, SequenceOfOptionalItemsInNonEmptyPosition) {
  DefaultShapes shapes;
  auto o = [](const char* s) { return GE::repeat(GE::literal(s), Quantifier::optional()); };
  GrammarDef d = lower_ok({nt("S", sepseq({item(GE::sequence({o("a"), o("b")})),
                                           item(GE::literal("z"))}))});
  EXPECT_EQ(strings_of(d, 0, 5), (std::set<std::string>{"z", "a,z", "b,z", "ab,z"}));
}

TEST(LowerNonempty, EmptyItemListsAndNothingButEmptyItems) {
  DefaultShapes shapes;
  GrammarDef d = lower_ok({nt("S", GE::choice({GE::literal("q"), sepseq({}, true)}))});
  EXPECT_EQ(strings_of(d, 0, 3), (std::set<std::string>{"", "q"}));
  GrammarDef d2 = lower_ok({nt("S", GE::choice({GE::literal("q"), sepseq({}, false)}))});
  EXPECT_EQ(strings_of(d2, 0, 3), (std::set<std::string>{"q"}));
  // An item that can only be empty is absent: no stray separators.
  GrammarDef d3 = lower_ok({nt("S", sepseq({item(GE::eps()), item(GE::literal("z")),
                                            item(GE::literal(""), Quantifier::one_or_more())}))});
  EXPECT_EQ(strings_of(d3, 0, 5), (std::set<std::string>{"z"}));
}

}  // namespace
}  // namespace kestrum::grammar
