// Test support for the JSON Schema front end: a schema text parsed and
// loaded the way the compile does it, without the oneOf rewrite or the
// size check.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/load.h"

namespace kestrum::test_support {

inline Result<json_schema::SchemaDocument> load_schema_text(std::string_view text) {
  KESTRUM_TRY(json_schema::JsonValue doc, json_schema::parse_json(text));
  json_schema::DocumentFeatures f;
  json_schema::scan_document_features(doc, f);
  return json_schema::load_document_with_features(doc, f);
}

}  // namespace kestrum::test_support
