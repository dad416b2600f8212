// Lark lexer and parser: token streams, raw grammars, and the exact message
// of every syntax error.
#include "grammar_front/lark_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar_front/lark_lex.h"

namespace kestrum::grammar_front::lark {
namespace {

std::string render_tokens(std::string_view text) {
  auto tokens = lex_lark(text);
  if (!tokens.ok()) return "error: " + tokens.error().message();
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += t.render();
  }
  return out;
}

// One line per rule: `name[t][i]: expr`, then `start=` and `ignore=`.
std::string render_grammar(const NamedGrammar& g) {
  std::string out;
  for (const NamedRule& r : g.rules) {
    out += r.name;
    if (r.is_terminal) out += "[t]";
    if (r.is_internal) out += "[i]";
    out += ": " + r.expr.debug_string() + "\n";
  }
  out += "start=" + g.start;
  if (g.ignore) out += " ignore=" + *g.ignore;
  return out;
}

std::string raw(std::string_view text) {
  auto g = parse_lark_raw(text);
  if (!g.ok()) return "error: " + g.error().message();
  return render_grammar(*g);
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(LarkLexTest, Tokens) {
  const Case cases[] = {
      {"expr NUMBER _x _X _ x1", R"(Ident("expr") Terminal("NUMBER") Ident("_x") Terminal("_X") Terminal("_") Ident("x1"))"},
      {"a: b\n", R"(Ident("a") Colon Ident("b") Newline)"},
      {"( ) [ ] | * + ? : . ~ , ! ->", "LParen RParen LBracket RBracket Pipe Star Plus Question Colon Dot Tilde Comma Bang Arrow"},
      {"007 18446744073709551615", "Number(7) Number(18446744073709551615)"},
      {"@token(5) @token(4294967295)", "SpecialToken(5) SpecialToken(4294967295)"},
      // Comments run to the end of the line; the line feed stays.
      {"a # c\nb // d\n", R"(Ident("a") Newline Ident("b") Newline)"},
      // Directives other than %ignore, %override and %extend come back
      // whole, for the parser to name.
      {"%import common.WS\n%declare X\n%ignored x y \n%ignore WS",
       R"(Directive("import common.WS") Newline Directive("declare X") Newline Directive("ignored x y") Newline PercentIgnore Terminal("WS"))"},
      {"%ignore", "PercentIgnore"},
      {"%ignore_x", R"(Directive("ignore_x"))"},
      {"%override a: b", R"(Directive("override") Ident("a") Colon Ident("b"))"},
      {"a.-1: b", R"(Ident("a") Dot Minus Number(1) Colon Ident("b"))"},
      // Literals decode escapes; both quote kinds escape in both literals.
      {R"('a\'b' "c\"d" '\"' "\\")", R"(Literal("a'b") Literal("c\"d") Literal("\"") Literal("\\"))"},
      {R"('\n\r\t')", R"(Literal("\n\r\t"))"},
      {R"('\x41' '\x+A' '\q')", R"(Literal("A") Literal("\n") Literal("\\q"))"},
      // Regexes keep escapes; an escaped slash does not end them.
      {R"(/a\/b/ /[0-9]+/i)", R"(Regex("a\\/b") Regex("[0-9]+") Flags("i"))"},
      // Only flag letters glued to the literal are flags.
      {R"("a"i "b" i "c"ix /d/ms)", R"(Literal("a") Flags("i") Literal("b") Ident("i") Literal("c") Ident("ix") Regex("d") Flags("ms"))"},
      {"\t\r 'x'\r\n", R"(Literal("x") Newline)"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_tokens(c.text), c.expected) << c.text;
}

TEST(LarkLexTest, LiteralBytes) {
  struct ByteCase {
    const char* text;
    std::string bytes;
  };
  const ByteCase cases[] = {
      {R"('\xe9')", "\xC3\xA9"},         // \x gives a code point, UTF-8 encoded
      {R"('\xff')", "\xC3\xBF"},
      {R"('\u00e9')", "\xC3\xA9"},
      {R"('\U0001F600')", "\xF0\x9F\x98\x80"},
      {R"('\ud83d\ude00')", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"'\xC3\xA9'", "\xC3\xA9"},        // raw UTF-8 passes through
      {"'\\\xC3\xA9'", "\\\xC3\xA9"},    // unknown escape keeps the whole character
      {"''", ""},
  };
  for (const ByteCase& c : cases) {
    auto tokens = lex_lark(c.text);
    ASSERT_TRUE(tokens.ok()) << c.text << ": " << tokens.error();
    ASSERT_EQ(tokens->size(), 1u) << c.text;
    EXPECT_EQ((*tokens)[0].kind, Token::Kind::Literal);
    EXPECT_EQ((*tokens)[0].text, c.bytes) << c.text;
  }
}

TEST(LarkLexTest, Errors) {
  const Case cases[] = {
      {"a: 'abc", "unterminated string"},
      {"a: \"x\\", "unterminated escape"},
      {"a: '\\x4", "unterminated \\x escape"},
      {"a: '\\x4'", "invalid \\x escape: \\x4'"},
      {"a: '\\xzz'", "invalid \\x escape: \\xzz"},
      {"a: '\\x\xC3\xA9'", "invalid \\x escape: \\x\xC3\x83\xC2\xA9"},
      {"a: /abc", "unterminated regex"},
      {"a: /abc\\/", "unterminated regex"},
      {"a: b /", "unterminated regex"},
      {"\na - b", "unexpected '-'"},
      {"a: @token()", "expected @token(<token-id>)"},
      {"a: @token( 5)", "expected @token(<token-id>)"},
      {"a: @token(5", "expected @token(<token-id>)"},
      {"a: @tok", "expected @token(<token-id>)"},
      {"a: @token(4294967296)", "special LLM token id does not fit in u32"},
      {"a: @token(99999999999999999999999)", "special LLM token id does not fit in u32"},
      {"name{x}: x", "unexpected character '{' at position 4"},
      // A non-ASCII byte shows as its Latin-1 reading.
      {"a: \xC3\xA9", "unexpected character '\xC3\x83' at position 3"},
      {"a: 'x' ~ 18446744073709551616", "number does not fit in 64 bits"},
      {"a: 'x'\n\xFF", "grammar text is not valid UTF-8 at byte offset 7"},
      {"a: '\xED\xA0\x80'", "grammar text is not valid UTF-8 at byte offset 4"},  // surrogate
      {"a: '\xC0\x80'", "grammar text is not valid UTF-8 at byte offset 4"},       // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(render_tokens(c.text), std::string("error: ") + c.expected) << c.text;
}

TEST(LarkParseTest, RawGrammars) {
  const Case cases[] = {
      // Names decide the rule class; the first rule is the start without
      // a rule named "start", even a terminal.
      {"NUMBER: /[0-9]+/\nexpr: NUMBER", "NUMBER[t]: Pattern(\"[0-9]+\")\nexpr: Ref(\"NUMBER\")\nstart=NUMBER"},
      {"a: b\nstart: a\n_X: 'x'\n_x: 'y'", "a: Ref(\"b\")\nstart: Ref(\"a\")\n_X[t]: Literal(\"x\")\n_x: Literal(\"y\")\nstart=start"},
      // Sequences, choices, postfix operators, groups and optional groups.
      {"a: b c* | d+ e? | (f | g) [h]",
       "a: Choice([Sequence([Ref(\"b\"), Repeat(Ref(\"c\"), *)]), Sequence([Repeat(Ref(\"d\"), +), "
       "Repeat(Ref(\"e\"), ?)]), Sequence([Choice([Ref(\"f\"), Ref(\"g\")]), Repeat(Ref(\"h\"), ?)])])\nstart=a"},
      // Empty bodies.
      {"x: ''", "x: Sequence([])\nstart=x"},
      {"x: ()", "x: Sequence([])\nstart=x"},
      {"x: []", "x: Repeat(Sequence([]), ?)\nstart=x"},
      {"x:", "x: Sequence([])\nstart=x"},
      {"x: a |", "x: Choice([Ref(\"a\"), Sequence([])])\nstart=x"},
      // Literal ranges.
      {"x: 'a'..'z'", "x: CharClass(\"a-z\", utf8)\nstart=x"},
      {"x: '-'..'/'", "x: CharClass(\"\\\\--/\", utf8)\nstart=x"},
      {"x: 'a'..'a' '\\t'..']'", "x: Sequence([CharClass(\"a-a\", utf8), CharClass(\"\\\\t-\\\\]\", utf8)])\nstart=x"},
      // Atoms.
      {"x: @token(7) . /a|b/", "x: Sequence([SpecialToken(7), AnyByte, Pattern(\"a|b\")])\nstart=x"},
      // Repetition ranges; a single dot after `~ n` is the any-byte atom.
      {"a: 'x' ~ 3", "a: Repeat(Literal(\"x\"), {3,3})\nstart=a"},
      {"a: 'x' ~ 2..5", "a: Repeat(Literal(\"x\"), {2,5})\nstart=a"},
      {"a: 'x' ~ 2 .", "a: Sequence([Repeat(Literal(\"x\"), {2,2}), AnyByte])\nstart=a"},
      // Prefixes, priorities and aliases are dropped.
      {"?expr: a", "expr: Ref(\"a\")\nstart=expr"},
      {"!?!expr: a", "expr: Ref(\"a\")\nstart=expr"},
      {"a.2: b", "a: Ref(\"b\")\nstart=a"},
      {"a: b -> c | d -> E", "a: Choice([Ref(\"b\"), Ref(\"d\")])\nstart=a"},
      // Continuation lines must begin with `|`.
      {"a: 'x'\n\n  | 'y'\nb: 'z'", "a: Choice([Literal(\"x\"), Literal(\"y\")])\nb: Literal(\"z\")\nstart=a"},
      // %ignore atoms gather into one terminal rule after the others.
      {"%ignore WS\nstart: 'a'\nWS: ' '", "start: Literal(\"a\")\nWS[t]: Literal(\" \")\n__IGNORE[t]: Ref(\"WS\")\nstart=start ignore=__IGNORE"},
      {"start: 'a'\n%ignore ' '\n%ignore /\\t/", "start: Literal(\"a\")\n__IGNORE[t]: Choice([Literal(\" \"), Pattern(\"\\\\t\")])\nstart=start ignore=__IGNORE"},
      // Flags glued to a literal or regex are flags, never a reference.
      {"X: \"ab\"i", "X[t]: Pattern(\"[aA][bB]\")\nstart=X"},
      {"X: /a/i", "error: regular expression flags `i` of /a/ in X are not supported"},
      // A name defined twice is refused, as Lark does.
      {"a: 'x'\na: 'y'", "error: Rule a defined more than once"},
      {"A: 'x'\nA: 'y'", "error: Terminal A defined more than once"},
      // %override replaces, %extend adds; negative priorities read.
      {"a: 'x'\n%override a: 'y'", "a: Literal(\"y\")\nstart=a"},
      {"a: 'x' | 'z'\n%extend a: 'y'", "a: Choice([Literal(\"x\"), Literal(\"z\"), Literal(\"y\")])\nstart=a"},
      {"%extend a: 'y'", "error: cannot %extend a: it is not defined before"},
      {"a.-1: 'x'\nb.2: 'y'", "a: Literal(\"x\")\nb: Literal(\"y\")\nstart=a"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw(c.text), c.expected) << c.text;
}

TEST(LarkParseTest, Errors) {
  const Case cases[] = {
      {"", "empty grammar"},
      {"\n\n# only a comment\n", "empty grammar"},
      {"%ignore WS\n%import common.WS\n", "empty grammar"},
      // Regular expressions outside the dialect are refused, never bytes.
      {"start: STR\nSTR: /\"(?<!\\\\)\"/", "invalid regular expression /\"(?<!\\\\)\"/ in STR: lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"start: /a(b/", "invalid regular expression /a(b/ in start: unterminated '(' group in regex"},
      {"start: 'a'\n%ignore /x{2/", "invalid regular expression /x{2/ in %ignore: unterminated or malformed bounded regex repetition"},
      {"start: 'a'..'c'i", "flags on the literal range in start are not supported"},
      // Names only unsupported directives would define.
      {"start: NUMBER\n%import common.NUMBER", "`%import common.NUMBER` is not supported: it leaves NUMBER undefined"},
      {"start: N\n%import common.NUMBER -> N", "`%import common.NUMBER -> N` is not supported: it leaves N undefined"},
      {"start: 'a'\n%import common (WS, NUMBER)\n%ignore WS", "`%import common (WS, NUMBER)` is not supported: it leaves WS undefined"},
      {"start: X\n%declare X", "`%declare X` is not supported: it leaves X undefined"},
      {"%override a: 'x'", "cannot %override a: it is not defined before"},
      {"%ignore", "expected atom, got None"},
      {"%ignore\na: b", "expected atom, got Some(Newline)"},
      {"%ignore |", "expected atom, got Some(Pipe)"},
      {"a b", "expected Colon, got Ident(\"b\")"},
      {"a", "expected Colon, got end of input"},
      {": b", "expected rule name, got Colon"},
      {"a: b\n?", "expected rule name, got end of input"},
      {"a: (b", "expected RParen, got end of input"},
      {"a: (b]", "expected RParen, got RBracket"},
      {"a: [b)", "expected RBracket, got RParen"},
      // A body continued without `|` starts a new rule there.
      {"a: 'x'\n  'y'", "expected rule name, got Literal(\"y\")"},
      {"a: 'x' 'y' b: 'z'", "expected rule name, got Colon"},
      {"a: b, c", "expected rule name, got Comma"},
      {"a: b 3", "expected rule name, got Number(3)"},
      {"a: 'x' ~", "expected number after ~"},
      {"a: 'x' ~ b", "expected number after ~"},
      {"a: 'x' ~ 2..", "expected number after .."},
      {"a: 'x' ~ 2..b", "expected number after .."},
      // A user's reversed range is a syntax error, not an internal fault.
      {"a: 'x' ~ 5..2", "tilde max must be >= min"},
      {"x: 'a'..", "expected literal after .. in Lark literal range, got end of input"},
      {"x: 'a'..x", "expected literal after .. in Lark literal range, got Ident(\"x\")"},
      {"x: 'z'..'a'", "invalid Lark literal range \"z\"..\"a\""},
      {"x: '\"'..'!'", "invalid Lark literal range \"\\\"\"..\"!\""},
      {"x: 'ab'..'z'", "Lark literal ranges currently require single-byte endpoints"},
      {"x: 'a'..''", "Lark literal ranges currently require single-byte endpoints"},
      {"x: '\xC3\xA9'..'z'", "Lark literal ranges currently require single-byte endpoints"},
      {"a: b ->", "expected alias name after ->, got end of input"},
      {"a: b -> 'c'", "expected alias name after ->, got Literal(\"c\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw(c.text), std::string("error: ") + c.expected) << c.text;
}

TEST(LarkParseTest, NestingIsBoundedNotRecursedWithoutLimit) {
  const uint32_t ok_depth = kMaxLarkNesting;
  std::string text = "a: " + std::string(ok_depth, '(') + "'x'" + std::string(ok_depth, ')');
  ASSERT_TRUE(parse_lark_raw(text).ok());

  text = "a: " + std::string(ok_depth, '[') + "'x'" + std::string(ok_depth, ']');
  ASSERT_TRUE(parse_lark_raw(text).ok());

  // Far too deep: refused at the first bracket past the limit, no crash.
  text = "a: " + std::string(1'000'000, '(');
  auto r = parse_lark_raw(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "brackets nested deeper than 200 levels");
  EXPECT_EQ(r.error().kind(), Error::Kind::GrammarParse);
}

TEST(LarkParseTest, LargeFlatInputs) {
  // Many alternatives and many rules: linear work, no deep trees.
  std::string text = "start: 'x0'";
  for (int i = 1; i < 100'000; ++i) text += " | 'x" + std::to_string(i) + "'";
  text += "\n";
  for (int i = 0; i < 20'000; ++i) text += "r" + std::to_string(i) + ": 'y'\n";
  auto g = parse_lark_raw(text);
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->rules.size(), 20'001u);
  const auto* choice = g->rules[0].expr.get_if<GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->alternatives.size(), 100'000u);
}

TEST(LarkParseTest, RefNamesComeOutLastFirst) {
  auto g = parse_lark_raw("a: b (c | [d e]) f* b");
  ASSERT_TRUE(g.ok());
  std::vector<std::string_view> names = lark_ref_names(g->rules[0].expr);
  EXPECT_EQ(names, (std::vector<std::string_view>{"b", "f", "e", "d", "c", "b"}));

  // Operands of the other composite variants are walked too.
  std::vector<GrammarExpr::SeparatedItem> items;
  items.push_back({GrammarExpr::ref("i1"), std::nullopt});
  items.push_back({GrammarExpr::ref("i2"), Quantifier::optional()});
  GrammarExpr e = GrammarExpr::sequence(
      {GrammarExpr::group(GrammarExpr::ref("g")),
       GrammarExpr::exclude(GrammarExpr::ref("x1"), GrammarExpr::ref("x2")),
       GrammarExpr::intersect(GrammarExpr::ref("n1"), GrammarExpr::ref("n2")),
       GrammarExpr::separated_sequence(std::move(items), GrammarExpr::ref("sep"), false),
       GrammarExpr::literal("z")});
  EXPECT_EQ(lark_ref_names(e), (std::vector<std::string_view>{"sep", "i2", "i1", "n2", "n1", "x2", "x1", "g"}));
}

TEST(LarkParseTest, EscapeCharClassByte) {
  const std::pair<uint8_t, const char*> cases[] = {
      {'a', "a"},   {' ', " "},     {'~', "~"},     {'\t', "\\t"},  {'\n', "\\n"},
      {'\r', "\\r"}, {'-', "\\-"},  {'\\', "\\\\"}, {']', "\\]"},   {'^', "\\^"},
      {'[', "["},   {0x00, "\\x00"}, {0x7F, "\\x7f"}, {0xE9, "\\xe9"}, {0x1B, "\\x1b"},
  };
  for (const auto& [byte, text] : cases) EXPECT_EQ(escape_char_class_byte(byte), text) << int(byte);
}

TEST(LarkParseTest, TokenEqualityIgnoresPosition) {
  EXPECT_EQ(Token::simple(Token::Kind::Colon, 3), Token::simple(Token::Kind::Colon, 9));
  EXPECT_NE(Token::with_text(Token::Kind::Ident, "a"), Token::with_text(Token::Kind::Ident, "b"));
  EXPECT_NE(Token::with_text(Token::Kind::Ident, "A"), Token::with_text(Token::Kind::Terminal, "A"));
  EXPECT_EQ(Token::with_text(Token::Kind::Literal, "a\"\n").render(), R"(Literal("a\"\n"))");
}

}  // namespace
}  // namespace kestrum::grammar_front::lark
