// The grammar model as the front ends see it: the front ends build the
// NamedGrammar values of the grammar role and call its terminal
// resolution, transforms and lowering, so every name of kestrum::grammar is
// visible in kestrum::grammar_front.
#pragma once

#include "grammar/grammar_expr.h"

namespace kestrum::grammar_front {
using namespace ::kestrum::grammar;  // NOLINT(google-build-using-namespace)
}  // namespace kestrum::grammar_front
