// Stack-set union and state pushes: how every parser algorithm collects the
// stacks it produces into one graph, and pushes a short run of states onto
// every stack.
//
// Used by the parser step (glr/parser.h), the stack-effect applications
// (glr/parser_stack_shift.h), the nondeterministic advance
// (glr/parser_nondet.h) and the admission queries (glr/parser_admissible.h).
// Pure functions over immutable shared nodes; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "glr/leveled_gss.h"
#include "glr/terminals_disallowed.h"

namespace kestrum::glr {

// The parser's stack sets: u32 states, each stack carrying the terminals
// that lookahead has excluded on its path.
using ParseGss = Gss<TerminalsDisallowed>;

// `acc` becomes the union of `acc` and `other`. An empty operand builds no
// node: an empty `acc` takes `other` itself (same root). Equal stacks from
// both sides become one stack whose accumulator is the merge of theirs.
void merge_into(ParseGss& acc, ParseGss other);

// `g` with `states` pushed in order (the last ends on top); an empty list
// returns `g` itself.
ParseGss push_states(ParseGss g, std::span<const std::uint32_t> states);

}  // namespace kestrum::glr
