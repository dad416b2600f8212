// Wire forms of lexer expressions: the binary form written into saved
// constraints (and fed byte for byte into content digests, so equal
// expressions always give equal bytes) and the read-only JSON form of
// grammar-definition JSON. `Expr::serialize`, `Expr::serialized_size`,
// `Expr::deserialize` and `Expr::deserialize_json` (expr.h) are implemented
// in expr_wire.cc; this header adds the JSON reader that enclosing JSON
// records call with their own nesting budget.
//
// Binary layout (little-endian, no header): u32 variant index, then
//   0 U8Seq     u64 length, bytes          1 U8Class  U8Set (32 bytes)
//   2 Dfa       lexer DFA record           3 Intersect expr, intersect
//   4 Seq       u64 count, expressions     5 Choice   u64 count, expressions
//   6 Exclude   expr, exclude              7 Repeat   expr, u64 min, u8 tag
//                                                     (0 none, 1 some) [u64 max]
//   8 Shared    the inner expression       9 Epsilon  nothing
//
// JSON: {"U8Seq": [b, ...]}, {"U8Class": {"lo": n, "hi": n}}, {"Dfa": ...},
// {"Intersect": {"expr": E, "intersect": E}}, {"Seq": [E, ...]},
// {"Choice": [E, ...]}, {"Exclude": {"expr": E, "exclude": E}},
// {"Repeat": {"expr": E, "min": n, "max": n|null}}, {"Shared": E},
// "Epsilon" or {"Epsilon": null}. Struct variants also accept the array of
// their fields in order.
//
// Readers take untrusted bytes: binary reading uses an explicit stack and
// checks every count against the remaining input; JSON nesting is bounded
// by the budget. Any thread; no shared state.
#pragma once

#include <simdjson.h>

#include "base/error.h"
#include "lexer/expr.h"

namespace kestrum::lexer {

// Nesting budget of a JSON document: entering an array or object spends
// one unit, and spending the last unit fails with "recursion limit
// exceeded" (so at most 127 levels nest).
inline constexpr int kJsonNestingBudget = 128;

// Reads one expression from an on-demand JSON value, spending `budget` for
// every array and object it enters (restored on return).
Result<Expr> expr_from_json(simdjson::ondemand::value value, int& budget);

}  // namespace kestrum::lexer
