// EBNF grammar text: parse, lower, build the LALR and LR(1) tables and
// compare them (grammar_tables.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grammar_front/ebnf.h"
#include "grammar_tables.h"

using namespace kestrum;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::limit_lexer_automata();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<grammar::NamedGrammar> g = grammar_front::ebnf::parse_ebnf_to_named(text);
  if (g.ok()) fuzz::exercise_grammar(g.value());
  return 0;
}
