// Grammar-definition JSON: read a GrammarDef, write its rules through the
// byte form and back, then build and compare its tables as the grammar
// front-end targets do (grammar_tables.h). The reader checks every id, so a
// definition that loads must never trip the table builders.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "fuzz_support.h"
#include "grammar/grammar_def_bytes.h"
#include "grammar/grammar_def_json.h"
#include "grammar_tables.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<grammar::GrammarDef> def = grammar::grammar_def_from_json(text);
  if (!def.ok()) return 0;
  ByteWriter w;
  grammar::write_rules(w, def->rules);
  const std::vector<std::uint8_t> bytes = w.take();
  ByteReader r(bytes);
  Result<std::vector<grammar::Rule>> rules = grammar::read_rules(r);
  fuzz::check(rules.ok() && r.remaining() == 0, "rules read from JSON do not reload");
  fuzz::check(rules.value() == def->rules, "rules changed through the byte form");
  fuzz::exercise_grammar_def(def.value());
  return 0;
}
