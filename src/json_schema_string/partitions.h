// Pattern families of the lexer partitions: string terminals constrained
// by a pattern or a format are grouped by the string constraints they come
// from (their pattern partition key), so that terminals of one family share
// a lexer partition and other families stay out of it.
//
// The lowering records a key per pattern terminal; `assign` names the
// distinct keys "json_pattern_family_{i}" in ascending key order and
// writes that name as the terminal's starting partition. The finishing step
// (finalize_lexer_partitions_with_options) then merges equal expressions,
// the family name that is smaller as text winning.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "json_schema_string/key_colon.h"
#include "lexer/expr.h"

namespace kestrum::json_schema {

class PatternPartitionKeys {
 public:
  void record(const std::string& terminal, const JsonPatternPartitionKey& key) { keys_[terminal].insert(key); }
  // Adds every key another lowering recorded.
  void merge(const PatternPartitionKeys& other) {
    for (const auto& [terminal, keys] : other.keys_) keys_[terminal].insert(keys.begin(), keys.end());
  }

  // Sets the partition of every recorded terminal that `partitions` holds.
  void assign(std::map<std::string, std::string>& partitions) const;

 private:
  std::map<std::string, std::set<JsonPatternPartitionKey>> keys_;
};

// Finishes the lexer partitions of a lowered grammar: terminals with equal
// expressions share one partition, literals go to "json_literals".
Result<void> prepare_json_schema_named(grammar::NamedGrammar& g);

// Recomputes every terminal's partition from the partitions it had on
// entry: "json_literals", "json_patterns" and "json_pattern_*" names keep
// their class (pattern over literal over other), terminals with equal
// lexer expressions share one partition (families merge into the
// byte-wise smallest name; with `pattern_singletons`, a pattern without a
// family gets "json_pattern_{first terminal}"), internal terminals get
// none, and every emitted anonymous literal goes to "json_literals".
// Returns the resolved terminal expressions.
Result<std::map<std::string, lexer::Expr>> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& g, bool pattern_singletons);

}  // namespace kestrum::json_schema
