// Key-colon expressions of open objects: the expression in front of the
// value of a property whose key is not listed, and of a patternProperties
// key. A key-colon is one token: the quoted key and the ": " after it.
//
// Many open objects share one terminal. Before lowering, the document is
// scanned for the names and patterns its open objects declare (the
// document-wide names and patterns, `collect_shared_ap_exclusions_from_schema`).
// "JSON_ADDITIONAL_KEY_COLON_SHARED" accepts every key-colon except those
// names and pattern keys; an object then adds back, as extra alternatives,
// the excluded names and pattern keys that are additional for it
// (`lower_additional_key_colon`). With more than 256 document-wide names an
// object with listed names uses one small rule per distinct name list
// instead ("json_additional_key_colon_local_N"), built on the document-wide
// excluded-key rule "json_additional_excluded_key_colon_shared".
//
// A pattern key-colon terminal never lexes a document-wide name; the names
// it would have matched come back as literal key-colons
// (`lower_pattern_key_colon_appearance`), except those the object lists.
//
// Spellings: a name is subtracted in every JSON spelling it has (an
// escaped spelling of a listed name is never some other key); added back,
// it is the literal the layout writes (json.dumps). A document-wide name
// is therefore accepted as a key only in that spelling.
//
// A declared name that the document scan did not collect (the shared
// terminal would let it through) makes the object fall back to a direct
// exclusion of its own names.
//
// One instance per document lowering; single-threaded apart from the
// shared RegexCache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "json_schema_doc/config.h"
#include "json_schema_doc/schema_model.h"
#include "json_schema_string/string_format.h"
#include "json_schema_string/string_rules.h"

namespace kestrum::json_schema {

// What a property-name pattern constrains: a name, or (the empty pattern)
// any name at all.
enum class StringPatternTarget : uint8_t { PropertyName, EmptyPropertyName };

// The key-colon of the names a pattern matches somewhere: the regex of the
// quoted key followed by ": ", over the body characters of `any_char`.
// With `want_anchors`, whether every top-level branch is anchored at its
// start and at its end (both false otherwise; the regex is the same).
struct PatternKeyColonLowered {
  std::string regex;
  bool starts_anchored = false;
  bool ends_anchored = false;
  StringPatternTarget target = StringPatternTarget::PropertyName;
};
// Errors are the pattern reader's plain messages.
Result<PatternKeyColonLowered> pattern_key_colon_lowered(std::string_view pattern, bool want_anchors,
                                                         std::string_view any_char);

// The key-colon text the layout writes for a listed name: the name as a
// JSON string (json.dumps) and ": ".
std::string literal_key_colon_text(std::string_view name);

// The document-wide names and patterns of open objects (an object is open
// unless additionalProperties is false and it has no patternProperties).
// Names: listed properties, required names and the names dependentRequired
// mentions; patterns as written. Follows properties, patternProperties,
// additionalProperties, items, prefixItems, anyOf, oneOf and allOf; not
// propertyNames, not `not`, not references (their targets are scanned as
// definitions).
void collect_shared_ap_exclusions_from_schema(const Schema& schema, std::set<std::string>& names,
                                              std::set<std::string>& patterns);

// The string constraints one pattern-partition key stands for.
struct JsonPatternPartitionKey {
  uint64_t min_length = 0;
  std::optional<uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;
  friend auto operator<=>(const JsonPatternPartitionKey&, const JsonPatternPartitionKey&) = default;
  friend bool operator==(const JsonPatternPartitionKey&, const JsonPatternPartitionKey&) = default;
};

// Adds 1 per listed property whose value is a string with a pattern, under
// that string's key. Follows what the exclusion scan follows, plus
// propertyNames and `not`.
void collect_pattern_property_key_counts(const Schema& schema,
                                         std::map<JsonPatternPartitionKey, uint64_t>& counts);

// Both scans over a whole document: names and patterns from the root,
// definitions and reference targets; counts from the root and definitions.
struct SharedKeyScan {
  std::set<std::string> names;
  std::vector<std::string> patterns;  // ascending, no duplicates
  std::set<JsonPatternPartitionKey> shared_pattern_partition_keys;  // counted more than once
};
SharedKeyScan scan_shared_keys(const SchemaDocument& doc);

class KeyColons {
 public:
  using GE = grammar::GrammarExpr;

  // `key_colon_rule`: the terminal of every key-colon (quoted key, ": ");
  // `any_char`: the regex of one string character in the mode's spellings
  // (pattern translation); `compat`: the mode is the compatible one.
  // Generated names are numbered from `counter_base`.
  KeyColons(StringRuleSink& sink, RegexCache& cache, SharedKeyScan scan, std::string key_colon_rule,
            std::string any_char, bool compat, uint64_t counter_base = 0);

  // The key-colon of the additional keys of an object with these listed
  // names and patternProperties; none when no key is additional.
  Result<std::optional<GE>> lower_additional_key_colon(const std::set<std::string>& declared,
                                                       const std::vector<std::string>& local_patterns);

  // The shared terminal plus every document-wide name and pattern key that
  // is additional here (before the local patterns are subtracted).
  Result<GE> lower_additional_key_colon_expanded_addback(const std::set<std::string>& declared,
                                                         const std::vector<std::string>& local_patterns);
  // The keys of one document-wide pattern that are additional here.
  Result<GE> lower_pattern_key_colon_addback(const std::string& shared_pattern,
                                             const std::set<std::string>& declared,
                                             const std::vector<std::string>& local_patterns);
  Result<GE> exclude_local_pattern_key_colons(GE expr, const std::vector<std::string>& local_patterns);

  Result<GE> shared_additional_key_colon_base();
  Result<GE> shared_additional_excluded_key_colon();
  Result<GE> lower_additional_key_colon_shared(const std::set<std::string>& declared,
                                               const std::vector<std::string>& local_patterns);

  // The key-colon of every key the pattern matches (a terminal body).
  Result<GE> pattern_key_colon_regex_cached(const std::string& pattern);
  // Whether the pattern matches somewhere in the name.
  Result<bool> property_name_matches_pattern_cached(const std::string& pattern, const std::string& name);
  // The document-wide names the pattern matches, in byte order. A matcher
  // over its size limit is an error here (an empty list would let the
  // pattern terminal lex names it must not).
  Result<std::vector<std::string>> pattern_overlapping_literal_keys(const std::string& pattern);
  // The pattern's key-colon terminal, without the document-wide names.
  Result<GE> lower_pattern_key_colon_terminal(const std::string& pattern);
  // The literal key-colons of the document-wide names the pattern matches,
  // as one terminal; none when it matches none.
  Result<std::optional<GE>> shared_pattern_overlap_literal_rule(const std::string& pattern);
  // The pattern's keys for an object listing `literal_keys`: the terminal,
  // plus the overlapped names the object does not list.
  Result<GE> lower_pattern_key_colon_appearance(const std::string& pattern,
                                                const std::set<std::string>& literal_keys);

  const SharedKeyScan& scan() const { return scan_; }

  // Objects with more document-wide names than this use the per-object
  // shared rule.
  static constexpr size_t kSharedRuleNames = 256;

 private:
  GE kc() const { return GE::ref(key_colon_rule_); }
  static GE literal_key_colon(const std::string& name);
  static GE spelled_key_colon(const std::string& name);
  std::string fresh(const std::string& prefix);
  // A named terminal for a key-colon body, one per distinct body.
  GE terminal_for(GE body, JsonTerminalPartitionClass cls);
  bool universal_compat(const std::string& pattern) const { return compat_ && pattern == ".*"; }

  StringRuleSink& sink_;
  RegexCache& cache_;
  SharedKeyScan scan_;
  std::string key_colon_rule_;
  std::string any_char_;
  bool compat_;
  uint64_t counter_ = 0;
  std::map<std::string, Result<GE>> pattern_regex_;
  std::map<std::string, std::vector<std::string>> overlaps_;
  std::map<std::string, std::string> pattern_rules_, overlap_rules_;
  std::map<std::pair<std::string, std::vector<std::string>>, std::string> appearance_rules_;
  std::map<std::vector<std::string>, std::string> shared_local_rules_;
  std::map<std::string, std::string> body_terminals_;
  std::optional<std::string> shared_base_, shared_excluded_;
};

}  // namespace kestrum::json_schema
