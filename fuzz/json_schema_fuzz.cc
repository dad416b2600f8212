// JSON Schema text: parse, load, lower to a named grammar and finish its
// lexer partitions (the import the compile runs), then lower the grammar
// and build and compare its tables as the grammar front-end targets do
// (grammar_tables.h). An import that fails must fail with an error, never a
// crash, a hang or an allocation the text cannot back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/invariant.h"
#include "grammar_tables.h"
#include "json_schema/lower.h"
#include "json_schema_string/partitions.h"

using namespace kestrum;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::limit_lexer_automata();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<grammar::NamedGrammar> g = [&]() -> Result<grammar::NamedGrammar> {
    try {
      Result<grammar::NamedGrammar> r = json_schema::parse_json_schema_to_named_dynamic(text);
      if (!r.ok()) return r;
      KESTRUM_TRY_VOID(json_schema::prepare_json_schema_named(r.value()));
      return r;
    } catch (const CompilationResourceLimit& e) {
      return Error::compilation(e.message);
    }
  }();
  if (g.ok()) fuzz::exercise_grammar(g.value());
  return 0;
}
