// Schema document loading: from a parsed JSON document to a SchemaDocument.
//
// Entry: `scan_document_features` once over the raw document, then
// `load_document_with_features`. The loader reads the supported keywords of
// every schema object (`load_assertions`), refuses the keywords it does not
// implement ("Unimplemented keys: [...]") and collects every reference target
// the lowering may look up: the members of "$defs"/"definitions" objects
// (also those nested in other schemas and in arrays of schemas), local "$id"
// aliases, and the targets of "#/..." pointer references.
//
// Errors are import errors (kestrum::Error of kind GrammarParse) whose text
// is "{location}: {message}".
//
// Definition objects and combinator arrays of 16 or more entries are loaded
// in parallel on the task pool (definitions only while
// KESTRUM_JSON_SCHEMA_PARALLEL_DEFINITIONS allows it); results keep document
// order, and when several entries fail the first failing entry in document
// order is reported, whatever the thread count.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/schema_model.h"

namespace kestrum::json_schema {

// "{location}: {message}" as an import error.
Error schema_import_error(std::string_view location, std::string_view message);

struct DocumentFeatures {
  std::set<std::string> refs;
  bool has_one_of = false;
  bool has_definitions = false;
  bool has_local_ids = false;
};

// Adds what `doc` holds to `features` (every object of the document,
// whatever keyword it sits under).
void scan_document_features(const JsonValue& doc, DocumentFeatures& features);

Result<SchemaDocument> load_document_with_features(const JsonValue& doc,
                                                   const DocumentFeatures& features);

// One schema node at `location`.
Result<Schema> load_schema_at(const JsonValue& value, const std::string& location);

// The keyword groups of one schema object.
Result<SchemaAssertions> load_assertions(const JsonValue& object, const std::string& location);

// The mixed-reference oneOf rule, applied by load_assertions right after
// "oneOf" is read.
Result<void> apply_mixed_ref_one_of_rule(std::vector<Schema>& one_of, const std::string& location);
// Whether the loader may leave a mixed oneOf for the lowering to prove
// disjoint.
bool one_of_can_defer_local_ref_disjoint_family_proof(const std::vector<Schema>& one_of);
// The reference of an assertion set that is exactly an allOf of one $ref.
std::optional<std::string> singleton_all_of_ref_without_siblings(const SchemaAssertions& a);

}  // namespace kestrum::json_schema
