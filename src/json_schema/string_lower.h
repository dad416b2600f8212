// String values of a schema lowering, and the member terminals that fuse a
// listed key with its value.
//
// `lower_string` chooses the form of a string value: the built-in
// JSON_STRING when nothing constrains it, chunks the grammar repeats for a
// long plain length bound, the split terminals of an unanchored pattern or
// of a long anchored repeat, and otherwise one terminal whose body is the
// intersection of the pattern (from its split pieces where the pattern
// alone would be split), the length bound and the format (a pattern
// that alone keeps its strings inside the length window needs no bound; one
// of fixed-width pieces around a single variable repeat gets the window
// folded into that repeat).
//
// A member whose key is listed is `"key": value`. The fusions below make
// key, colon and value one terminal where the value is simple enough: any
// JSON string, a literal value (null), or a string with a pattern or a
// recognised format. The prefix is the empty text or the item separator
// ", "; other prefixes stay a literal of their own in front. With the
// split-literal-terminals switch nothing is fused.
//
// One instance per document lowering; single-threaded apart from the shared
// RegexCache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "json_schema_doc/config.h"
#include "json_schema_string/key_colon.h"
#include "json_schema_string/partitions.h"
#include "json_schema_doc/schema_model.h"
#include "json_schema_string/string_chunk.h"
#include "json_schema_string/string_rules.h"
#include "json_schema_string/string_split.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

// One character of a string body in any spelling of the mode.
std::string json_string_char_regex(bool compat);
// One counted character: in the strict mode an escaped surrogate pair is
// one character and a lone surrogate escape none.
std::string json_counted_string_char_regex(bool compat);

// The intersection of terminal bodies. Intersections do not nest: each
// operand past the second meets a reference to the internal terminal
// `internal_terminal` makes for the intersection so far.
grammar::GrammarExpr intersect_all(std::vector<grammar::GrammarExpr> parts,
                                   const std::function<std::string(grammar::GrammarExpr)>& internal_terminal);

// Fixed bytes in front of a terminal body: joined to a leading literal,
// put in front of both sides of an intersection, a sequence otherwise.
grammar::GrammarExpr prepend_literal_prefix_to_expr(std::string_view prefix, grammar::GrammarExpr e);

class StringLowering {
 public:
  using GE = grammar::GrammarExpr;
  // A terminal for a body, one per distinct body and stem (`internal`: no
  // partition, used only inside other terminal bodies).
  using ExprTerminal = std::function<std::string(const std::string& stem, GE body, bool internal)>;

  // `shared_value_keys`: the pattern keys several properties of the
  // document use (their values stay apart from the key when the dynamic
  // compile shares pattern partitions).
  // Generated names are numbered from `counter_base`.
  StringLowering(StringRuleSink& sink, const JsonSchemaConfig& config, PatternPartitionKeys& keys,
                 const std::set<JsonPatternPartitionKey>& shared_value_keys, ExprTerminal expr_terminal,
                 uint64_t counter_base = 0);

  // The whole quoted string; none when no string satisfies `s`. Pattern
  // errors are import errors at `loc`; bounds the lexer cannot build are a
  // resource limit.
  Result<std::optional<GE>> lower_string(const StringSchema& s, const std::string& loc);

  // Key, colon and value as one terminal where the value allows it.
  GE lower_literal_key_colon_with_prefix(std::string_view prefix, const std::string& key) const;
  GE lower_literal_key_colon_with_prefix_and_json_string(std::string_view prefix, const std::string& key);
  // A fixed value, or the first byte of one ("[" or "{"), after the
  // key-colon.
  GE lower_literal_key_colon_with_prefix_and_literal_value(std::string_view prefix, const std::string& key,
                                                            std::string_view value) const;
  // None when no string satisfies `s`.
  Result<std::optional<GE>> lower_literal_key_colon_with_prefix_and_string_schema(std::string_view prefix,
                                                                                   const std::string& key,
                                                                                   const StringSchema& s,
                                                                                   const std::string& loc);

  // A string array item whose whole array may become one terminal: the
  // item's terminal body, the cost of repeating its pattern's string (none
  // for a format, and for a pattern of unbounded strings without
  // maxLength), and whether a format item also has a maximum length. None
  // when the item keeps terminals of its own (a long anchored repeat,
  // several patterns, a pattern not anchored at both ends, a plain string)
  // or no string fits.
  struct IsolatedArrayItem {
    std::optional<uint64_t> score;
    GE expr;
    bool bounded_format = false;
  };
  Result<std::optional<IsolatedArrayItem>> lower_isolated_array_string_item_expr(const StringSchema& s,
                                                                                 const std::string& loc);
  // A string array item small enough to repeat inside a whole-array
  // terminal: its body and partition class; none when not applicable.
  struct InlineArrayItem {
    GE expr;
    JsonTerminalPartitionClass partition;
  };
  Result<std::optional<InlineArrayItem>> lower_inline_bounded_array_string_item_expr(const StringSchema& s,
                                                                                    const std::string& loc);

  // Whether the string has a pattern or a recognised format (its value can
  // be fused with its key).
  static bool constrained(const StringSchema& s);

 private:
  // The routes that keep a string in chunk terminals, worked out once per
  // string: the anchored prefix with a free rest (tried first; then the
  // long anchored repeat is not asked for) or the long anchored repeat.
  struct ChunkPlans {
    std::optional<AnchoredPrefixAnySuffixPlan> anchored_prefix;
    std::optional<ComplexPatternPlan> complex;
    bool any() const { return anchored_prefix || complex; }
  };
  ChunkPlans chunk_plans(const StringSchema& s) const;
  // The plan of a long anchored repeat built from chunks, when the
  // configuration asks for it and the string has one pattern and no
  // recognised format; none otherwise (also for a pattern that does not
  // parse: the single-terminal lowering reports it).
  std::optional<ComplexPatternPlan> complex_plan(const StringSchema& s) const;
  // The plan of an anchored prefix followed by any characters under a long
  // maxLength, when the string has one pattern and no recognised format
  // (never in the dynamic compile); none otherwise.
  std::optional<AnchoredPrefixAnySuffixPlan> anchored_prefix_plan(const StringSchema& s) const;
  // lower_string with the plans of `s` already worked out (and its length
  // window already checked to be non-empty).
  Result<std::optional<GE>> lower_planned_string(const StringSchema& s, const ChunkPlans& plans,
                                                 const std::string& loc);
  // Such a string: the quote and the prefix in one terminal, then the free
  // characters counted by chunks; none when no string fits.
  Result<std::optional<GE>> anchored_prefix_string(const AnchoredPrefixAnySuffixPlan& plan, const StringSchema& s,
                                                   const std::string& loc);
  // The terminal of one counted string character, added on first use.
  void ensure_counted_char();
  // The routes that keep a string in several terminals: the chunked long
  // anchored repeat (`complex`, its plan) and the unanchored split; none
  // when neither applies.
  std::optional<GE> split_string_expr(const StringSchema& s, const std::optional<ComplexPatternPlan>& complex);
  // The single-terminal body: pattern, length bound and format intersected;
  // none when no string fits. With `split`, a pattern the lowering splits
  // when alone is written from its split pieces (internal terminals).
  Result<std::optional<GE>> constrained_terminal_body(const StringSchema& s, const std::string& loc, bool split);
  std::string fresh(const std::string& base) { return cat(base, "_", counter_++); }

  StringRuleSink& sink_;
  const JsonSchemaConfig& config_;
  PatternPartitionKeys& keys_;
  const std::set<JsonPatternPartitionKey>& shared_value_keys_;
  ExprTerminal expr_terminal_;
  StringChunks chunks_;
  PatternSplitter splitter_;
  uint64_t counter_ = 0;
};

}  // namespace kestrum::json_schema
