// Hidden left recursion removed from a staged edit by left-corner
// expansion: a rule that starts, after a nullable prefix, with another
// member of its own left-boundary cycle is replaced by the rules obtained
// by expanding that member until the leftmost symbol is the rule's own
// left-hand side or lies outside the cycle; the nullable prefix is also
// dropped in copies. Passes repeat until no cycle of two or more
// nonterminals is left. Direct left recursion stays.
#pragma once

#include <vector>

#include "grammar_normalize/rule_edit.h"

namespace kestrum::grammar_normalize {

// True when any pass removed or added a rule. More passes than a grammar
// of this size can need is an internal invariant failure.
bool eliminate_hidden_left_recursion(Edit& edit);
// The same over a plain list: expanded rules removed, new rules appended
// after the others, in the order the passes made them.
bool eliminate_hidden_left_recursion(std::vector<Rule>& rules);

}  // namespace kestrum::grammar_normalize
