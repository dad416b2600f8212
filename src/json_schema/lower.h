// The lowering of a loaded schema document to a named grammar, and the
// import entry from schema text.
//
// The grammar accepts the JSON texts of the values the schema allows,
// written in one layout: ", " between items, ": " after keys, no other
// whitespace (Python's json.dumps default). Object members appear in the
// order the schema lists its properties, then any additional members.
//
// Built-in rules come first: JSON_STRING_CHAR (internal), JSON_STRING, in
// the llguidance compatibility mode JSON_KEY_STRING_CHAR and JSON_KEY_STRING,
// then JSON_ITEM_SEPARATOR, JSON_KEY_SEPARATOR, JSON_INTEGER, JSON_NUMBER,
// JSON_BOOL, JSON_NULL, json_array, json_object, json_value; the finishing
// step keeps only the rules the start rule reaches.
//
// What is lowered exactly: true/false schemas; type (one or several);
// const and enum (values checked against their sibling keywords, patterns
// and formats included, json_schema_string/string_format.h); string
// minLength/maxLength, pattern (json_schema_string/string_pattern.h) and the
// recognised formats; number and integer minimum/maximum/exclusive bounds and
// multipleOf; array items/prefixItems/minItems/maxItems;
// object properties/required/additionalProperties, patternProperties (up to
// 3; a listed name takes the schemas of the patterns it matches too),
// propertyNames (string keywords; listed names outside it cannot appear),
// minProperties/maxProperties (a rule per member index and count so far)
// and dependentRequired (one alternative per presence pattern of the
// optional members it mentions; members it names that are not listed come
// after the listed ones); anyOf (oneOf is read as
// anyOf unless the coercion is switched off); allOf by merging its
// branches (objects key by key: each key meets the schemas both branches
// give it, closed branches included; several patterns or multiples as
// intersections); not of types, of a not, or of const/enum values (every
// JSON spelling of an excluded string is subtracted); local $ref/$defs,
// recursion included.
//
// Objects with listed properties and no pattern or key schema become one
// member automaton (json_schema/object_fixed_body.cc) where the count
// bounds and dependencies fit it; anyOf of objects is factored into one
// object with a presence group, merged over a string discriminator, read
// as one variant automaton, or pruned of branches another accepts in
// full (json_schema/combinator_lower.cc). KESTRUM_JSON_SCHEMA_FIXED_OBJECT_
// AUTOMATA=0 switches these forms off (the same language, member by
// member).
//
// Everything else that narrows the language is refused with an import
// error ("{location}: {message}"), never dropped: patterns outside the
// supported dialect, bounds and multiples too long to write exactly, the
// other not keywords, allOf of objects whose patternProperties and closed
// additional properties cannot be merged exactly, remote references. A
// format the importer does not recognise is an annotation.
//
// Reference targets are lowered from a work list, so the native recursion
// is bounded by the nesting of one schema document (which the JSON reader
// bounds); inlining references into allOf keeps the set of references being
// inlined and refuses a cycle.
//
// Runs on the calling thread; reads the calling thread's string
// compatibility mode through the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "json_schema_doc/config.h"
#include "json_schema_doc/schema_model.h"

namespace kestrum::json_schema {

// Strings whose maxLength reaches this become bounded repeats the lexer
// compiler cannot build yet: refused as a resource limit.
inline constexpr uint64_t kMaxBoundedStringLength = 4096;

Result<grammar::NamedGrammar> lower_schema_document(const SchemaDocument& doc,
                                                    const JsonSchemaConfig& config);

// The lowering with parts lowered apart, as parallel work lowers them: each
// definition named in `fragment_refs` (keys as references write them,
// "#/$defs/x") is lowered in an isolated lowering whose generated names
// start at `counter_base` plus one million per fragment, and merged back;
// the start rule admits the root's values and the fragments'. For tests of
// the merge.
Result<grammar::NamedGrammar> lower_schema_document_with_isolated_fragments(
    const SchemaDocument& doc, const std::vector<std::string>& fragment_refs, const JsonSchemaConfig& config,
    uint64_t counter_base = 1000000000);

// Schema text -> named grammar: parse, oneOf rewrite (unless switched off),
// feature scan, load, lower. The compile runs prepare_json_schema_named
// on the result.
Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view text);

}  // namespace kestrum::json_schema
