// Chunked bounded strings: the expressions the chunk builder makes, read
// back as languages over "one string character" and the quote, must be
// exactly the quoted runs of min..max characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_schema_doc/config.h"
#include "json_schema/lower.h"
#include "json_schema_string/string_chunk.h"

namespace kestrum::json_schema {
namespace {

using grammar::GrammarExpr;
using GE = GrammarExpr;

// Records the rules the builder adds.
class RecordingSink final : public StringRuleSink {
 public:
  void add_terminal(const std::string& name, GE body, std::optional<JsonTerminalPartitionClass> p) override {
    ASSERT_FALSE(rules.contains(name)) << name;
    rules.emplace(name, std::move(body));
    terminal[name] = true;
    partition[name] = p;
  }
  void add_nonterminal(const std::string& name, GE body) override {
    ASSERT_FALSE(rules.contains(name)) << name;
    rules.emplace(name, std::move(body));
    terminal[name] = false;
  }
  bool has_rule(const std::string& name) const override { return rules.contains(name); }

  std::map<std::string, GE> rules;
  std::map<std::string, bool> terminal;
  std::map<std::string, std::optional<JsonTerminalPartitionClass>> partition;
};

// A word: -1 for a quote, n > 0 for a run of n characters (runs merged).
using Word = std::vector<int64_t>;
using Lang = std::set<Word>;

Word join(const Word& a, const Word& b) {
  Word out = a;
  for (int64_t x : b) {
    if (x > 0 && !out.empty() && out.back() > 0) {
      out.back() += x;
    } else {
      out.push_back(x);
    }
  }
  return out;
}

Lang concat(const Lang& a, const Lang& b) {
  Lang out;
  for (const Word& x : a)
    for (const Word& y : b) out.insert(join(x, y));
  return out;
}

// The language of an expression built from the character rule, the quote
// and the recorded rules.
Lang language(const GE& e, const RecordingSink& sink) {
  switch (e.kind()) {
    case GE::Kind::Eps:
      return {Word{}};
    case GE::Kind::Literal: {
      EXPECT_EQ(e.get_if<GE::Literal>()->bytes, "\"");
      return {Word{-1}};
    }
    case GE::Kind::Ref: {
      const std::string& name = e.get_if<GE::Ref>()->name;
      if (name == "CHAR") return {Word{1}};
      auto it = sink.rules.find(name);
      EXPECT_NE(it, sink.rules.end()) << name;
      return it == sink.rules.end() ? Lang{} : language(it->second, sink);
    }
    case GE::Kind::Sequence: {
      Lang acc{Word{}};
      for (const GE& x : e.get_if<GE::Sequence>()->items) acc = concat(acc, language(x, sink));
      return acc;
    }
    case GE::Kind::Choice: {
      Lang out;
      for (const GE& x : e.get_if<GE::Choice>()->alternatives) out.merge(language(x, sink));
      return out;
    }
    case GE::Kind::Repeat: {
      const auto* r = e.get_if<GE::Repeat>();
      const Lang one = language(*r->expr, sink);
      uint64_t lo = 0, hi = 1;
      if (r->quantifier.kind == grammar::Quantifier::Kind::Range) {
        lo = r->quantifier.min;
        // An unbounded run of characters: enough for the bounds tested.
        hi = r->quantifier.max.value_or(lo + 3);
      } else {
        EXPECT_EQ(r->quantifier.kind, grammar::Quantifier::Kind::Optional);
      }
      if (hi > 100000) {
        ADD_FAILURE() << "repeat bound " << hi << " in " << e.debug_string();
        return {};
      }
      // A run of one character repeated is one word per count.
      if (one == Lang{Word{1}}) {
        Lang out;
        for (uint64_t k = lo; k <= hi; ++k) out.insert(k ? Word{int64_t(k)} : Word{});
        return out;
      }
      Lang out, power{Word{}};
      for (uint64_t k = 0; k <= hi; ++k) {
        if (k >= lo) out.insert(power.begin(), power.end());
        if (k < hi) power = concat(power, one);
      }
      return out;
    }
    default:
      ADD_FAILURE() << "unexpected expression " << e.debug_string();
      return {};
  }
}

Lang quoted_runs(uint64_t min, uint64_t max) {
  Lang out;
  for (uint64_t k = min; k <= max; ++k) out.insert(k ? Word{-1, int64_t(k), -1} : Word{-1, -1});
  return out;
}

TEST(StringChunks, BoundedStringsAreExactlyTheirLengths) {
  struct Case {
    uint64_t chunk, min, max;
  };
  const Case cases[] = {
      {64, 0, 64},     {64, 0, 65},   {64, 0, 100},  {64, 0, 128},  {64, 0, 200},  {64, 10, 200},
      {64, 200, 200},  {64, 65, 300}, {4, 0, 70},    {4, 5, 70},    {4, 70, 70},   {4, 3, 81},
      {1, 0, 66},      {1, 3, 70},    {100, 0, 150}, {100, 20, 150},
      // One chunk and more than half the bound: the chunked choice would
      // overrun the bound, the split form is exact.
      {6000, 0, 10000}, {64, 0, 10000},
  };
  for (const Case& c : cases) {
    JsonSchemaConfig config;
    config.string_repeat_chunk = c.chunk;
    RecordingSink sink;
    StringChunks chunks(sink, config, "CHAR");
    const GE e = chunks.bounded(c.min, c.max);
    EXPECT_EQ(language(e, sink), quoted_runs(c.min, c.max)) << c.chunk << " " << c.min << ".." << c.max;
    // No terminal repeats more than a chunk or the small bound.
    for (const auto& [name, body] : sink.rules) {
      if (!sink.terminal[name]) continue;
      for (const Word& w : language(body, sink))
        for (int64_t x : w) EXPECT_LE(x, int64_t(std::max<uint64_t>(c.chunk, 64))) << name;
    }
  }
}

TEST(StringChunks, SplitFormsAcceptEveryCountUpToTheirBound) {
  for (uint64_t chunk : {1, 3, 8}) {
    JsonSchemaConfig config;
    config.string_repeat_chunk = chunk;
    RecordingSink sink;
    StringChunks chunks(sink, config, "CHAR");
    for (uint64_t n : {uint64_t{0}, chunk - 1, chunk, chunk + 1, 3 * chunk, 3 * chunk + 2}) {
      Lang upto;
      for (uint64_t k = 0; k <= n; ++k) upto.insert(k ? Word{int64_t(k), -1} : Word{-1});
      EXPECT_EQ(language(chunks.split_upto_close(n), sink), upto) << chunk << " " << n;
      EXPECT_EQ(language(chunks.split_exact(n), sink), (Lang{n ? Word{int64_t(n)} : Word{}})) << n;
      if (n > 0) EXPECT_EQ(language(chunks.split_exact_open(n), sink), (Lang{Word{-1, int64_t(n)}})) << n;
    }
  }
}

TEST(StringChunks, TerminalsAreSharedPerCount) {
  JsonSchemaConfig config;
  config.string_repeat_chunk = 64;
  RecordingSink sink;
  StringChunks chunks(sink, config, "CHAR");
  // Count 0 makes no terminal.
  EXPECT_EQ(chunks.exact_ref(0).kind(), GE::Kind::Eps);
  EXPECT_EQ(chunks.upto_close_ref(0), GE::literal("\""));
  EXPECT_TRUE(sink.rules.empty());
  const GE a = chunks.exact_open_ref(64);
  EXPECT_EQ(sink.rules.size(), 2u);  // the exact chunk and the opening one
  EXPECT_EQ(chunks.exact_open_ref(64), a);
  EXPECT_EQ(sink.rules.size(), 2u);
  // Small bounds share one terminal; long ones add a rule of their own.
  EXPECT_EQ(chunks.bounded(0, 50), chunks.bounded(0, 50));
  const size_t before = sink.rules.size();
  chunks.bounded(0, 200);
  const size_t after = sink.rules.size();
  chunks.bounded(0, 200);
  EXPECT_EQ(sink.rules.size(), after + 1);  // only a second split rule
  EXPECT_GT(after, before);
  for (const auto& [name, p] : sink.partition) EXPECT_EQ(p, JsonTerminalPartitionClass::Other) << name;
}

TEST(StringChunks, AtLeastFollowsTheMergeSwitches) {
  for (bool open : {false, true}) {
    for (bool close : {false, true}) {
      for (uint64_t min : {uint64_t{0}, uint64_t{3}, uint64_t{10}}) {
        JsonSchemaConfig config;
        config.string_repeat_chunk = 4;
        config.value_merge_open = open;
        config.value_merge_close = close;
        RecordingSink sink;
        StringChunks chunks(sink, config, "CHAR");
        // Unbounded runs are read up to three past their minimum: compare
        // the words up to min + 2 characters.
        Lang got;
        for (const Word& w : language(chunks.at_least(min), sink))
          if (w.size() < 2 || w[1] <= int64_t(min) + 2) got.insert(w);
        EXPECT_EQ(got, quoted_runs(min, min + 2)) << open << close << " " << min;
      }
    }
  }
}

// Which strings the lowering writes as chunks: long bounds without a
// pattern or a recognised format, at the configured chunk size (defaults:
// small up to 64 characters).
TEST(StringChunks, OnlyLongPlainBoundsAreChunked) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  struct Case {
    const char* schema;
    bool chunked;
  };
  const Case cases[] = {
      {R"({"type": "string", "maxLength": 64})", false},
      {R"({"type": "string", "maxLength": 65})", true},
      {R"({"type": "string", "minLength": 10, "maxLength": 200})", true},
      {R"({"type": "string", "minLength": 500})", false},
      {R"({"type": "string", "maxLength": 200, "pattern": "^a"})", false},
      {R"({"type": "string", "maxLength": 200, "format": "uuid"})", false},
      {R"({"type": "string", "maxLength": 200, "format": "not-a-format"})", true},
  };
  for (const Case& c : cases) {
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(c.schema);
    ASSERT_TRUE(g.ok()) << c.schema << ": " << g.error().display();
    bool chunks = false;
    for (const grammar::NamedRule& r : g->rules) chunks |= r.name.starts_with("json_string_char_");
    EXPECT_EQ(chunks, c.chunked) << c.schema;
  }
}

}  // namespace
}  // namespace kestrum::json_schema

#include "json_schema_string/string_split.h"
#include "support/scoped_env.h"

namespace kestrum::json_schema {
namespace {

TEST(StringSplit, SettingsReadTheirTexts) {
  using M = UnanchoredPatternSplitMode;
  EXPECT_EQ(parse_unanchored_pattern_split_mode("  Chunked-Prefix-Middle "), M::ChunkedPrefixMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("chunk"), M::ChunkedPrefixMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("Legacy"), M::OpenMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("middle"), std::nullopt);
  EXPECT_EQ(parse_unanchored_pattern_split_mode(""), std::nullopt);
  for (const char* bad : {"0", "-4", "+", "abc", "99999999999999999999999"})
    EXPECT_EQ(parse_unanchored_pattern_prefix_chunk_size(std::string(bad)), 8u) << bad;
  EXPECT_EQ(parse_unanchored_pattern_prefix_chunk_size(std::string(" +16 ")), 16u);
  EXPECT_EQ(parse_unanchored_pattern_prefix_chunk_size(std::nullopt), 8u);
}

// Which patterns keep one terminal: anchored at both ends (in the strict
// mode, shorter than 512 bytes).
TEST(StringSplit, OnlyPatternsAnchoredAtBothEndsStayWhole) {
  struct Case {
    std::string pattern;
    bool compat, split;
  };
  const std::string long_anchored = "^" + std::string(600, 'a') + "$";
  const Case cases[] = {
      {"^ab$", false, false}, {"^ab$", true, false},       {"ab", false, true},
      {"^ab", true, true},    {long_anchored, false, true}, {long_anchored, true, false},
      {"a\\S", true, false},  {"a\\S", false, true},        {"a[^\\s]", true, false},
  };
  for (const Case& c : cases) {
    Result<ParsedPattern> p = parse_pattern(c.pattern);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(pattern_is_split(*p, c.pattern, c.compat), c.split) << c.pattern.substr(0, 10) << " " << c.compat;
  }
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(
      R"({"type": "array", "prefixItems": [{"type": "string", "pattern": "x|y"}, {"type": "string", "pattern": "x|y"}]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  size_t open = 0;
  for (const grammar::NamedRule& r : g->rules) open += r.name.starts_with("json_string_pattern_open_middle");
  EXPECT_EQ(open, 2u);  // one per branch, shared by both items

  // By default a long variable-width repeat is built from chunk terminals;
  // switched off, or in the compatible mode, it stays one terminal.
  auto chunk_terminals = [](const char* schema) {
    Result<grammar::NamedGrammar> c = parse_json_schema_to_named_dynamic(schema);
    EXPECT_TRUE(c.ok()) << c.error().display();
    size_t chunks = 0;
    if (c.ok())
      for (const grammar::NamedRule& r : c->rules) chunks += r.name.starts_with("json_string_complex_pattern_chunk");
    return chunks;
  };
  const char* repeat = R"({"type": "string", "pattern": "^x(ab|c){0,50}y$"})";
  EXPECT_EQ(chunk_terminals(repeat), 1u);
  {
    test_support::ScopedEnv off("KESTRUM_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "0");
    EXPECT_EQ(chunk_terminals(repeat), 0u);
  }
  {
    ScopedCompatMode compat(JsonStringCompatMode::Llguidance);
    EXPECT_EQ(chunk_terminals(repeat), 0u);
  }
  // A listed property with such a value keeps its chunks apart from the
  // key.
  EXPECT_EQ(chunk_terminals(R"({"type": "object", "properties": {"a": {"type": "string", "pattern": "^x(ab|c){0,50}y$"}}})"),
            1u);
}

}  // namespace
}  // namespace kestrum::json_schema
