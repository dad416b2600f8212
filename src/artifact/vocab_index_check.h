// The check of a saved dynamic mask vocabulary index against the token
// table of the constraint it was loaded with.
//
// The saved index is read for its structure only (every index inside its
// arrays); its meaning is checked here before a walker reads it: the trie
// is a tree reached from the root, every token node spells the bytes of
// each token id its alias entry names, every token of the table is named
// exactly once, and the derived walk tables equal those recomputed from
// the nodes, edges and labels. A damaged index would otherwise fill masks
// that disagree with what commits accept.
#pragma once

#include "base/error.h"
#include "constraint/constraint.h"

namespace kestrum::artifact {

// "saved dynamic mask vocabulary ..." (Serialization) on the first problem.
Result<void> check_saved_dynamic_vocab(const constraint::Constraint& c, const constraint::DynamicMaskVocab& v);

}  // namespace kestrum::artifact
