// DynamicConstraint: a union of one or more compiled constraints (its
// alternatives) over one vocabulary, and DynamicConstraintState, the
// per-sequence state that advances every live alternative together.
//
// The accepted language is the union of the alternatives' languages. The
// dynamic compile yields a union (one alternative for an ordinary grammar);
// the library interface turns a one-alternative union into a plain
// Constraint (`into_constraint`) or takes the alternatives out. Every
// per-alternative operation is delegated to the alternative's Constraint
// and ConstraintState; this file owns only the union logic.
//
// Invariants: at least one alternative; `composition_grammars` has one entry
// per alternative (primary first); alternative order is fixed at
// construction; `external_vocab_artifact_cache` always describes the
// current union (every operation that changes the union or hands out
// mutable access empties it first).
//
// Threads and lifetime: a union is built once, then read-only and may be
// shared between threads. A state refers to its union's constraints without
// a count: the union must stay alive and in place (not moved) while states
// started from it exist; hold it by shared pointer when states outlive the
// scope. A state is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "grammar/grammar_def.h"

namespace kestrum::compiler {

class DynamicConstraintState;

class DynamicConstraint {
 public:
  // Flattens the alternatives of every input union, in input order, keeping
  // the grammar list aligned. The result keeps the artifact cache only when
  // there was exactly one input. An empty list is an internal invariant
  // failure ("dynamic union requires at least one alternative").
  static DynamicConstraint from_alternatives(std::vector<DynamicConstraint> unions);
  // The first constraint is the primary; no composition grammars, no cache.
  // Empty list: the same invariant failure.
  static DynamicConstraint from_constraints(std::vector<constraint::Constraint> constraints);

  // The primary of a one-alternative union; more alternatives is an
  // internal invariant failure ("a union dynamic constraint cannot be
  // converted to one Constraint").
  constraint::Constraint into_constraint() &&;
  // The primary, then the other alternatives.
  std::vector<constraint::Constraint> into_constraints() &&;
  // Every alternative, primary first, for changes; empties the cache.
  std::vector<constraint::Constraint*> constraints_mut();
  size_t alternative_count() const { return 1 + extra_constraints.size(); }
  const constraint::Constraint& alternative(size_t i) const {
    return i == 0 ? constraint : extra_constraints.at(i - 1);
  }

  // Keeps `grammar` as the only composition grammar (one-alternative unions
  // only; another length is an internal invariant failure).
  void set_composition_grammar(grammar::GrammarDef grammar);

  // Binds the external-subgrammar placeholders (token id, subgrammar name)
  // of every alternative to its special-token terminals, replacing each
  // alternative's late grammar slots. A placeholder token carried by two
  // special-token terminals of one alternative fails with "compiled KESG
  // external subgrammar {name} has multiple hidden linker terminals"
  // (Compilation); alternatives processed before keep their new slots.
  Result<void> attach_late_grammar_placeholders(
      std::span<const std::pair<uint32_t, std::string>> placeholders);

  // One state per alternative, each from the alternative's dynamic start.
  DynamicConstraintState start() const;
  // The largest alternative mask length, in u32 words.
  uint32_t mask_len() const;

  constraint::Constraint constraint;
  std::vector<constraint::Constraint> extra_constraints;
  std::vector<std::optional<grammar::GrammarDef>> composition_grammars;
  std::shared_ptr<const std::vector<uint8_t>> external_vocab_artifact_cache;
};

class DynamicConstraintState {
 public:
  DynamicConstraintState(std::vector<constraint::ConstraintState> states, uint32_t mask_len)
      : states(std::move(states)), mask_len(mask_len) {}

  // No live alternative left.
  bool is_rejected() const { return states.empty(); }
  // Some live alternative accepts, tested in order.
  bool is_accepting() const;

  // Commits a token to every live alternative and keeps those that accept
  // it. A token no live alternative knows fails with "commit_token:
  // token_id {id} not in vocabulary or special-token terminals" and changes
  // nothing; a commit no alternative accepts fails with "commit rejected: no
  // valid parser states remain" and leaves the state rejected for good. Both
  // are State errors; the dropped alternatives' own texts are not reported.
  Result<void> commit_token(uint32_t token_id);
  // The same for raw bytes (no token lookup).
  Result<void> commit_bytes(std::span<const uint8_t> bytes);
  // The tokens every continuation must start with: the first live
  // alternative's list when every live alternative forces the same list,
  // else none.
  std::vector<uint32_t> forced() const;

  // Writes the union's mask into `mask` (at least `mask_len` words): a
  // token bit is set exactly when some live alternative allows the token,
  // an end-token bit exactly when some live alternative is accepting; words
  // past the alternatives' masks become 0, and a rejected state fills zeros.
  // Fails with "mask needs at least {mask_len} packed words" (nothing
  // written) or with the first failing alternative's error text.
  std::optional<std::string> fill_mask(std::span<uint32_t> mask) const;

  // One state per live alternative, in alternative order.
  std::vector<constraint::ConstraintState> states;
  // The union's mask length in u32 words, fixed at start.
  uint32_t mask_len = 0;
};

}  // namespace kestrum::compiler
