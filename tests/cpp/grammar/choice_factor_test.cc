// Choice factoring: the rewrites with their exact helper rules, the no-op
// path, determinism, and random grammars whose every rule keeps its
// language (brute force, all strings up to a length).
#include "grammar/choice_factor.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "support/named_language.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using namespace grammar_test;  // NOLINT: builders and the reference
using ::kestrum::test_support::ScopedEnv;

std::string render(const NamedGrammar& g) {
  std::vector<std::string> out;
  for (const NamedRule& r : g.rules) out.push_back(absl::StrCat(r.name, " = ", r.expr.debug_string()));
  return absl::StrJoin(out, "\n");
}

GE kv(GE key, std::string value) { return seq({std::move(key), lit(":"), ref(std::move(value))}); }

TEST(ChoiceFactoring, RewritesTable) {
  struct Case {
    std::string name;
    std::vector<NamedRule> rules;
    std::string expect;
  };
  // V and W are recursive (they reach themselves).
  auto rec = [](std::string n) { return nt(n, alt({lit("v"), seq({lit("["), ref(n), lit("]")})})); };
  std::vector<Case> cases;
  cases.push_back({"repeated names merge at the first position",
                   {nt("s", lit("x")), nt("t", lit("q")), nt("s", alt({lit("p"), lit("q")})),
                    nt("s", lit("z"))},
                   "s = Choice([Literal(\"x\"), Choice([Literal(\"p\"), Literal(\"q\")]), "
                   "Literal(\"z\")])\nt = Literal(\"q\")"});
  cases.push_back({"a stored choice grows",
                   {nt("s", alt({lit("p"), lit("q")})), nt("s", lit("y"))},
                   "s = Choice([Literal(\"p\"), Literal(\"q\"), Literal(\"y\")])"});
  cases.push_back({"safe alternatives move into one helper",
                   {nt("_s", alt({lit("a"), lit("b"), lit("c")}))},
                   "___s_safe = Choice([Literal(\"a\"), Literal(\"b\"), Literal(\"c\")])\n"
                   "_s = Ref(\"___s_safe\")"});
  cases.push_back({"one safe alternative stays inline and first",
                   {nt("_s", alt({kv(lit("a"), "V"), lit("b")})), rec("V")},
                   "_s = Choice([Literal(\"b\"), Sequence([Literal(\"a\"), Literal(\":\"), Ref(\"V\")])])\n"
                   "V = Choice([Literal(\"v\"), Sequence([Literal(\"[\"), Ref(\"V\"), Literal(\"]\")])])"});
  cases.push_back({"keys group by value rule",
                   {nt("_o", alt({kv(lit("a"), "V"), kv(lit("b"), "V"), kv(lit("c"), "W")})), rec("V"),
                    rec("W")},
                   "___o_keys = Choice([Literal(\"a\"), Literal(\"b\")])\n"
                   "_o = Choice([Sequence([Ref(\"___o_keys\"), Literal(\":\"), Ref(\"V\")]), "
                   "Sequence([Literal(\"c\"), Literal(\":\"), Ref(\"W\")])])\n"
                   "V = Choice([Literal(\"v\"), Sequence([Literal(\"[\"), Ref(\"V\"), Literal(\"]\")])])\n"
                   "W = Choice([Literal(\"v\"), Sequence([Literal(\"[\"), Ref(\"W\"), Literal(\"]\")])])"});
  cases.push_back({"a compound single key gets a helper",
                   {nt("_o", alt({kv(GE::group(alt({lit("a"), lit("b")})), "V"), ref("V")})), rec("V")},
                   "___o_key = Group(Choice([Literal(\"a\"), Literal(\"b\")]))\n"
                   "_o = Choice([Sequence([Ref(\"___o_key\"), Literal(\":\"), Ref(\"V\")]), Ref(\"V\")])\n"
                   "V = Choice([Literal(\"v\"), Sequence([Literal(\"[\"), Ref(\"V\"), Literal(\"]\")])])"});
  cases.push_back({"taken helper names get suffixes",
                   {nt("_s", alt({lit("a"), lit("b")})), nt("___s_safe", lit("z")),
                    nt("___s_safe_1", lit("y"))},
                   "___s_safe_2 = Choice([Literal(\"a\"), Literal(\"b\")])\n"
                   "_s = Ref(\"___s_safe_2\")\n___s_safe = Literal(\"z\")\n___s_safe_1 = Literal(\"y\")"});
  cases.push_back({"equal lists share one helper across rules",
                   {nt("_s", alt({lit("a"), lit("b")})), nt("_t", seq({lit("x"), alt({lit("a"), lit("b")})}))},
                   "___s_safe = Choice([Literal(\"a\"), Literal(\"b\")])\n_s = Ref(\"___s_safe\")\n"
                   "_t = Sequence([Literal(\"x\"), Ref(\"___s_safe\")])"});
  cases.push_back({"groups, intersections and regex features are left alone",
                   {nt("_g", GE::group(alt({lit("a"), lit("b")}))),
                    nt("_c", alt({lit("a"), GE::char_class("a-z", false, false)})),
                    term("_t", alt({lit("a"), lit("b")}))},
                   "_g = Group(Choice([Literal(\"a\"), Literal(\"b\")]))\n"
                   "_c = Choice([Literal(\"a\"), CharClass(\"a-z\")])\n"
                   "_t = Choice([Literal(\"a\"), Literal(\"b\")])"});
  for (Case& c : cases) {
    NamedGrammar g = make_grammar(std::move(c.rules), "x");
    const NamedGrammar out = factor_named_grammar(g);
    EXPECT_EQ(render(out), c.expect) << c.name << "\n" << render(out);
    EXPECT_EQ(out.start, "x");
  }
}

TEST(ChoiceFactoring, NoopPathReturnsTheInputAndPrintsTheFastLine) {
  ScopedEnv on("KESTRUM_PROFILE_NAMED_FACTORING", "");
  NamedGrammar g = make_grammar({nt("a", alt({lit("x"), lit("y")})), nt("b", ref("a"))}, "a");
  g.ignore = "WS";
  EXPECT_TRUE(factoring_is_provably_noop(g.rules));
  EXPECT_TRUE(factoring_is_provably_noop({}));
  ::testing::internal::CaptureStderr();
  const NamedGrammar out = factor_named_grammar(g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(render(out), render(g));
  EXPECT_EQ(out.ignore, g.ignore);
  EXPECT_EQ(err.rfind("[kestrum/profile][named_factoring] input_rules=2 output_rules=2 fast_path=true elapsed_ms=", 0), 0u) << err;
}

TEST(ChoiceFactoring, SameInputSameOutputAndLanguagesKept) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    NamedGrammar g = RandomGrammar(seed, 3 + seed % 4, "_R").build();
    const NamedGrammar a = factor_named_grammar(g);
    const NamedGrammar b = factor_named_grammar(g);
    ASSERT_EQ(render(a), render(b));
    const NamedLanguage before(g, 4), after(a, 4);
    for (const auto& [name, lang] : before.langs()) {
      auto it = after.langs().find(name);
      ASSERT_NE(it, after.langs().end()) << name;
      EXPECT_EQ(it->second, lang) << name << "\n" << render(g) << "\n--\n" << render(a);
    }
  }
}

}  // namespace
}  // namespace kestrum::grammar
