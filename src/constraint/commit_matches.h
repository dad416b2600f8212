// Which matches of a commit scan the commit acts on.
//
// `ActionableTerminals` summarises, for one stack set, the terminals some
// top state has a parser action for; `is_actionable_terminal` asks it.
// `collect_unique_actionable_matches` turns a scan's matches into the list
// the general commit path advances over: ignore-terminal matches tagged as
// ignored, actionable ones kept, the rest dropped, (width, terminal)
// repeats removed. `collect_unique_actionable_reusable_matches` is the same
// selection over a reusable scan's records, without repeat removal.
//
// Pure reads of the constraint and the stack set; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "constraint/constraint.h"
#include "glr/parser_union.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::constraint {

class ActionableTerminals {
 public:
  struct NoRestriction {};
  struct DirectRegularSet {
    BitSet terminals;
  };
  struct SingleTop {
    std::uint32_t state;
  };
  struct WideFrontier {
    std::size_t index;
  };
  struct TopList {
    absl::InlinedVector<std::uint32_t, 8> states;
  };
  using Variant = std::variant<NoRestriction, DirectRegularSet, SingleTop, WideFrontier, TopList>;

  explicit ActionableTerminals(Variant v) : v_(std::move(v)) {}
  static ActionableTerminals from_gss(const Constraint& c, const glr::ParseGss& g);
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Whether parser state `s` has an action for `t` (0xFFFFFFFF: end of
// input), read from the template parser's possible sets or the table's
// advance rows (action rows when those do not cover every state).
bool parser_state_has_action(const Constraint& c, std::uint32_t s, std::uint32_t t);

// Without a summary every terminal is actionable.
bool is_actionable_terminal(const std::optional<ActionableTerminals>& a, const Constraint& c,
                            std::uint32_t t);

// One unique actionable match of a scan.
struct NormalizedMatch {
  std::size_t width = 0;
  std::uint32_t terminal = 0;
  bool ignored = false;
  friend bool operator==(const NormalizedMatch&, const NormalizedMatch&) = default;
};
using NormalizedMatches = absl::InlinedVector<NormalizedMatch, 16>;

// `dedup` (cleared first) serves lists of more than 16 matches; without one
// a local set is used.
NormalizedMatches collect_unique_actionable_matches(
    const Constraint& c, const std::optional<ActionableTerminals>& actionable,
    std::optional<std::uint32_t> ignore_terminal, std::span<const tokenizer::TokenizerMatch> matches,
    absl::flat_hash_set<std::pair<std::size_t, std::uint32_t>>* dedup);

// A selected record of a reusable scan (the record itself is carried, not
// read).
struct SelectedMatch {
  const tokenizer::TokenizerMatch* match = nullptr;
  std::uint32_t terminal = 0;
  bool ignored = false;
};
absl::InlinedVector<SelectedMatch, 16> collect_unique_actionable_reusable_matches(
    const Constraint& c, const std::optional<ActionableTerminals>& actionable,
    std::optional<std::uint32_t> ignore_terminal, std::span<const tokenizer::TokenizerMatch> matches);

}  // namespace kestrum::constraint
