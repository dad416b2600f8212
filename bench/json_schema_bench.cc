// JSON Schema compile and mask time: 20 realistic schemas (API responses,
// configuration files, nested arrays of objects, enums, bounded numbers and
// strings) compiled with FAST_BUILD over the Llama 3 vocabulary (128,256
// tokens). Each benchmark compiles its schema (the iteration time) and then
// fills the mask at every step of a sample instance committed token by
// token; the counters give the compile time and the median and worst mask
// fill per step.
//
// BM_JsonSchemaExtra adds open objects that share key exclusions, long
// bounded strings and unanchored patterns.
//
// BM_JsonSchemaImport times the schema import alone for the same schemas
// (schema text to the prepared named grammar: parse, load, lower, finish
// the lexer partitions), the part of the compile the vocabulary does not
// dominate; it needs no vocabulary.
//
// Needs ../shared/vocab/llama3/tokenizer.json; without it every benchmark
// skips with a message.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/compile.h"
#include "api/grammar.h"
#include "json_schema/lower.h"
#include "json_schema_doc/config.h"
#include "json_schema_string/partitions.h"
#include "shared_vocab.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

using bench_support::llama3_vocab;
using bench_support::greedy_tokens;

struct SchemaCase {
  const char* name;
  const char* schema;
  const char* instance;  // json.dumps layout
};

const SchemaCase kCases[] = {
    {"user_profile",
     R"({"type": "object", "properties": {"id": {"type": "integer", "minimum": 1}, "name": {"type": "string", "minLength": 1, "maxLength": 64}, "email": {"type": "string"}, "age": {"type": "integer", "minimum": 0, "maximum": 150}, "active": {"type": "boolean"}}, "required": ["id", "name", "email"], "additionalProperties": false})",
     R"({"id": 42, "name": "Ada Lovelace", "email": "ada@example.com", "age": 36, "active": true})"},
    {"paginated_list",
     R"({"type": "object", "properties": {"page": {"type": "integer", "minimum": 1}, "per_page": {"type": "integer", "minimum": 1, "maximum": 100}, "total": {"type": "integer", "minimum": 0}, "items": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string"}, "title": {"type": "string"}}, "required": ["id", "title"], "additionalProperties": false}}}, "required": ["page", "per_page", "total", "items"], "additionalProperties": false})",
     R"({"page": 1, "per_page": 2, "total": 7, "items": [{"id": "a1", "title": "First"}, {"id": "b2", "title": "Second"}]})"},
    {"error_response",
     R"({"type": "object", "properties": {"error": {"type": "object", "properties": {"code": {"type": "integer", "minimum": 400, "maximum": 599}, "message": {"type": "string"}, "details": {"type": "array", "items": {"type": "string"}}}, "required": ["code", "message"], "additionalProperties": false}}, "required": ["error"], "additionalProperties": false})",
     R"({"error": {"code": 404, "message": "Not found", "details": ["no such user"]}})"},
    {"weather",
     R"({"type": "object", "properties": {"city": {"type": "string"}, "temperature_c": {"type": "number", "minimum": -90, "maximum": 60}, "conditions": {"enum": ["sunny", "cloudy", "rain", "snow", "fog"]}, "humidity": {"type": "number", "minimum": 0, "maximum": 1}}, "required": ["city", "temperature_c", "conditions"], "additionalProperties": false})",
     R"({"city": "Oslo", "temperature_c": -3.5, "conditions": "snow", "humidity": 0.82})"},
    {"app_config",
     R"({"type": "object", "properties": {"server": {"type": "object", "properties": {"host": {"type": "string"}, "port": {"type": "integer", "minimum": 1, "maximum": 65535}, "tls": {"type": "boolean"}}, "required": ["host", "port"], "additionalProperties": false}, "log_level": {"enum": ["debug", "info", "warn", "error"]}, "workers": {"type": "integer", "minimum": 1, "maximum": 64}}, "required": ["server"], "additionalProperties": false})",
     R"({"server": {"host": "0.0.0.0", "port": 8080, "tls": false}, "log_level": "info", "workers": 8})"},
    {"feature_flags",
     R"({"type": "object", "additionalProperties": {"type": "boolean"}, "maxProperties": 16})",
     R"({"new_ui": true, "beta_search": false, "dark_mode": true})"},
    {"order",
     R"({"type": "object", "properties": {"order_id": {"type": "string"}, "customer": {"$ref": "#/$defs/customer"}, "lines": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/line"}}, "status": {"enum": ["pending", "paid", "shipped", "cancelled"]}}, "required": ["order_id", "customer", "lines", "status"], "additionalProperties": false, "$defs": {"customer": {"type": "object", "properties": {"name": {"type": "string"}, "vip": {"type": "boolean"}}, "required": ["name"], "additionalProperties": false}, "line": {"type": "object", "properties": {"sku": {"type": "string"}, "qty": {"type": "integer", "minimum": 1}, "price": {"type": "number", "minimum": 0}}, "required": ["sku", "qty", "price"], "additionalProperties": false}}})",
     R"({"order_id": "A-1001", "customer": {"name": "Bob", "vip": false}, "lines": [{"sku": "X1", "qty": 2, "price": 9.99}, {"sku": "Y2", "qty": 1, "price": 120.0}], "status": "paid"})"},
    {"tree",
     R"({"$defs": {"node": {"type": "object", "properties": {"label": {"type": "string"}, "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}}, "required": ["label"], "additionalProperties": false}}, "$ref": "#/$defs/node"})",
     R"({"label": "root", "children": [{"label": "a", "children": []}, {"label": "b"}]})"},
    {"matrix",
     R"({"type": "array", "items": {"type": "array", "items": {"type": "number"}, "minItems": 3, "maxItems": 3}, "minItems": 1, "maxItems": 8})",
     R"([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])"},
    {"tool_call",
     R"({"type": "object", "properties": {"name": {"enum": ["search", "lookup", "calculate"]}, "arguments": {"type": "object", "properties": {"query": {"type": "string", "maxLength": 200}, "limit": {"type": "integer", "minimum": 1, "maximum": 50}}, "required": ["query"], "additionalProperties": false}}, "required": ["name", "arguments"], "additionalProperties": false})",
     R"({"name": "search", "arguments": {"query": "constrained decoding", "limit": 5}})"},
    {"sentiment",
     R"({"type": "object", "properties": {"label": {"enum": ["positive", "negative", "neutral"]}, "confidence": {"type": "number", "minimum": 0, "maximum": 1}}, "required": ["label", "confidence"], "additionalProperties": false})",
     R"({"label": "positive", "confidence": 0.93})"},
    {"entities",
     R"({"type": "array", "items": {"type": "object", "properties": {"text": {"type": "string"}, "type": {"enum": ["PERSON", "ORG", "LOC", "DATE", "MISC"]}, "start": {"type": "integer", "minimum": 0}, "end": {"type": "integer", "minimum": 0}}, "required": ["text", "type", "start", "end"], "additionalProperties": false}})",
     R"([{"text": "Ada", "type": "PERSON", "start": 0, "end": 3}, {"text": "London", "type": "LOC", "start": 17, "end": 23}])"},
    {"package_manifest",
     R"({"type": "object", "properties": {"name": {"type": "string", "minLength": 1, "maxLength": 214}, "version": {"type": "string"}, "private": {"type": "boolean"}, "dependencies": {"type": "object", "additionalProperties": {"type": "string"}}, "scripts": {"type": "object", "additionalProperties": {"type": "string"}}}, "required": ["name", "version"], "additionalProperties": false})",
     R"({"name": "demo", "version": "1.0.0", "dependencies": {"left-pad": "^1.3.0"}, "scripts": {"test": "jest"}})"},
    {"geo_point_list",
     R"({"type": "array", "items": {"type": "object", "properties": {"lat": {"type": "number", "minimum": -90, "maximum": 90}, "lon": {"type": "number", "minimum": -180, "maximum": 180}}, "required": ["lat", "lon"], "additionalProperties": false}, "maxItems": 100})",
     R"([{"lat": 59.91, "lon": 10.75}, {"lat": -33.87, "lon": 151.21}])"},
    {"event_union",
     R"({"anyOf": [{"type": "object", "properties": {"kind": {"const": "click"}, "x": {"type": "integer"}, "y": {"type": "integer"}}, "required": ["kind", "x", "y"], "additionalProperties": false}, {"type": "object", "properties": {"kind": {"const": "key"}, "key": {"type": "string", "maxLength": 16}}, "required": ["kind", "key"], "additionalProperties": false}]})",
     R"({"kind": "key", "key": "Enter"})"},
    {"nullable_fields",
     R"({"type": "object", "properties": {"nickname": {"type": ["string", "null"]}, "score": {"type": ["number", "null"]}, "tags": {"type": ["array", "null"], "items": {"type": "string"}}}, "required": ["nickname", "score", "tags"], "additionalProperties": false})",
     R"({"nickname": null, "score": 7.5, "tags": ["a", "b"]})"},
    {"db_connection",
     R"({"type": "object", "properties": {"driver": {"enum": ["postgres", "mysql", "sqlite"]}, "host": {"type": "string"}, "port": {"type": "integer", "minimum": 1, "maximum": 65535}, "pool": {"type": "object", "properties": {"min": {"type": "integer", "minimum": 0}, "max": {"type": "integer", "minimum": 1, "maximum": 1000}}, "additionalProperties": false}, "timeout_s": {"type": "number", "exclusiveMinimum": 0, "maximum": 300}}, "required": ["driver"], "additionalProperties": false})",
     R"({"driver": "postgres", "host": "db.internal", "port": 5432, "pool": {"min": 2, "max": 20}, "timeout_s": 2.5})"},
    {"survey_answers",
     R"({"type": "object", "properties": {"respondent": {"type": "integer"}, "answers": {"type": "array", "items": {"type": "object", "properties": {"question": {"type": "integer", "minimum": 1, "maximum": 40}, "rating": {"enum": [1, 2, 3, 4, 5]}, "comment": {"type": "string", "maxLength": 500}}, "required": ["question", "rating"], "additionalProperties": false}, "maxItems": 40}}, "required": ["respondent", "answers"], "additionalProperties": false})",
     R"({"respondent": 17, "answers": [{"question": 1, "rating": 4}, {"question": 2, "rating": 5, "comment": "great"}]})"},
    {"chat_messages",
     R"({"type": "array", "items": {"type": "object", "properties": {"role": {"enum": ["system", "user", "assistant"]}, "content": {"type": "string"}}, "required": ["role", "content"], "additionalProperties": false}, "minItems": 1})",
     R"([{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}])"},
    {"tuple_record",
     R"({"type": "array", "prefixItems": [{"type": "string"}, {"type": "integer", "minimum": 0}, {"type": "boolean"}], "items": false, "minItems": 3})",
     R"(["row-1", 12, true])"},
};

// Beyond the 20 (their figures stay comparable): documents whose open
// objects list names that other open objects take as additional keys,
// long bounded strings, unanchored patterns and fused members.
const SchemaCase kExtraCases[] = {
    {"open_records",
     R"({"type": "object", "properties": {"user": {"type": "object", "properties": {"id": {"type": "integer"}, "name": {"type": "string"}}, "required": ["id"]}, "meta": {"type": "object", "properties": {"created": {"type": "string"}, "id": {"type": "string"}}}, "tags": {"type": "object", "additionalProperties": {"type": "string"}}}, "required": ["user", "meta"], "additionalProperties": false})",
     R"({"user": {"id": 7, "name": "Ada", "created": "yesterday", "role": "admin"}, "meta": {"created": "2024-01-01", "name": "import", "source": "api"}, "tags": {"id": "x1", "env": "prod"}})"},
    {"long_text",
     R"({"type": "object", "properties": {"title": {"type": "string", "maxLength": 200}, "body": {"type": "string", "minLength": 10, "maxLength": 3000}}, "required": ["title", "body"], "additionalProperties": false})",
     R"({"title": "Release notes", "body": "This release makes long bounded strings cheaper to compile: they are cut into chunks that the grammar repeats, so no single terminal holds thousands of copies of a string character, and the mask stays small while the string is being written."})"},
    {"pattern_fields",
     R"({"type": "object", "properties": {"sku": {"type": "string", "pattern": "[A-Z]{3}-[0-9]+"}, "status": {"type": "string", "pattern": "ok|failed"}, "code": {"type": "string", "pattern": "^[a-z]+$"}}, "required": ["sku", "status", "code"], "additionalProperties": false})",
     R"({"sku": "item ABC-1234, spare", "status": "all ok", "code": "alpha"})"},
    // Members whose key is fused with a format, pattern or nullable string
    // value into one terminal.
    {"fused_fields",
     R"({"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "created": {"type": "string", "format": "date-time"}, "note": {"type": ["string", "null"]}, "code": {"type": "string", "pattern": "^[A-Z]{3}-[0-9]{4}$"}, "parent": {"type": ["string", "null"], "format": "uuid"}}, "required": ["id", "created", "code"], "additionalProperties": false})",
     R"({"id": "123e4567-e89b-12d3-a456-426614174000", "created": "2024-05-01T12:30:00Z", "note": null, "code": "ABC-1234", "parent": "123e4567-e89b-12d3-a456-426614174001"})"},
};

void BM_JsonSchema(benchmark::State& state, const SchemaCase* c) {
  json_schema::ScopedCompatMode strict(json_schema::JsonStringCompatMode::Strict);
  const Vocab* vocab = llama3_vocab();
  if (vocab == nullptr) {
    state.SkipWithError("llama3 tokenizer.json not found under ../shared/vocab; skipped");
    return;
  }
  api::BuildOptions options;
  options.optimization = api::Optimization::FastBuild;
  std::shared_ptr<const constraint::Constraint> compiled;
  for (auto _ : state) {
    Result<constraint::Constraint> r =
        api::compile_with(api::Grammar::from_json_schema(c->schema), *vocab, options);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    compiled = std::make_shared<const constraint::Constraint>(std::move(r).value());
  }
  // Mask fills along the sample instance (outside the timed loop).
  std::vector<constraint::ConstraintState> states;
  constraint::ConstraintState s = compiled->start();
  for (std::uint32_t id : greedy_tokens(*vocab, c->instance)) {
    states.push_back(s.clone());
    if (!s.commit_token(id).ok()) {
      state.SkipWithError("the sample instance is rejected");
      return;
    }
  }
  if (!s.is_accepting()) {
    state.SkipWithError("the sample instance is not complete");
    return;
  }
  std::vector<std::uint32_t> words(compiled->mask_len(), 0u);
  std::vector<double> per_step;
  for (constraint::ConstraintState& st : states) {
    std::vector<double> runs;
    for (int rep = 0; rep < 3; ++rep) {
      st.clear_cached_mask();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = st.fill_mask(words).ok();
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ok);
      runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(runs.begin(), runs.end());
    per_step.push_back(runs[1]);
  }
  std::sort(per_step.begin(), per_step.end());
  state.counters["steps"] = static_cast<double>(per_step.size());
  state.counters["median_mask_us"] = per_step[per_step.size() / 2];
  state.counters["worst_mask_us"] = per_step.back();
}

void BM_JsonSchemaImport(benchmark::State& state, const SchemaCase* c) {
  json_schema::ScopedCompatMode strict(json_schema::JsonStringCompatMode::Strict);
  std::size_t rules = 0;
  for (auto _ : state) {
    Result<grammar::NamedGrammar> g = json_schema::parse_json_schema_to_named_dynamic(c->schema);
    if (!g.ok() || !json_schema::prepare_json_schema_named(*g).ok()) {
      state.SkipWithError("the schema does not import");
      return;
    }
    rules = g->rules.size();
    benchmark::DoNotOptimize(rules);
  }
  state.counters["rules"] = static_cast<double>(rules);
}

const int kRegistered = [] {
  for (const SchemaCase& c : kCases)
    benchmark::RegisterBenchmark((std::string("BM_JsonSchema/") + c.name).c_str(), BM_JsonSchema, &c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  for (const SchemaCase& c : kExtraCases)
    benchmark::RegisterBenchmark((std::string("BM_JsonSchemaExtra/") + c.name).c_str(), BM_JsonSchema, &c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  for (std::span<const SchemaCase> cases : {std::span<const SchemaCase>(kCases), std::span<const SchemaCase>(kExtraCases)})
    for (const SchemaCase& c : cases)
      benchmark::RegisterBenchmark((std::string("BM_JsonSchemaImport/") + c.name).c_str(), BM_JsonSchemaImport, &c)
          ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
