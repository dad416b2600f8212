// Vocabulary partition automata and rule sets: automata against explicit
// languages, the effective automaton of every built-in partition against
// first-match classification by the rule automata (a second, independent
// path), the rule-set parser's forms and errors, and (in the run with
// KESTRUM_VOCAB_PARTITION_REGEXES set, see tests/cpp/CMakeLists.txt) the
// configured process-wide set.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "mask_vocab/vocab_char_type.h"
#include "mask_vocab/vocab_partition.h"

namespace kestrum::mask_vocab {
namespace {

using vocab_partition_internal::Rule;
using vocab_partition_internal::rules_from_value;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

VocabPartitionDfa compile(const std::string& regex) {
  auto d = VocabPartitionDfa::compile_byte_regex("t", regex);
  EXPECT_TRUE(d.ok()) << regex << ": " << (d.ok() ? "" : d.error().message());
  return d.ok() ? std::move(d).value() : VocabPartitionDfa{};
}

TEST(VocabPartitionDfa, AcceptsExactlyItsLanguage) {
  struct Case {
    std::string regex;
    std::vector<std::string> in, out;
    bool finite;
  };
  const std::vector<Case> cases = {
      {"abc", {"abc"}, {"", "ab", "abd", "abcc"}, true},
      {"a*b", {"b", "ab", "aaab"}, {"", "a", "ba", "abb"}, false},
      {"", {""}, {"a", std::string(1, '\0')}, true},
      {"[0-9]+|x", {"0", "42", "x"}, {"", "x1", "4x"}, false},
      {"\\xFF", {"\xFF"}, {"\xC3\xBF", ""}, true},
      {"(?:ab|a)c?", {"a", "ab", "ac", "abc"}, {"b", "abcc"}, true},
      {"(?s:.)*", {"", "a", std::string("\x00\xFF", 2)}, {}, false},
  };
  for (const Case& c : cases) {
    const VocabPartitionDfa d = compile(c.regex);
    for (const std::string& s : c.in) EXPECT_TRUE(d.matches(bytes(s))) << c.regex << " on [" << s << "]";
    for (const std::string& s : c.out) EXPECT_FALSE(d.matches(bytes(s))) << c.regex << " on [" << s << "]";
    EXPECT_EQ(d.has_finite_language(), c.finite) << c.regex;
    // Complete and well-formed: every transition names a state.
    ASSERT_EQ(d.transitions.size(), d.state_count() * d.class_count) << c.regex;
    for (std::uint32_t t : d.transitions) EXPECT_LT(t, d.state_count());
  }
}

TEST(VocabPartitionDfa, TableShapesOfTheEdgeCases) {
  const VocabPartitionDfa all = compile("[\\x00-\\xFF]*");
  EXPECT_EQ(all.state_count(), 1u);
  EXPECT_EQ(all.class_count, 1u);
  EXPECT_EQ(all.transitions, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(all.has_finite_language());

  const VocabPartitionDfa abc = compile("abc");
  std::uint32_t s = 0;
  for (char ch : std::string("abd")) s = abc.step(s, static_cast<std::uint8_t>(ch));
  EXPECT_FALSE(abc.accepting[s]);
  EXPECT_FALSE(abc.can_reach_accepting[s]);
  EXPECT_TRUE(abc.can_reach_accepting[0]);

  // The language of nothing is finite.
  CompiledPartitionRegex none = compile_partition_regex("n", "a").value();
  const CompiledPartitionRegex a_or_b = compile_partition_regex("n", "a|b").value();
  none.none_of = a_or_b.all_of;
  const VocabPartitionDfa empty = VocabPartitionDfa::compile_regex("n", none).value();
  EXPECT_FALSE(empty.can_reach_accepting[0]);
  EXPECT_TRUE(empty.has_finite_language());
}

TEST(VocabPartitionDfa, Utf8ModeEncodesCharacters) {
  auto d = VocabPartitionDfa::compile_utf8_regex("u", "\\xFF");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(d.value().matches(bytes("\xC3\xBF")));
  EXPECT_FALSE(d.value().matches(bytes("\xFF")));
}

TEST(VocabPartitionDfa, CompileErrorsNameTheLabel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "invalid partition regex r0: "},
      {"(ab", "invalid partition regex r0: "},
      {"ab)", "invalid partition regex r0: "},
      // A minimal automaton of 2^17 states, plus the sink of other bytes.
      {"[ab]*a[ab]{16}", "partition regex r0 expanded beyond 65536 DFA states"},
  };
  for (const auto& [regex, prefix] : cases) {
    auto d = VocabPartitionDfa::compile_byte_regex("r0", regex);
    ASSERT_FALSE(d.ok()) << regex;
    EXPECT_EQ(d.error().message().substr(0, prefix.size()), prefix) << d.error().message();
  }
  auto u = VocabPartitionDfa::compile_utf8_regex("s1", "[");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message().rfind("invalid UTF-8 slice regex s1: ", 0), 0u) << u.error().message();
}

TEST(VocabPartitionDfa, EffectiveLanguageLeavesOutEarlierRules) {
  const VocabPartitionLanguage second{"r1", "[a-z]+", {"a+"}};
  const VocabPartitionDfa d = VocabPartitionDfa::compile_regex("r1", second.compile_effective_regex().value()).value();
  EXPECT_TRUE(d.matches(bytes("ab")));
  EXPECT_TRUE(d.matches(bytes("ba")));
  EXPECT_FALSE(d.matches(bytes("aa")));
  EXPECT_FALSE(d.matches(bytes("")));
}

// The effective automaton of each built-in partition accepts exactly the
// tokens whose first matching rule (in rule order) is that partition's.
TEST(VocabPartitionDfa, BuiltinEffectiveAutomataAgreeWithFirstMatch) {
  if (env_present("KESTRUM_VOCAB_PARTITION_REGEXES")) GTEST_SKIP() << "the configured run checks its own rules";
  std::vector<std::pair<std::uint8_t, VocabPartitionDfa>> rules;
  for (const Rule& r : vocab_partition_internal::builtin_rules()) rules.emplace_back(r.id, compile(r.regex));
  ASSERT_EQ(vocab_partition_count(), 9u);
  std::vector<std::string> tokens = {"",      " ",     "\"a",   " true", "[nul", " -",  "abc",  " x1",
                                     "12",    " 7",    "\xC3\xA9", "1\x80", "{}",  ":",   std::string(9, ' '),
                                     "+",     "++",    "-",     "a-b",   "\n\n", "!!!", std::string(12, '!')};
  std::mt19937 rng(7);
  const std::string alphabet = "ab1 \"[-+:{},\n!\x80\xC3";
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 11);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    tokens.push_back(s);
  }
  for (std::uint64_t p = 0; p < 9; ++p) {
    const auto eff = vocab_partition_effective_dfa(p);
    ASSERT_NE(eff, nullptr);
    EXPECT_EQ(eff, vocab_partition_effective_dfa(p)) << "compiled once and shared";
    for (const std::string& t : tokens) {
      std::uint8_t first = 255;
      for (const auto& [id, d] : rules)
        if (d.matches(bytes(t))) {
          first = id;
          break;
        }
      EXPECT_EQ(eff->matches(bytes(t)), first == p) << "partition " << p << " token [" << t << "]";
    }
  }
  EXPECT_EQ(vocab_partition_effective_dfa(9), nullptr);
  EXPECT_EQ(vocab_partition_label(3), "p3");
}

std::vector<std::string> labels(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(r.label + "=" + r.regex);
  return out;
}

TEST(VocabPartitionRules, FormsOfTheVariable) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {"rest=(?s:.)*"}},
      {" \n \r\n ", {"rest=(?s:.)*"}},
      {"[]", {"rest=(?s:.)*"}},
      {"[", {"r0=[", "rest=(?s:.)*"}},
      // Not JSON: the first character after "[" is none of '"', ']', '{'.
      {"[1, 2]", {"r0=[1, 2]", "rest=(?s:.)*"}},
      {"[a-z]+", {"r0=[a-z]+", "rest=(?s:.)*"}},
      {"[0-9]+\r\n\n  [a-z]+  ", {"r0=[0-9]+", "r1=[a-z]+", "rest=(?s:.)*"}},
      {R"([ "[0-9]+", {"regex": "[a-z]+", "name": "word"}, {"regex": "x", "name": 3} ])",
       {"r0=[0-9]+", "word=[a-z]+", "r2=x", "rest=(?s:.)*"}},
      {R"({"regex": "a"})", {R"(r0={"regex": "a"})", "rest=(?s:.)*"}},
      {R"([{"regex":"a","name":"w"},{"regex":"b","name":"w"}])", {"w=a", "w=b", "rest=(?s:.)*"}},
  };
  for (const Case& c : cases) {
    auto r = rules_from_value(c.value);
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
    EXPECT_EQ(labels(r.value()), c.want) << c.value;
    for (std::size_t i = 0; i < r.value().size(); ++i) EXPECT_EQ(r.value()[i].id, i);
  }
  EXPECT_EQ(rules_from_value(nullptr).value().size(), 9u);
}

TEST(VocabPartitionRules, ErrorsOfTheVariable) {
  std::string many = "[";
  for (int i = 0; i < 32; ++i) many += std::string(i ? "," : "") + "\"a\"";
  many += "]";
  std::string lines31;
  for (int i = 0; i < 31; ++i) lines31 += "x" + std::to_string(i) + "\n";
  EXPECT_EQ(rules_from_value(lines31.c_str()).value().size(), 32u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["a", 2])", "KESTRUM_VOCAB_PARTITION_REGEXES[1] must be a string or object"},
      {R"([{"regex": 1}])", "KESTRUM_VOCAB_PARTITION_REGEXES[0] object requires string field `regex`"},
      {R"(["a", {"name": "x"}])", "KESTRUM_VOCAB_PARTITION_REGEXES[1] object requires string field `regex`"},
      {many,
       "KESTRUM_VOCAB_PARTITION_REGEXES supports at most 31 explicit rules; one slot is reserved for the implicit "
       "rest partition"},
      {R"(["a"] x)", "invalid KESTRUM_VOCAB_PARTITION_REGEXES JSON: "},
      {R"(["a")", "invalid KESTRUM_VOCAB_PARTITION_REGEXES JSON: "},
  };
  for (const auto& [value, prefix] : cases) {
    auto r = rules_from_value(value.c_str());
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  }
}

// Runs with KESTRUM_VOCAB_PARTITION_REGEXES="[0-9]+\n[a-z]+" only.
TEST(VocabPartitionConfigured, ClassifiesByFirstMatchingRule) {
  const auto raw = env_raw("KESTRUM_VOCAB_PARTITION_REGEXES");
  if (!raw || *raw != "[0-9]+\n[a-z]+") GTEST_SKIP() << "needs the configured run";
  EXPECT_TRUE(vocab_partitions_regex_configured());
  ASSERT_EQ(vocab_partition_count(), 3u);
  const std::vector<std::pair<std::string, int>> cases = {{"42", 0}, {"ab", 1}, {"a1", 2}, {"", 2}, {"1a", 2}};
  for (const auto& [t, want] : cases) EXPECT_EQ(classify_vocab_char_type(bytes(t)), want) << t;
  EXPECT_EQ(vocab_partition_label(0), "rx0:r0");
  EXPECT_EQ(vocab_partition_label(2), "rx2:rest");
  EXPECT_EQ(vocab_partition_label(3), "rx3:unknown");
  const auto rest = vocab_partition_effective_dfa(2);
  ASSERT_NE(rest, nullptr);
  EXPECT_TRUE(rest->matches(bytes("a1")));
  EXPECT_FALSE(rest->matches(bytes("42")));
  EXPECT_EQ(vocab_partition_effective_dfa(3), nullptr);
}

}  // namespace
}  // namespace kestrum::mask_vocab
