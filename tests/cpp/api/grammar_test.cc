#include "api/grammar.h"

#include <gtest/gtest.h>

namespace kestrum::api {
namespace {

const char* kParent =
    "kesg 1; start s; extern token eos; extern token sep; extern grammar lib; nt s = \"a\" eos;";

Vocab small_vocab() { return Vocab::create({{0, {'a'}}, {1, {'b'}}, {7, {'!'}}}); }

TEST(GrammarBind, Errors) {
  const Vocab v = small_vocab();
  const Grammar parent = Grammar::from_kesg(kParent);
  struct Case {
    const char* name;
    Result<Grammar> got;
    const char* want;
  };
  const Case cases[] = {
      {"not KESG", Grammar::from_lark("start: \"a\"").bind("eos", v.token(7).value()),
       "Compilation error: external bindings require a KESG parent grammar"},
      {"token to a grammar name", parent.bind("lib", v.token(7).value()),
       "Compilation error: external \"lib\" has kind grammar, not token"},
      {"grammar to a token name", parent.bind("eos", Grammar::from_kesg("kesg 1; start x; nt x = \"b\";")),
       "Compilation error: external \"eos\" has kind token, not grammar"},
      {"undeclared, escaped", parent.bind("x\"y\n", v.token(7).value()),
       "Compilation error: no external token named \"x\\\"y\\n\" is declared"},
      {"scan failure", Grammar::from_kesg("kesg 1; start").bind("eos", v.token(7).value()), nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    if (c.want) {
      EXPECT_EQ(c.got.error().display(), c.want) << c.name;
    } else {
      EXPECT_EQ(c.got.error().kind(), Error::Kind::GrammarParse) << c.name;
    }
  }
}

TEST(GrammarBind, BindsWithoutChangingTheReceiver) {
  const Vocab v = small_vocab();
  const Grammar parent = Grammar::from_kesg(kParent);
  Result<Grammar> once = parent.bind("eos", v.token(7).value());
  ASSERT_TRUE(once.ok()) << once.error().display();
  EXPECT_TRUE(parent.bindings().empty());
  EXPECT_EQ(once->bindings().size(), 1u);
  EXPECT_EQ(once->source(), parent.source());
  Result<Grammar> twice = once->bind("eos", v.token(0).value());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().display(), "Compilation error: external \"eos\" was bound more than once");
  EXPECT_EQ(once->bindings().size(), 1u);
}

TEST(GrammarUnresolvedTokenNames, Cases) {
  const Vocab v = small_vocab();
  EXPECT_TRUE(Grammar::from_lark("start: \"a\"").unresolved_token_names()->empty());

  Grammar g = Grammar::from_kesg(kParent);
  g = *g.bind("eos", v.token(7).value());
  EXPECT_EQ(*g.unresolved_token_names(), (std::set<std::string>{"sep"}));

  const Grammar child = Grammar::from_kesg("kesg 1; start x; extern token x1; nt x = \"b\" x1;");
  g = *g.bind("lib", child);
  EXPECT_EQ(*g.unresolved_token_names(), (std::set<std::string>{"lib.x1", "sep"}));

  EXPECT_FALSE(Grammar::from_kesg("kesg 1; start").unresolved_token_names().ok());
}

TEST(GrammarResolveDynamicSource, BindsTokensAndRefusesForeignOnes) {
  const Vocab v = small_vocab();
  const char* text = "kesg 1; start s; extern token eos; nt s = \"a\" eos;";
  Result<Grammar> bound = Grammar::from_kesg(text).bind("eos", v.tokens({7, 1}).value());
  ASSERT_TRUE(bound.ok());
  Result<grammar::NamedGrammar> named = bound->resolve_dynamic_source(v, false);
  ASSERT_TRUE(named.ok()) << named.error().display();
  EXPECT_EQ(named->start, "s");

  const Vocab other = Vocab::create({{0, {'z'}}, {7, {'!'}}});
  Result<Grammar> foreign = Grammar::from_kesg(text).bind("eos", other.token(7).value());
  ASSERT_TRUE(foreign.ok());
  Result<grammar::NamedGrammar> refused = foreign->resolve_dynamic_source(v, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "Compilation error: external token \"eos\" was built for an incompatible vocabulary");

  Result<grammar::NamedGrammar> unbound = Grammar::from_kesg(text).resolve_dynamic_source(v, false);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().kind(), Error::Kind::GrammarParse);
}

TEST(GrammarResolveDynamicSource, SourceKinds) {
  const Vocab v = small_vocab();
  Result<grammar::NamedGrammar> lark = Grammar::from_lark("start: \"a\" \"b\"\n").resolve_dynamic_source(v, false);
  ASSERT_TRUE(lark.ok()) << lark.error().display();
  Result<grammar::NamedGrammar> ebnf = Grammar::from_ebnf("s ::= 'a' 'b'").resolve_dynamic_source(v, false);
  ASSERT_TRUE(ebnf.ok()) << ebnf.error().display();
  EXPECT_EQ(ebnf->start, "s");
  for (const Grammar& g : {Grammar::from_lark("start: (\n"), Grammar::from_ebnf("s ::= ('a'")}) {
    Result<grammar::NamedGrammar> bad = g.resolve_dynamic_source(v, false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), Error::Kind::GrammarParse);
  }
  Result<grammar::NamedGrammar> schema =
      Grammar::from_json_schema("{\"type\": \"null\"}").resolve_dynamic_source(v, false);
  ASSERT_TRUE(schema.ok()) << schema.error().display();
  EXPECT_EQ(schema->start, "start");
  Result<grammar::NamedGrammar> bad_schema =
      Grammar::from_json_schema("{\"type\": 3}").resolve_dynamic_source(v, false);
  ASSERT_FALSE(bad_schema.ok());
  EXPECT_EQ(bad_schema.error().kind(), Error::Kind::GrammarParse);
}

TEST(GrammarResolveDynamicSource, InlinesBoundChildGrammars) {
  const Vocab v = small_vocab();
  const char* child_text = "kesg 1; start x; extern token x1; nt x = \"b\" x1;";
  Grammar parent = *Grammar::from_kesg(kParent).bind("eos", v.token(7).value());
  parent = *parent.bind("sep", v.token(0).value());

  // The child's own extern token is still open: the nested resolve fails
  // with the front end's error before the parent is read.
  Result<Grammar> open = parent.bind("lib", Grammar::from_kesg(child_text));
  ASSERT_TRUE(open.ok());
  Result<grammar::NamedGrammar> unbound = open->resolve_dynamic_source(v, false);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().kind(), Error::Kind::GrammarParse);

  // A foreign token inside the child is refused like one in the parent.
  const Vocab other = Vocab::create({{0, {'z'}}, {7, {'!'}}});
  Result<Grammar> foreign_child = Grammar::from_kesg(child_text).bind("x1", other.token(7).value());
  Result<grammar::NamedGrammar> foreign = parent.bind("lib", *foreign_child)->resolve_dynamic_source(v, false);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().display(),
            "Compilation error: external token \"x1\" was built for an incompatible vocabulary");

  Result<Grammar> child = Grammar::from_kesg(child_text).bind("x1", v.token(1).value());
  Result<grammar::NamedGrammar> whole = parent.bind("lib", *child)->resolve_dynamic_source(v, false);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_FALSE(whole->rules.empty());
}

}  // namespace
}  // namespace kestrum::api
