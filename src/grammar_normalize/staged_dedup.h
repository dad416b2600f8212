// Deduplication of the live rules of a staged edit: drops every live rule
// whose right-hand side equals (after single-production nonterminals are
// expanded in place, capped at kMaxFlattenedSymbols) that of an earlier
// live rule of the same left-hand side. Only handles are removed; the
// decisions are those dedup_rules() makes for the live rules in handle
// order.
#pragma once

#include "grammar_normalize/rule_edit.h"

namespace kestrum::grammar_normalize {

void dedup_edit(Edit& edit);

}  // namespace kestrum::grammar_normalize
