// Parts of a schema lowered apart (isolated lowerings, as parallel work
// makes them) and merged back: the merged grammar, written out and
// compiled, must accept exactly what the same document accepts when the
// parts are anyOf branches of one lowering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/compile.h"
#include "grammar_front/kesg_dump.h"
#include "json_schema_doc/config.h"
#include "json_schema/lower.h"
#include "json_schema_string/partitions.h"
#include "support/json_schema_load_support.h"
#include "support/json_schema_test_support.h"

namespace kestrum::api {
namespace {

using json_schema_test::accepts;
using json_schema_test::byte_vocab;
using json_schema_test::compile_schema;

TEST(IsolatedFragments, MergedLoweringsAcceptWhatOneLoweringAccepts) {
  struct Case {
    const char* root;   // root keywords, without the braces
    const char* defs;   // the $defs object
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {R"("type": "integer")",
       R"({"f0": {"type": "string", "pattern": "^a+$"},
           "f1": {"type": "object", "properties": {"a": {"type": "string", "format": "date"}},
                  "additionalProperties": false}})",
       {"f0", "f1"}},
      // Open objects share the document-wide key terminals; a long bound
      // takes chunk terminals; a reference crosses into another fragment.
      {R"("type": "object", "properties": {"x": {"type": "string"}})",
       R"({"f0": {"type": "object", "properties": {"y": {"$ref": "#/$defs/f1"}},
                  "patternProperties": {"^z": {"type": "null"}}},
           "f1": {"type": "string", "maxLength": 100}})",
       {"f0", "f1"}},
      // A recursive fragment.
      {R"("type": "null")", R"({"f0": {"type": "array", "items": {"$ref": "#/$defs/f0"}, "maxItems": 2}})", {"f0"}},
  };
  const std::string long_a = "\"" + std::string(100, 'a') + "\"";
  const std::vector<std::string> texts = {
      "1", "-2", "\"aa\"", "\"ab\"", "\"\"", long_a, "\"" + std::string(101, 'a') + "\"",
      "{\"a\": \"2024-01-31\"}", "{\"a\": \"x\"}", "{}", "{\"x\": \"s\"}", "{\"x\": \"s\", \"q\": 1}", "{\"x\": 1}",
      "{\"y\": \"s\"}", "{\"y\": " + long_a + "}", "{\"z1\": null}", "{\"z1\": 1}", "{\"y\": \"s\", \"z\": null}",
      "null", "[]", "[[]]", "[[], [[]]]", "[[], [], []]", "[1]"};
  for (json_schema::JsonStringCompatMode mode :
       {json_schema::JsonStringCompatMode::Strict, json_schema::JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.root);
      const std::string document = std::string("{") + c.root + ", \"$defs\": " + c.defs + "}";
      std::string branches = std::string("{") + c.root + "}";
      std::vector<std::string> refs;
      for (const std::string& f : c.fragments) {
        refs.push_back("#/$defs/" + f);
        branches += ", {\"$ref\": \"#/$defs/" + f + "\"}";
      }
      const std::string direct_text = "{\"anyOf\": [" + branches + "], \"$defs\": " + c.defs + "}";

      Result<json_schema::SchemaDocument> doc = test_support::load_schema_text(document);
      ASSERT_TRUE(doc.ok()) << doc.error().display();
      const json_schema::JsonSchemaConfig config = json_schema::JsonSchemaConfig::from_env();
      Result<grammar::NamedGrammar> merged = json_schema::lower_schema_document_with_isolated_fragments(*doc, refs, config);
      ASSERT_TRUE(merged.ok()) << merged.error().display();
      // Generated names of the fragments come from their own ranges.
      size_t fragment_names = 0;
      for (const grammar::NamedRule& r : merged->rules) fragment_names += r.name.find("_100000") != std::string::npos;
      EXPECT_GT(fragment_names, 0u);
      ASSERT_TRUE(json_schema::prepare_json_schema_named(*merged).ok());
      BuildOptions o;
      o.optimization = Optimization::FastBuild;
      Result<constraint::Constraint> from_fragments =
          compile_with(Grammar::from_kesg(grammar_front::to_kesg(*merged)), byte_vocab(), o);
      ASSERT_TRUE(from_fragments.ok()) << from_fragments.error().display();
      Result<constraint::Constraint> direct = compile_schema(direct_text);
      ASSERT_TRUE(direct.ok()) << direct.error().display();
      for (const std::string& t : texts) EXPECT_EQ(accepts(*from_fragments, t), accepts(*direct, t)) << t;
    }
  }
}

}  // namespace
}  // namespace kestrum::api
