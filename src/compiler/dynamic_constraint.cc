// Dynamic constraint union.
#include "compiler/dynamic_constraint.h"

#include <algorithm>
#include <chrono>

#include "absl/strings/str_cat.h"
#include "base/invariant.h"
#include "base/diag.h"
#include "constraint/commit_result.h"
#include "dynamic_mask/engine_switches.h"

namespace kestrum::compiler {

using constraint::Constraint;

DynamicConstraint DynamicConstraint::from_alternatives(std::vector<DynamicConstraint> unions) {
  if (unions.empty()) fail_internal_invariant("dynamic union requires at least one alternative");
  DynamicConstraint out = std::move(unions.front());
  if (unions.size() == 1) return out;
  out.external_vocab_artifact_cache.reset();
  for (size_t i = 1; i < unions.size(); ++i) {
    DynamicConstraint& u = unions[i];
    out.extra_constraints.push_back(std::move(u.constraint));
    for (Constraint& c : u.extra_constraints) out.extra_constraints.push_back(std::move(c));
    for (auto& g : u.composition_grammars) out.composition_grammars.push_back(std::move(g));
  }
  return out;
}

DynamicConstraint DynamicConstraint::from_constraints(std::vector<Constraint> constraints) {
  if (constraints.empty()) fail_internal_invariant("dynamic union requires at least one alternative");
  DynamicConstraint out;
  out.composition_grammars.resize(constraints.size());
  out.constraint = std::move(constraints.front());
  for (size_t i = 1; i < constraints.size(); ++i)
    out.extra_constraints.push_back(std::move(constraints[i]));
  return out;
}

Constraint DynamicConstraint::into_constraint() && {
  if (!extra_constraints.empty())
    fail_internal_invariant("a union dynamic constraint cannot be converted to one Constraint");
  return std::move(constraint);
}

std::vector<Constraint> DynamicConstraint::into_constraints() && {
  std::vector<Constraint> out;
  out.reserve(alternative_count());
  out.push_back(std::move(constraint));
  for (Constraint& c : extra_constraints) out.push_back(std::move(c));
  return out;
}

std::vector<Constraint*> DynamicConstraint::constraints_mut() {
  external_vocab_artifact_cache.reset();
  std::vector<Constraint*> out{&constraint};
  for (Constraint& c : extra_constraints) out.push_back(&c);
  return out;
}

void DynamicConstraint::set_composition_grammar(grammar::GrammarDef grammar) {
  external_vocab_artifact_cache.reset();
  if (composition_grammars.size() != 1)
    fail_internal_invariant(absl::StrCat("assertion `left == right` failed: composition grammars ",
                                         composition_grammars.size(), " != 1"));
  composition_grammars[0] = std::move(grammar);
}

Result<void> DynamicConstraint::attach_late_grammar_placeholders(
    std::span<const std::pair<uint32_t, std::string>> placeholders) {
  external_vocab_artifact_cache.reset();
  for (Constraint* c : constraints_mut()) {
    c->late_grammar_slots.clear();
    for (const auto& [token, name] : placeholders) {
      const auto& specials = c->special_token_terminals;
      auto first = std::find_if(specials.begin(), specials.end(),
                                [&](const auto& st) { return st.token_id == token; });
      if (first == specials.end()) continue;
      if (std::any_of(first + 1, specials.end(), [&](const auto& st) { return st.token_id == token; }))
        return Error::compilation(absl::StrCat("compiled KESG external subgrammar ", debug_quote(name),
                                               " has multiple hidden linker terminals"));
      c->late_grammar_slots.push_back(constraint::LateGrammarSlot{name, first->terminal_id});
    }
  }
  return {};
}

DynamicConstraintState DynamicConstraint::start() const {
  std::vector<constraint::ConstraintState> states;
  states.reserve(alternative_count());
  states.push_back(constraint.start_dynamic());
  for (const Constraint& c : extra_constraints) states.push_back(c.start_dynamic());
  return DynamicConstraintState(std::move(states), mask_len());
}

uint32_t DynamicConstraint::mask_len() const {
  uint32_t n = constraint.mask_len();
  for (const Constraint& c : extra_constraints) n = std::max(n, c.mask_len());
  return n;
}

namespace {

// Keeps the states whose own commit succeeds, in their order.
template <class Commit>
Result<void> retain_committing(std::vector<constraint::ConstraintState>& states, Commit&& commit) {
  std::vector<constraint::ConstraintState> kept;
  kept.reserve(states.size());
  for (constraint::ConstraintState& s : states)
    if (commit(s).ok()) kept.push_back(std::move(s));
  states = std::move(kept);
  if (states.empty()) return Error::state(constraint::kCommitRejected);
  return {};
}

}  // namespace

Result<void> DynamicConstraintState::commit_token(uint32_t token_id) {
  const bool known = std::any_of(states.begin(), states.end(), [&](const constraint::ConstraintState& s) {
    return s.knows_token_id(token_id);
  });
  if (!known)
    return Error::state(absl::StrCat("commit_token: token_id ", token_id,
                                     " not in vocabulary or special-token terminals"));
  return retain_committing(states, [&](constraint::ConstraintState& s) { return s.commit_token_raw(token_id); });
}

Result<void> DynamicConstraintState::commit_bytes(std::span<const uint8_t> bytes) {
  return retain_committing(states, [&](constraint::ConstraintState& s) { return s.commit_bytes_raw(bytes); });
}

std::vector<uint32_t> DynamicConstraintState::forced() const {
  if (states.empty()) return {};
  std::vector<uint32_t> first = states.front().forced();
  if (first.empty()) return {};
  for (size_t i = 1; i < states.size(); ++i)
    if (states[i].forced() != first) return {};
  return first;
}

bool DynamicConstraintState::is_accepting() const {
  for (const constraint::ConstraintState& s : states)
    if (s.is_accepting()) return true;
  return false;
}

std::optional<std::string> DynamicConstraintState::fill_mask(std::span<uint32_t> mask) const {
  if (mask.size() < mask_len) return absl::StrCat("mask needs at least ", mask_len, " packed words");
  if (states.empty()) {
    std::fill(mask.begin(), mask.end(), 0u);
    return std::nullopt;
  }
  using Clock = std::chrono::steady_clock;
  const bool profile = dynamic_mask::dynamic_mask_profile_enabled(states.front().generation);
  const Clock::time_point t0 = Clock::now();
  // Every alternative's fill overwrites the whole buffer it is given (its
  // own words, then zeros), end-token bits included.
  if (Result<void> r = states.front().fill_mask(mask); !r.ok()) return r.error().display();
  if (profile)
    DiagLine(Channel::Profile, "dynamic_mask_union_alt")
        .kv("alt", 0)
        .kv("alternatives", states.size())
        .ms("ms", Clock::now() - t0)
        .emit();
  if (states.size() > 1) {
    std::vector<uint32_t> scratch(mask.size(), 0u);
    for (size_t i = 1; i < states.size(); ++i) {
      const Clock::time_point ta = Clock::now();
      if (Result<void> r = states[i].fill_mask(scratch); !r.ok()) return r.error().display();
      for (size_t k = 0; k < mask.size(); ++k) mask[k] |= scratch[k];
      std::fill(scratch.begin(), scratch.end(), 0u);
      if (profile)
        DiagLine(Channel::Profile, "dynamic_mask_union_alt")
            .kv("alt", i)
            .kv("alternatives", states.size())
            .ms("ms", Clock::now() - ta)
            .emit();
    }
  }
  if (profile)
    DiagLine(Channel::Profile, "dynamic_mask_union")
        .kv("alternatives", states.size())
        .ms("total_ms", Clock::now() - t0)
        .emit();
  return std::nullopt;
}

}  // namespace kestrum::compiler
