// Non-empty lowering and separated sequences.
//
// A separated sequence keeps separators only between item occurrences, so
// its lowering needs, per item, a symbol deriving exactly the item's
// non-empty strings, and per slice of items whether the slice can be absent
// as a whole. The steps are Lowerer methods (grammar/lower_symbols.h,
// lower_nonempty.cc): `lower_separated_sequence_inner`,
// `lower_sepseq_repetition_item_nonempty_symbol`,
// `lower_nonnullable_expr_symbol`, `lower_nonnullable_named_rule`,
// `nonnullable_terminal_symbol` and `emit_nonnullable_expr`.
//
// Semantics kept throughout: an item occurrence is a non-empty string of
// the item; an item that can match only the empty string is absent.
// The non-empty symbol of a named rule is built once per lowering (which
// also makes recursive rules terminate).
#pragma once

#include "grammar/lower_symbols.h"
