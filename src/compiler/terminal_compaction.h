// Terminal compaction: shrinks a flat grammar's terminal list to the
// terminals still in use, merging indistinguishable ones, and renumbers
// every place that names a terminal.
//
// Grammar transforms (inlining, merging, the reduction-length bound) leave
// terminals behind that no rule mentions any more, and a terminal list may
// hold several terminals that match exactly the same way. Tokenizers and
// tables are built per terminal, so both cost compile time and run-time
// states. `compact_unused_terminals` runs at the end of every transform
// driver (compiler/grammar_transforms.h) and in the dynamic compile.
//
// Two terminals share one new id only when their identity keys are equal:
// same kind and content (literal bytes; pattern text and its UTF-8 flag;
// expression structure; special token id), same "is the ignore terminal"
// flag, same lexer partition name (or none) and same residual isolation
// class (or none). The `id` field is not part of the key.
//
// Pure functions of their arguments; single-threaded per call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "grammar/grammar_def.h"

namespace kestrum::compiler {

// Rewrites `grammar` in place; false when it is already compact (every
// terminal used, ids equal to positions, keys pairwise distinct), in which
// case nothing at all is touched. Kept terminals keep their relative order
// and are numbered densely from 0; a group of equal terminals collapses onto
// its lowest position.
//
// A reference to a terminal outside the list (in a rule, as the ignore
// terminal, or as a direct-regular automaton label) stops with an internal
// invariant failure naming the id, before anything is changed.
bool compact_unused_terminals(grammar::GrammarDef& grammar);

// The display-name map renumbered through `renumbering` (old id -> new id):
// names of ids without a new id are dropped; when several old ids land on
// one new id the name of the largest old id wins.
std::map<uint32_t, std::string> remap_terminal_names(
    const std::map<uint32_t, std::string>& names,
    const std::map<uint32_t, uint32_t>& renumbering);

}  // namespace kestrum::compiler
