#include "lexer/regex_validate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lexer/regex_parse.h"

namespace kestrum::lexer {
namespace {

constexpr const char* kQuantifier = "postfix regex quantifier has no preceding atom";
constexpr const char* kBoundedNoAtom = "bounded regex repetition has no preceding atom";
constexpr const char* kLowerBound = "bounded regex repetition requires a lower bound";
constexpr const char* kMalformedBound = "unterminated or malformed bounded regex repetition";
constexpr const char* kSpecial =
    "lookaround, conditionals, inline flags, and other special regex groups are not supported";
constexpr const char* kAnchors =
    "regex anchors are not supported; KESG regexes already use full-match semantics";

TEST(RegexValidate, ValidPatterns) {
  for (const char* p :
       {"", "a|", "()", "[]", "\\.", "a*?", "a{2,}?", "[^a]", "[a^$]", "\\^", "\\uD800",
        "\\UFFFFFFFF", "(?<n>a)", "(?P<n>a)", "(?:a|b)+", "a{3}", "a{0,0}", "a{2,5}?",
        "[\\]]", "\\d\\D\\s\\S\\w\\W\\n\\r\\t", "\\x41\\u00e9\\U0001F600", "\xC3\xA9+",
        "[\xC3\xA9-\xE2\x82\xAC]", "\\ ", "\\\xC3\xA9", "(a)(b)|c*", "a{18446744073709551615}",
        "[(?]"}) {
    EXPECT_EQ(validate_regular_regex(p), std::nullopt) << p;
  }
}

TEST(RegexValidate, ErrorTexts) {
  struct Case {
    std::string pattern;
    const char* error;
  } cases[] = {
      {"a**", kQuantifier},
      {"a*+", kQuantifier},
      {"*a", kQuantifier},
      {"(*a)", kQuantifier},
      {"|*", kQuantifier},
      {"a{2}{3}", kBoundedNoAtom},
      {"a*{2}", kBoundedNoAtom},
      {"{2}", kBoundedNoAtom},
      {"a{}", kLowerBound},
      {"a{,3}", kLowerBound},
      {"a{x}", kLowerBound},
      {"a{", kLowerBound},
      {"a{2", kMalformedBound},
      {"a{2,x}", kMalformedBound},
      {"a{2x}", kMalformedBound},
      {"a{2,5", kMalformedBound},
      {"a{2,", kMalformedBound},
      {"a{5,2}", "regex repetition upper bound 2 is smaller than lower bound 5"},
      {"a{99999999999999999999}", "regex repetition bound is too large"},
      {"a{1,18446744073709551616}", "regex repetition bound is too large"},
      {"^a", kAnchors},
      {"a$", kAnchors},
      {"\\b", "unsupported regex escape \\b"},
      {"\\p{L}", "unsupported regex escape \\p"},
      {"\\1", "regex backreferences are not supported"},
      {"\\x4", "incomplete \\x escape"},
      {"\\u12", "incomplete \\u escape"},
      {"\\U0001F60", "incomplete \\U escape"},
      {"\\x4g", "invalid \\x escape"},
      {"\\u12G4", "invalid \\u escape"},
      {"(?i)a", kSpecial},
      {"(?=a)", kSpecial},
      {"(?!a)", kSpecial},
      {"(?<=a)", kSpecial},
      {"(?<!a)", kSpecial},
      {"(?P=n)", kSpecial},
      {"(?P", kSpecial},
      {"(?", kSpecial},
      {"(?<>a)", "empty named regex group"},
      {"(?P<>a)", "empty named regex group"},
      {"(?<n", "unterminated named regex group"},
      {"(?<", "unterminated named regex group"},
      {"(?P<", "unterminated named regex group"},
      {"(a", "unterminated '(' group in regex"},
      {"a)", "unmatched ')' in regex"},
      {"a}", "unmatched '}' in regex"},
      {"[a", "unterminated character class"},
      {"[a\\", "trailing backslash in character class"},
      {"a\\", "trailing backslash in regex"},
      // The name may not hold `)`: the parser does not read it as a name.
      {"(?<a)b>c)", "regex contains unsupported or malformed syntax"},
      // `\x` inside a class is stepped over by the scan; it swallows part of
      // a three-byte character in the parse.
      {"[\\x4\xE2\x82\xAC]", "regex contains unsupported or malformed syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_regular_regex(c.pattern), std::optional<std::string>(c.error))
        << "pattern '" << c.pattern << "'";
  }
}

// Whatever passes validation parses to its end: parse_regex must not take
// the literal route (checked by comparing against the strict parse).
TEST(RegexValidate, ValidPatternsParseToTheirEnd) {
  std::mt19937 rng(99);
  const std::string pieces[] = {"a", "b", "(", ")", "|", "*", "+", "?", "{2}", "{1,3}", "[ab]",
                                "[^a]", "\\d", "\\u00e9", "\xC3\xA9", "(?:", "(?<n>", ".", "\\x41",
                                "{,", "}", "]", "[", "\\", "\\x", "\xE2\x82\xAC", "-", "^", "\\u"};
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    for (int n = rng() % 8; n > 0; --n) p += pieces[rng() % std::size(pieces)];
    std::optional<std::string> error;
    ASSERT_NO_THROW(error = validate_regular_regex(p)) << p;
    if (error) continue;
    ++valid;
    ASSERT_EQ(parse_alternation(p, 0, true).second, p.size()) << p;
    ASSERT_NO_THROW(parse_regex(p, true)) << p;
  }
  EXPECT_GT(valid, 500);
}

TEST(RegexValidate, LongAndDeepInputs) {
  constexpr size_t kDepth = 100000;
  std::string deep = std::string(kDepth, '(') + "a" + std::string(kDepth, ')');
  EXPECT_EQ(validate_regular_regex(deep), std::nullopt);
  std::string quantified;
  for (size_t i = 0; i < kDepth; ++i) quantified += "(";
  quantified += "a";
  for (size_t i = 0; i < kDepth; ++i) quantified += ")*";
  EXPECT_EQ(validate_regular_regex(quantified), std::nullopt);
  EXPECT_EQ(validate_regular_regex(std::string(kDepth, '(')),
            std::optional<std::string>("unterminated '(' group in regex"));
  std::string names;
  for (size_t i = 0; i < kDepth; ++i) names += "(?<n>";
  EXPECT_EQ(validate_regular_regex(names),
            std::optional<std::string>("unterminated '(' group in regex"));
  EXPECT_EQ(validate_regular_regex(std::string(1 << 20, 'a')), std::nullopt);
}

}  // namespace
}  // namespace kestrum::lexer
