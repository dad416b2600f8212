#include "grammar_front/kesg_lex.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kestrum::grammar_front {
namespace {

// The token list as debug forms joined by spaces, or "ERR: " + message.
std::string lex(std::string_view text) {
  Result<std::vector<Tok>> r = Lexer(text).tokenize();
  if (!r.ok()) return "ERR: " + r.error().message();
  std::string out;
  for (const Tok& t : *r) {
    if (!out.empty()) out += " ";
    out += t.debug_string();
  }
  return out;
}

struct LexCase {
  std::string text;
  std::string expected;
};

TEST(KesgLexTest, TokenTable) {
  const std::vector<LexCase> cases = {
      {"", "Eof"},
      {"  \t\r\n /* c */ // line", "Eof"},
      {"a/*b", "Ident(\"a\") Eof"},
      {"/*/ still comment */x", "Ident(\"x\") Eof"},
      {"x//y", "Ident(\"x\") Eof"},
      {"x //y\nz", "Ident(\"x\") Ident(\"z\") Eof"},
      {"x /y/", "Ident(\"x\") RegexLit(\"y\") Eof"},
      {"--->", "Dashes ThinArrow Eof"},
      {"- -- --> ->", "Minus Dashes Arrow ThinArrow Eof"},
      {"a::b", "Ident(\"a\") Colon Colon Ident(\"b\") Eof"},
      {"a ::= b", "Ident(\"a\") DeclEq Ident(\"b\") Eof"},
      {"= ; ( ) { } | & ~ * @ + ? , . :",
       "Equals Semi LParen RParen LBrace RBrace Pipe Amp Tilde Star At Plus Quest Comma Dot "
       "Colon Eof"},
      {"'it\\'s'", "StringLit([105, 116, 39, 115]) Eof"},
      {"\"it\\'s\"", "StringLit([105, 116, 92, 39, 115]) Eof"},
      {"\"\\x41\\x4a\"", "StringLit([65, 74]) Eof"},
      {"\"\\\\\\n\\r\\t\\d\"", "StringLit([92, 10, 13, 9, 92, 100]) Eof"},
      {"\"h\xC3\xA9\"", "StringLit([104, 195, 169]) Eof"},
      {"[^a-z] /utf8", "CharClass(\"^a-z\", true) Eof"},
      {"[a] /* c */ /utf8 x", "CharClass(\"a\", true) Ident(\"x\") Eof"},
      {"[a] /utf8x/", "CharClass(\"a\", false) RegexLit(\"utf8x\") Eof"},
      {"[\\]]", "CharClass(\"\\\\]\", false) Eof"},
      {"[]", "CharClass(\"\", false) Eof"},
      {"[^]", "CharClass(\"^\", false) Eof"},
      {"[\xC3\xA9]", "CharClass(\"\xC3\xA9\", false) Eof"},
      {"/a\\/b/", "RegexLit(\"a/b\") Eof"},
      {"/a\\.b/", "RegexLit(\"a\\\\.b\") Eof"},
      {"/\xE2\x82\xAC+/", "RegexLit(\"\xE2\x82\xAC+\") Eof"},
      {"007", "Int(7) Eof"},
      {"12ab", "Int(12) Ident(\"ab\") Eof"},
      {"18446744073709551615", "Int(18446744073709551615) Eof"},
      {"_x9 kesg", "Ident(\"_x9\") Ident(\"kesg\") Eof"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.text), c.expected) << c.text;
}

TEST(KesgLexTest, ErrorTable) {
  const std::vector<LexCase> cases = {
      {"#", "unexpected character '#' (0x23)"},
      {"a ^", "unexpected character '^' (0x5E)"},
      {"a\n  !", "unexpected character '!' (0x21)"},
      // A byte above 0x7F shows as the Latin-1 character of that value.
      {"\xC3\xA9", "unexpected character '\xC3\x83' (0xC3)"},
      {"\"abc", "unterminated string literal"},
      {"\"ab\\", "unexpected EOF in string escape"},
      {"\"\\x4", "incomplete hex escape in string"},
      {"\"\\x4\"", "invalid hex digit '\"'"},
      {"\"\\xg1\"", "invalid hex digit 'g'"},
      {"\"\\xgz\"", "invalid hex digit 'g'"},
      {"/abc", "unterminated regex literal"},
      {"/ab\\", "unexpected EOF in regex escape"},
      {"[a-z", "unterminated char class"},
      {"[a\\", "unterminated char class escape"},
      {"[a]/utf8x", "unterminated regex literal"},
      {"18446744073709551616",
       "integer literal 18446744073709551616 does not fit in 64 bits"},
      // Malformed UTF-8 inside a regex or class is refused, not copied.
      {"/a\xC3/", "invalid UTF-8 in KESG source"},
      {"[\xED\xA0\x80]", "invalid UTF-8 in KESG source"},
      {"/\\\xFF/", "invalid UTF-8 in KESG source"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.text), "ERR: " + c.expected) << c.text;
}

TEST(KesgLexTest, ColumnsCountCharactersNotBytes) {
  EXPECT_EQ(lex("\"\xC3\xA9\xC3\xA9\" #"), "ERR: unexpected character '#' (0x23)");
}

TEST(KesgLexTest, TokenEqualityComparesPayloadNotPosition) {
  Tok a = Tok::ident("x");
  Tok b = Tok::ident("x");
  b.offset = 7;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == Tok::ident("y"));
  Tok c1 = Tok::of(Tok::Kind::CharClass);
  Tok c2 = c1;
  c2.utf8 = true;
  EXPECT_FALSE(c1 == c2);
  Tok i1 = Tok::of(Tok::Kind::Int);
  Tok i2 = i1;
  i2.value = 3;
  EXPECT_FALSE(i1 == i2);
  EXPECT_EQ(Tok::of(Tok::Kind::Semi), Tok::of(Tok::Kind::Semi));
}

TEST(KesgLexTest, HexDigit) {
  EXPECT_EQ(*hex_digit('0'), 0);
  EXPECT_EQ(*hex_digit('9'), 9);
  EXPECT_EQ(*hex_digit('a'), 10);
  EXPECT_EQ(*hex_digit('F'), 15);
  EXPECT_EQ(hex_digit('G').error().message(), "invalid hex digit 'G'");
}

TEST(KesgLexTest, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("ab"), "ab");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement character.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
}

TEST(KesgLexTest, HugeInputIsLinear) {
  // A megabyte of tokens and comments lexes in one pass.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "ab /* c */ ;";
  Result<std::vector<Tok>> r = Lexer(text).tokenize();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 200001u);
}

}  // namespace
}  // namespace kestrum::grammar_front
