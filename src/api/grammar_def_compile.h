// Compiling a grammar-definition JSON document (the flat grammar form, no
// importer in between) for a vocabulary: repository tooling reaches the
// compiler with a grammar it built or stored itself.
//
// Runs on the caller's thread; the compile itself uses the compile pool.
#pragma once

#include <string_view>

#include "base/error.h"
#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// Reads `text` ("Grammar parse error: invalid GrammarDef JSON: ..." when it
// does not read) and compiles it; internal invariants and resource limits of
// the compile come back as errors.
Result<constraint::Constraint> compile_grammar_def_json(std::string_view text, const Vocab& vocab);

}  // namespace kestrum::api
