// KESG grammar text: parse, lower, build the LALR and LR(1) tables and
// compare them (grammar_tables.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grammar/kesg.h"
#include "grammar_tables.h"

using namespace kestrum;

// Lexer determinization stops at a lower state limit than by default, so
// that inputs needing huge automata end in well under a second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KESTRUM_LEXER_MAX_DFA_STATES", "20000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<grammar::NamedGrammar> g = grammar::from_kesg(text);
  if (g.ok()) fuzz::exercise_grammar(g.value());
  return 0;
}
