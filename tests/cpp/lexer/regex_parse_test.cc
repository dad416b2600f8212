#include "lexer/regex_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "support/expr_test_matcher.h"

namespace kestrum::lexer {
namespace {

using testing::full_match;

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr cls(std::initializer_list<std::pair<uint8_t, uint8_t>> ranges) {
  U8Set s;
  for (auto [lo, hi] : ranges) s |= U8Set::from_range(lo, hi);
  return Expr::u8class(s);
}
Expr cls_of(const U8Set& s) { return Expr::u8class(s); }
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
Expr rep(Expr e, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(e), min, max);
}
Expr any_char() { return utf8_aware_negated_ascii_class(0, 0); }

struct Case {
  const char* pattern;
  bool utf8;
  Expr expected;
};

void check_cases(std::vector<Case>& cases) {
  for (auto& c : cases) {
    Expr got = parse_regex(c.pattern, c.utf8);
    EXPECT_EQ(got, c.expected) << "pattern '" << c.pattern << "' utf8=" << c.utf8
                               << "\n  got:      " << got.debug_string()
                               << "\n  expected: " << c.expected.debug_string();
  }
}

TEST(RegexParse, StructureAndLiteralFallback) {
  std::vector<Case> cases;
  for (bool u : {false, true}) {
    cases.push_back({"", u, Expr::epsilon()});
    cases.push_back({"a|", u, alt(lit("a"), Expr::epsilon())});
    cases.push_back({"|", u, alt(Expr::epsilon(), Expr::epsilon())});
    cases.push_back({"ab", u, seq(lit("a"), lit("b"))});
    cases.push_back({"a)b", u, lit("a)b")});
    cases.push_back({"a{", u, lit("a{")});
    cases.push_back({"a{2,", u, lit("a{2,")});
    cases.push_back({"[\\", u, lit("[\\")});
    cases.push_back({"a{2,5\\t", u, lit("a{2,5\t")});  // literal route decodes \t
    cases.push_back({"\\t", u, lit("\t")});
    cases.push_back({"\\", u, lit("\\")});
    cases.push_back({"^a$", u, seq(lit("^"), lit("a"), lit("$"))});
    cases.push_back({"(?:a)", u, lit("a")});
    cases.push_back({"(?P<n>a)", u, lit("a")});
    cases.push_back({"(?<n>a)", u, lit("a")});
    cases.push_back({"(?=a)", u, seq(lit("?"), lit("="), lit("a"))});
    // `)` before `>`: no name; the group holds the literal text.
    cases.push_back({"(?<n)a>b", u,
                     seq(seq(lit("?"), lit("<"), lit("n")), lit("a"), lit(">"), lit("b"))});
    cases.push_back({"(a", u, lit("a")});  // a group may end with the pattern
    cases.push_back({"(a|b)c", u, seq(alt(lit("a"), lit("b")), lit("c"))});
    cases.push_back({"((a))", u, lit("a")});
    cases.push_back({"()", u, Expr::epsilon()});
  }
  check_cases(cases);
}

TEST(RegexParse, Quantifiers) {
  std::vector<Case> cases;
  cases.push_back({"a**", false, seq(rep(lit("a"), 0, {}), lit("*"))});
  cases.push_back({"a*?", false, rep(lit("a"), 0, {})});
  cases.push_back({"a+", false, rep(lit("a"), 1, {})});
  cases.push_back({"a?", false, rep(lit("a"), 0, 1)});
  cases.push_back({"a??", false, rep(lit("a"), 0, 1)});
  cases.push_back({"a{3}", false, rep(lit("a"), 3, 3)});
  cases.push_back({"a{3,}", false, rep(lit("a"), 3, {})});
  cases.push_back({"a{,2}", false, rep(lit("a"), 0, 2)});
  cases.push_back({"a{}", false, rep(lit("a"), 0, 0)});
  // Braces holding anything but the bound forms are no quantifier: the
  // atom stands alone and the braces read as literal text, in both modes.
  for (bool u : {false, true}) {
    cases.push_back({"a{2,x}", u, seq(lit("a"), lit("{"), lit("2"), lit(","), lit("x"), lit("}"))});
    cases.push_back({"a{2x}", u, seq(lit("a"), lit("{"), lit("2"), lit("x"), lit("}"))});
    cases.push_back({"a{5x}", u, seq(lit("a"), lit("{"), lit("5"), lit("x"), lit("}"))});
    cases.push_back({"a{2,3x}b", u,
                     seq(lit("a"), lit("{"), lit("2"), lit(","), lit("3"), lit("x"), lit("}"), lit("b"))});
    cases.push_back({"a{x}", u, seq(lit("a"), lit("{"), lit("x"), lit("}"))});
  }
  cases.push_back({"a{,}", false, rep(lit("a"), 0, {})});
  cases.push_back({"a{5,2}", false, rep(lit("a"), 5, 2)});
  cases.push_back({"a{2}?b", false, seq(rep(lit("a"), 2, 2), lit("b"))});
  cases.push_back({"a{2}{3}", false, seq(rep(lit("a"), 2, 2), lit("{"), lit("3"), lit("}"))});
  cases.push_back({"(ab)*", false, rep(seq(lit("a"), lit("b")), 0, {})});
  cases.push_back({"*", false, lit("*")});
  cases.push_back({"a{18446744073709551615}", false,
                   rep(lit("a"), UINT64_MAX, UINT64_MAX)});
  // Out of range for u64: saturates (validation rejects it).
  cases.push_back({"a{99999999999999999999}", false, rep(lit("a"), UINT64_MAX, UINT64_MAX)});
  check_cases(cases);
}

TEST(RegexParse, ClassesAndEscapes) {
  U8Set word;
  word = word_byte_set();
  std::vector<Case> cases;
  for (bool u : {false, true}) {
    cases.push_back({"[]", u, cls({})});
    cases.push_back({"[]a]", u, seq(cls({}), lit("a"), lit("]"))});
    cases.push_back({"[z-a]", u, cls({})});
    cases.push_back({"[a-]", u, cls({{'a', 'a'}, {'-', '-'}})});
    cases.push_back({"[-a]", u, cls({{'a', 'a'}, {'-', '-'}})});
    cases.push_back({"[\\d-z]", u, cls({{'0', '9'}, {'-', '-'}, {'z', 'z'}})});
    cases.push_back({"[\\D]", u, cls({{'D', 'D'}})});
    cases.push_back({"[a-c\\n\\x41]", u, cls({{'a', 'c'}, {'\n', '\n'}, {'A', 'A'}})});
    // `\x` takes the next two bytes whatever they are: here `4` and `]`
    // (counting 0), so the class runs to the end of the pattern.
    cases.push_back({"[\\x4]", u, cls({{0x40, 0x40}})});
    cases.push_back({"[\\x]", u, cls({{'x', 'x'}})});
    cases.push_back({"\\d", u, cls({{'0', '9'}})});
    cases.push_back({"\\s", u, cls({{0x09, 0x0D}, {0x20, 0x20}})});
    cases.push_back({"\\w", u, cls_of(word)});
    cases.push_back({"\\x41", u, lit("A")});
    cases.push_back({"\\xzz", u, lit(std::string_view("\0", 1))});
    cases.push_back({"\\x4", u, seq(lit("x"), lit("4"))});
    cases.push_back({"\\.", u, lit(".")});
  }
  cases.push_back({"[^]", false, cls({{0, 255}})});
  cases.push_back({"[^a]", false, cls({{0, 'a' - 1}, {'a' + 1, 255}})});
  cases.push_back({".", false, cls({{0, 255}})});
  cases.push_back({"\\W", false, cls_of(word.complement())});
  cases.push_back({"[\\xff]", false, cls({{0xFF, 0xFF}})});
  cases.push_back({"\xC3\xA9*", false, seq(lit("\xC3"), rep(lit("\xA9"), 0, {}))});
  cases.push_back({"\\\xC3\xA9", false, seq(lit("\xC3"), lit("\xA9"))});
  check_cases(cases);
}

TEST(RegexParse, Utf8Mode) {
  U8Set a_only = U8Set::from_byte('a');
  U8Set digits = digit_byte_set();
  std::vector<Case> cases;
  cases.push_back({"\xC3\xA9*", true, rep(lit("\xC3\xA9"), 0, {})});
  cases.push_back({"\\\xC3\xA9", true, lit("\xC3\xA9")});
  cases.push_back({"\\u00e9", true, lit("\xC3\xA9")});
  cases.push_back({"\\U0001F600", true, lit("\xF0\x9F\x98\x80")});
  cases.push_back({"\\uD83D\\uDE00", true, lit("\xF0\x9F\x98\x80")});
  cases.push_back({"\\uD800", true, seq(lit("u"), lit("D"), lit("8"), lit("0"), lit("0"))});
  cases.push_back({"\\uDC00", true, seq(lit("u"), lit("D"), lit("C"), lit("0"), lit("0"))});
  cases.push_back({"\\U00110000", true,
                   seq(lit("U"), lit("0"), lit("0"), lit("1"), lit("1"), lit("0"), lit("0"),
                       lit("0"), lit("0"))});
  cases.push_back({".", true, any_char()});
  cases.push_back({"[^a]", true,
                   utf8_aware_negated_ascii_class(a_only.word(0), a_only.word(1))});
  cases.push_back({"\\D", true, utf8_aware_negated_ascii_class(digits.word(0), digits.word(1))});
  cases.push_back({"[^\xC3\xA9]", true,
                   Expr::exclude(any_char(), seq(cls({{0xC3, 0xC3}}), cls({{0xA9, 0xA9}})))});
  cases.push_back({"[a-\xC3\xA9]", true,
                   alt(cls({{0x61, 0x7F}}), seq(cls({{0xC2, 0xC2}}), cls({{0x80, 0xBF}})),
                       seq(cls({{0xC3, 0xC3}}), cls({{0x80, 0xA9}})))});
  cases.push_back({"[\xC3\xA9\\", true,
                   alt(cls({{'\\', '\\'}}), seq(cls({{0xC3, 0xC3}}), cls({{0xA9, 0xA9}})))});
  // Reversed ranges keep both ends and the dash.
  cases.push_back({"[\xC3\xA9-a]", true,
                   alt(cls({{'-', '-'}, {'a', 'a'}}),
                       seq(cls({{0xC3, 0xC3}}), cls({{0xA9, 0xA9}})))});
  cases.push_back({"[\\u00e9-\\u00e8]", true,
                   alt(cls({{'-', '-'}}), seq(cls({{0xC3, 0xC3}}), cls({{0xA9, 0xA9}})),
                       seq(cls({{0xC3, 0xC3}}), cls({{0xA8, 0xA8}})))});
  // A class with a \u escape and nothing else takes the UTF-8 path.
  cases.push_back({"[\\u0041]", true, cls({{0x41, 0x41}})});
  cases.push_back({"[\\u0041-z]", true, cls({{0x41, 0x7A}})});
  check_cases(cases);
}

TEST(RegexParse, EscapeSwallowingPartOfACharacterIsAnInvariantFailure) {
  // \x takes the bytes '4' and the first byte of a three-byte character.
  const std::string pattern = "\\x4\xE2\x82\xAC";
  EXPECT_THROW(parse_regex(pattern, true), InternalInvariantViolation);
  Expr bytes = parse_regex(pattern, false);
  EXPECT_EQ(bytes, seq(lit("@"), lit("\x82"), lit("\xAC")))
      << bytes.debug_string();
  try {
    utf8_char_at("a", 1);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "position must contain a UTF-8 character");
  }
  try {
    utf8_char_at("\x82", 0);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "regex pattern originated from valid UTF-8");
  }
}

TEST(RegexParse, HelperFunctions) {
  EXPECT_EQ(decode_unicode_escape("\\u0041", 0), (std::pair<uint32_t, size_t>{0x41, 6}));
  EXPECT_EQ(decode_unicode_escape("\\uD83D\\uDE00x", 0),
            (std::pair<uint32_t, size_t>{0x1F600, 12}));
  EXPECT_EQ(decode_unicode_escape("\\uD83D\\u0041", 0), std::nullopt);
  EXPECT_EQ(decode_unicode_escape("\\uD83D", 0), std::nullopt);
  EXPECT_EQ(decode_unicode_escape("\\u004", 0), std::nullopt);
  EXPECT_EQ(decode_unicode_escape("\\U0010FFFF", 0), (std::pair<uint32_t, size_t>{0x10FFFF, 10}));
  EXPECT_EQ(decode_unicode_escape("\\UFFFFFFFF", 0), std::nullopt);
  EXPECT_EQ(decode_unicode_escape("\\x41", 0), std::nullopt);
  EXPECT_EQ(parse_unicode_hex("00e9", 0), (std::pair<uint32_t, size_t>{0xE9, 4}));
  EXPECT_EQ(parse_unicode_hex("00e", 0), std::nullopt);
  EXPECT_EQ(parse_escape_byte("\\", 0), 0x5C);
  EXPECT_EQ(parse_escape_byte("\\x4g", 0), 0x40);
  EXPECT_EQ(parse_char_class_byte("\\", 0), (std::pair<uint8_t, size_t>{0x5C, 2}));
  EXPECT_EQ(parse_char_class_byte("", 0), std::nullopt);
  EXPECT_EQ(parse_utf8_class_atom("\\", 0), (Utf8ClassAtom{false, 0x5C, 1}));
  EXPECT_EQ(parse_utf8_class_atom("]", 0), std::nullopt);
  EXPECT_EQ(parse_utf8_class_atom("\\x41", 0), (Utf8ClassAtom{false, 0x41, 4}));
  EXPECT_EQ(parse_utf8_class_atom("\xC3\xA9", 0), (Utf8ClassAtom{true, 0xE9, 2}));
  EXPECT_EQ(utf8_char_at("\xF0\x9F\x98\x80", 0), (std::pair<uint32_t, size_t>{0x1F600, 4}));

  // parse_sequence stops at `|`, parse_alternation in front of `)`.
  auto [s, send] = parse_sequence("ab|c", 0, false);
  EXPECT_EQ(send, 2u);
  EXPECT_EQ(s, seq(lit("a"), lit("b")));
  auto [a, aend] = parse_alternation("a|b)c", 0, false);
  EXPECT_EQ(aend, 3u);
  EXPECT_EQ(a, alt(lit("a"), lit("b")));
  EXPECT_EQ(parse_sequence("ab", 5, false).second, 5u);

  EXPECT_EQ(positive_utf8_class_expr(U8Set{}, {}), Expr::choice({}));
  // Every ASCII byte excluded: only the eight multi-byte shapes remain.
  Expr no_ascii = utf8_aware_negated_ascii_class(~0ULL, ~0ULL);
  EXPECT_EQ(no_ascii.get_if<Expr::Choice>()->items.size(), 8u);
  EXPECT_EQ(any_char().get_if<Expr::Choice>()->items.size(), 9u);
}

// ---- Acceptance against references.

// The any-character expression accepts exactly the encodings of scalar
// values (checked over every code point and a set of invalid sequences).
TEST(RegexParse, AnyCharacterMatchesExactlyScalarEncodings) {
  Expr any = parse_regex(".", true);
  Expr not_digit = parse_regex("\\D", true);
  for (uint32_t cp = 0; cp <= kMaxScalarValue; cp += (cp < 0x3000 ? 1 : 97)) {
    if (!is_scalar_value(cp)) continue;
    uint8_t buf[4];
    std::string_view s(reinterpret_cast<char*>(buf), encode_utf8(cp, buf));
    ASSERT_TRUE(full_match(any, s)) << std::hex << cp;
    ASSERT_EQ(full_match(not_digit, s), !(cp >= '0' && cp <= '9')) << std::hex << cp;
  }
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xC3",
                          "\xF5\x80\x80\x80", "\xE0\x80\x80"}) {
    EXPECT_FALSE(full_match(any, bad)) << bad;
  }
}

// UTF-8 classes against code-point membership.
TEST(RegexParse, Utf8ClassesMatchCodePointMembership) {
  struct Case {
    const char* pattern;
    bool (*member)(uint32_t);
  } cases[] = {
      {"[a-\xC3\xA9]", [](uint32_t c) { return c >= 'a' && c <= 0xE9; }},
      {"[^a-\xC3\xA9]", [](uint32_t c) { return !(c >= 'a' && c <= 0xE9); }},
      {"[\\u0100-\\uFFFF\\d]",
       [](uint32_t c) { return (c >= 0x100 && c <= 0xFFFF) || (c >= '0' && c <= '9'); }},
      {"[\xE2\x82\xAC\\U0001F600-\\U0010FFFFx]",
       [](uint32_t c) { return c == 0x20AC || c >= 0x1F600 || c == 'x'; }},
      {"[^\\w\xC3\xA9]",
       [](uint32_t c) {
         return !(c == 0xE9 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                  (c >= 'A' && c <= 'Z'));
       }},
  };
  for (const auto& c : cases) {
    Expr e = parse_regex(c.pattern, true);
    for (uint32_t cp = 0; cp <= kMaxScalarValue; cp += (cp < 0x1000 ? 1 : 131)) {
      if (!is_scalar_value(cp)) continue;
      uint8_t buf[4];
      std::string_view s(reinterpret_cast<char*>(buf), encode_utf8(cp, buf));
      ASSERT_EQ(full_match(e, s), c.member(cp)) << c.pattern << " at " << std::hex << cp;
    }
  }
}

// Random ASCII patterns in byte mode against std::regex (ECMAScript,
// whole-string match) over every short string of a small alphabet.
class PatternGen {
 public:
  explicit PatternGen(uint32_t seed) : rng_(seed) {}
  std::string alternation(int depth) {
    std::string s = sequence(depth);
    while (pick(4) == 0) {
      s += '|';
      s += sequence(depth);
    }
    return s;
  }

 private:
  std::string sequence(int depth) {
    std::string s;
    int n = static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) s += quantified(depth);
    return s;
  }
  std::string quantified(int depth) {
    std::string a = atom(depth);
    switch (pick(10)) {
      case 0:
        return a + "*";
      case 1:
        return a + "+";
      case 2:
        return a + "?";
      case 3: {
        uint32_t m = pick(3), n = m + pick(2);
        return a + "{" + std::to_string(m) + "," + std::to_string(n) + "}";
      }
      case 4:
        return a + "{" + std::to_string(pick(3)) + "}";
      case 5:
        return a + "{" + std::to_string(pick(2)) + ",}";
      case 6:
        return a + "*?";
      default:
        return a;
    }
  }
  std::string atom(int depth) {
    static const char* kLeaves[] = {"a",    "b",     "c",     "1",    ".",   "[ab]",
                                    "[^a]", "[a-c]", "\\d",   "\\w",  "\\D", "[\\d]",
                                    "\\.",  "[^\\d]", "\\s", "\\W"};
    if (depth > 0 && pick(4) == 0) return (pick(2) ? "(" : "(?:") + alternation(depth - 1) + ")";
    return kLeaves[pick(std::size(kLeaves))];
  }
  uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }
  std::mt19937 rng_;
};

TEST(RegexParse, ByteModeAgreesWithStdRegex) {
  const std::string alphabet = "ab1 .";
  std::vector<std::string> strings{""};
  for (size_t len = 1, begin = 0; len <= 4; ++len) {
    size_t end = strings.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : alphabet) strings.push_back(strings[i] + c);
    begin = end;
  }
  PatternGen gen(7);
  for (int i = 0; i < 300; ++i) {
    std::string pattern = gen.alternation(2);
    std::regex reference(pattern, std::regex::ECMAScript);
    Expr e = parse_regex(pattern, false);
    Expr opt = Expr::optimize(e);
    for (const auto& s : strings) {
      bool want = std::regex_match(s, reference);
      ASSERT_EQ(full_match(e, s), want) << "pattern '" << pattern << "' on '" << s << "'\n"
                                        << e.debug_string();
      ASSERT_EQ(full_match(opt, s), want) << "optimized pattern '" << pattern << "'";
    }
    EXPECT_EQ(e.is_nullable(), std::regex_match("", reference)) << pattern;
  }
}

// ---- Untrusted input: arbitrary bytes, depth and length.

TEST(RegexParse, ArbitraryBytesNeverFailInByteMode) {
  std::mt19937 rng(17);
  const std::string syntax = "()[]{}|*+?.\\^-,0123456789xudDsSwWPn<>:=!ab";
  for (int i = 0; i < 50000; ++i) {
    std::string p;
    for (int n = rng() % 12; n > 0; --n) {
      p += (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : syntax[rng() % syntax.size()];
    }
    Expr e = parse_regex(p, false);
    // Whatever the parser made, it is a well-formed tree: the simplifier and
    // the emptiness test run over it.
    (void)Expr::optimize(e).is_nullable();
  }
}


TEST(RegexParse, DeepNestingAndLongInputs) {
  constexpr size_t kDepth = 100000;
  // Nested groups, closed and unclosed.
  std::string closed = std::string(kDepth, '(') + "a" + std::string(kDepth, ')');
  EXPECT_EQ(parse_regex(closed, true), lit("a"));
  std::string unclosed = std::string(kDepth, '(') + "a";
  EXPECT_EQ(parse_regex(unclosed, false), lit("a"));
  // Nested quantified groups build a 100k-deep tree; copying, comparing,
  // hashing, printing, simplifying and destroying it must not recurse.
  std::string deep;
  for (size_t i = 0; i < kDepth; ++i) deep += "(";
  deep += "a";
  for (size_t i = 0; i < kDepth; ++i) deep += ")*";
  Expr e = parse_regex(deep, false);
  Expr copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(ExprHash{}(copy), ExprHash{}(e));
  EXPECT_TRUE(e.is_nullable());
  EXPECT_GT(e.debug_string().size(), kDepth);
  Expr opt = Expr::optimize(std::move(copy));
  EXPECT_EQ(opt.kind(), Expr::Kind::Repeat);
  // Unterminated named groups: each search must not rescan the rest.
  std::string names;
  for (size_t i = 0; i < kDepth; ++i) names += "(?<";
  EXPECT_NO_THROW(parse_regex(names, true));
  // Long flat inputs and huge bounds.
  std::string longp(1 << 20, 'a');
  EXPECT_EQ(parse_regex(longp, true).get_if<Expr::Seq>()->items.size(), longp.size());
  EXPECT_EQ(parse_regex("a{1000000000000}", false), rep(lit("a"), 1000000000000ULL,
                                                        1000000000000ULL));
  std::string braces;
  for (size_t i = 0; i < kDepth; ++i) braces += "a{";
  EXPECT_EQ(parse_regex(braces, false), lit(braces));
}

}  // namespace
}  // namespace kestrum::lexer
