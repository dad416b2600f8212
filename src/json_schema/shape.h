// Shape counts of a JSON Schema document and the grammar dump: two
// read-only views for callers that choose how to build a constraint for a
// schema (the Python layer's policy) and for people reading what a schema
// became.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json_schema_doc/json_value.h"

namespace kestrum::json_schema {

// value_count, object_count, array_count, scalar_count, property_count,
// property_name_chars, string_type_count, number_type_count,
// array_type_count, pattern_chars, largest_max_length.
using ShapeCounts = std::array<uint64_t, 11>;

// Walks every value of the document with an explicit stack. Objects are
// examined as schemas wherever they sit; under a draft-03..07 "$schema", an
// object with a string "$ref" is not examined and only its identifier,
// definition and annotation members are walked. An empty "properties"
// beside a non-empty "patternProperties" object is not walked.
// "maxLength" counts truncated and capped at 1e9.
ShapeCounts auto_json_schema_shape_counts(const JsonValue& doc);

// The KESG text of the grammar a schema lowers to, with its lexer
// partitions finished (the calling thread's string compatibility mode).
Result<std::string> dump_json_schema_grammar_kesg(std::string_view schema_text);

}  // namespace kestrum::json_schema
