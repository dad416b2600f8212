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

#include "json_schema/key_colon.h"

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

}  // namespace kestrum::json_schema
