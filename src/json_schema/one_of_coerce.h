// The oneOf-to-anyOf rewrite of raw schema documents.
//
// By default every "oneOf" of a document is read as "anyOf" (a value that
// matches several branches is accepted too): the import entry rewrites the
// raw JSON before anything else looks at it, when the document has a
// "oneOf" member anywhere and KESTRUM_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF
// does not switch the rewrite off. Sibling keywords stay conjunctions; an
// existing "anyOf" beside the rewritten one is kept by moving the new one
// into "allOf". Literal values (const, enum, default, examples) are never
// rewritten, and member names are never renamed.
//
// The input is never changed. Recursion follows the document's nesting,
// which the JSON reader bounds (kMaxJsonDepth).
#pragma once

#include "json_schema_doc/json_value.h"

namespace kestrum::json_schema {

JsonValue coerce_one_of_to_any_of_schema_node(const JsonValue& node);

}  // namespace kestrum::json_schema
