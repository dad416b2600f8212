// Large bounded repeats: a bounded repeat whose upper bound exceeds 4095
// unrolls into too many lexer states to compile explicitly. The compile
// paths test for them to route such terminals elsewhere (virtual runtimes)
// and to skip analyses whose cost grows with the bound.
#pragma once

#include <cstdint>

#include "lexer/expr.h"

namespace kestrum::lexer_compiler {

// Upper bounds above this make a repeat "large".
inline constexpr uint64_t kLargeBoundedRepeatLimit = 4095;

// Whether the expression contains, anywhere (through Shared nodes), a
// bounded repeat whose upper bound exceeds 4095. Iterative.
bool expression_contains_large_bounded_repeat(const lexer::Expr& expr);

}  // namespace kestrum::lexer_compiler
