// Checks on a schema document's JSON tree before it is loaded.
//
// The size check counts every JSON value of the document (keys are not
// values) and refuses a document with more than the node limit, so that
// an import's work stays proportional to a bound the caller chooses.
// KESTRUM_JSON_SCHEMA_MAX_NODES sets the limit (default 100000; empty or
// blank keeps the default; anything but a positive decimal is an error);
// KESTRUM_JSON_SCHEMA_ALLOW_LARGE set to anything but empty, 0, no, off or
// false skips the check. Both are read at every import.
//
// The walk uses an explicit stack; pure apart from the environment reads.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "json_schema_doc/json_value.h"

namespace kestrum::json_schema {

inline constexpr uint64_t kDefaultMaxSchemaNodes = 100000;

// Counters of one document, each saturating.
struct PreflightMetrics {
  uint64_t nodes = 0;
  uint64_t objects = 0;
  uint64_t arrays = 0;
  uint64_t refs = 0;
  uint64_t definitions = 0;
  uint64_t any_of_branches = 0;
  uint64_t one_of_branches = 0;
  uint64_t all_of_branches = 0;
};

// Adds the subtree of `value` to the counters.
void collect_metrics(const JsonValue& value, PreflightMetrics& metrics);

// The node limit from the variable's raw text.
Result<uint64_t> parse_max_nodes_limit(std::string_view raw);

// Refuses a document over the node limit (unless bypassed).
Result<void> check_schema_size(const JsonValue& doc);

}  // namespace kestrum::json_schema
