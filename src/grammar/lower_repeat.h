// Counted repetitions in the lowering: the tree shapes and their settings.
//
// A `Repeat` with a Range quantifier (exactly n, at least n, n to m times)
// becomes a small tree of anonymous nonterminals over the repeated item's
// flat symbol X. Trees are memoized per lowering by (X, counts), so every
// count of every item is built once; the shape is chosen from the
// environment at each use and is not part of the memo keys. The builders
// are Lowerer methods (grammar/lower_symbols.h, lower_repeat.cc); this
// header holds the shapes and the setting readers.
//
// Threading: the readers only read the environment.
#pragma once

#include <cstdint>

namespace kestrum::grammar {

// How exact-count trees split and how ranges are chained.
//   Balanced      exact n = exact(n/2) exact(n - n/2); ranges as exact(lo)
//                 followed by a power-of-two "0..hi-lo" tree (the default)
//   Left, Right   exact n = exact(n-1) X  /  X exact(n-1); ranges as chains
//                 of range nodes with flat buckets of alternatives
//   Countdown     ranges as a chain where each node has at most one rule
//                 starting with X
//   LeftBalanced  as Balanced
enum class RepeatTreeShape : uint8_t {
  Balanced = 0,
  Left = 1,
  Right = 2,
  Countdown = 3,
  LeftBalanced = 4,
};

// Where the item list of a separated sequence is split (numbered apart from
// RepeatTreeShape).
enum class SeparatedSequenceShape : uint8_t {
  Balanced = 0,
  Left = 1,
  Right = 2,
  LeftBalanced = 3,
};

// KESTRUM_REPEAT_TREE_SHAPE, read at each call: exactly "balanced",
// "left", "countdown"/"deterministic", "leftbalanced"/"left_balanced"; any
// other set value (other letter cases included) means Right; unset or not
// UTF-8 means Balanced.
RepeatTreeShape repeat_shape();
// KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET / KESTRUM_LEFT_REPEAT_RANGE_BACK_BUCKET:
// unsigned decimal with an optional leading '+', no blanks; 128 otherwise.
uint64_t right_repeat_range_front_bucket();
uint64_t left_repeat_range_back_bucket();

// KESTRUM_ORDERED_OBJECT_SHAPE, read at each call: trimmed, ASCII lower
// case: "balanced"; "right"/"factored"; "leftbalanced", "left-balanced",
// "left_balanced"; anything else (unset included) means Left.
SeparatedSequenceShape comma_sep_shape();

}  // namespace kestrum::grammar
