// AnalyzedGrammar: a flat grammar in the form LR table construction reads.
//
// The rules (from a GrammarDef with an augmented start rule in front), a
// display name per terminal and nonterminal, the nullable set, FIRST and
// FOLLOW bit sets per nonterminal, the rules grouped by left-hand side, and
// the few definition values the table builders pass through unchanged.
//
// Built once per compile by `from_grammar_def` (static and dynamic compile
// paths) or by `from_composed_rules` (linking table-free parsers, composed
// grammars, scoped follow analysis). Immutable after construction, except
// that the static compile path may set extra `special_token_terminals` bits
// before sharing it; then shared read-only (std::shared_ptr<const ...>) by
// any number of threads. Construction is single-threaded and keeps no state
// between calls.
//
// Bit numbering of `first` and `follow`: bit t (t < num_terminals) is
// terminal t; bit `num_terminals` is end of input, also set by a
// `Terminal(0xFFFFFFFF)` in a right-hand side. Other terminal ids at or past
// `num_terminals` set nothing. Whether a nonterminal derives the empty
// string is answered by `nullable` alone.
//
// The table-build normal-form checks declared here are implemented in
// normal_form.cc.
// TODO: the reference normalizer should call compute_nullable and the other
// analyses here instead of keeping copies of its own (the results must agree).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "grammar/grammar_def.h"
#include "vocab/bitset.h"

namespace kestrum::grammar_normalize {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

// Terminal id standing for end of input in right-hand sides (and in action
// rows); maps to the end-of-input bit of FIRST and FOLLOW.
inline constexpr std::uint32_t kEndOfInputTerminal = 0xFFFFFFFFu;

struct AnalyzedGrammar {
  // From a definition: rule 0 is `augmented start -> Nonterminal(start)`,
  // then the definition's rules in order (definition rule i is rule i+1).
  // From a composed list: the given list unchanged.
  std::vector<Rule> rules;
  // One per terminal id 0 .. num_terminals - 1 (definitions); the caller's
  // list for composed rules.
  std::vector<std::string> terminal_display_names;
  // Ids of the definition's SpecialToken terminals; domain num_terminals.
  BitSet special_token_terminals;
  // One per nonterminal id; the augmented start is "<augmented-start>".
  std::vector<std::string> nonterminal_display_names;
  std::map<std::uint32_t, std::uint32_t> residual_isolation_classes;
  // Present only for definitions that carry one; then there are no rules and
  // no analyses (num_nonterminals 0).
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  // Nonterminals deriving the empty string.
  std::set<std::uint32_t> nullable;
  // One set per nonterminal, domain num_terminals + 1.
  std::vector<BitSet> first;
  std::vector<BitSet> follow;
  // Per nonterminal id: ascending indices into `rules` of its rules. Rules
  // whose lhs is >= num_nonterminals are in no list.
  std::vector<std::vector<std::uint32_t>> rules_by_lhs;
  std::uint32_t num_terminals = 0;
  // Augmented start included (it is the highest id for definitions).
  std::uint32_t num_nonterminals = 0;
  // Copied from the definition; true for composed rules.
  bool requires_global_terminal_observation = false;

  static AnalyzedGrammar from_grammar_def(const GrammarDef& def);
  // `num_nonterminals` is nonterminal_display_names.size(). No augmented rule
  // is added; FOLLOW(start) gets the end-of-input bit only when start is in
  // range.
  static AnalyzedGrammar from_composed_rules(
      std::vector<Rule> rules, std::uint32_t num_terminals,
      std::vector<std::string> terminal_display_names,
      std::vector<std::string> nonterminal_display_names, std::uint32_t start);

  // The root of every reachability question: the highest nonterminal id
  // (the augmented start for definitions), 0 when there are none.
  std::uint32_t augmented_start() const {
    return num_nonterminals == 0 ? 0 : num_nonterminals - 1;
  }
  // Index of the end-of-input bit in `first` and `follow`.
  std::uint32_t end_of_input_bit() const { return num_terminals; }

  // Nonterminals reachable from augmented_start() through right-hand sides
  // (the root included, even without rules). Ascending.
  std::set<std::uint32_t> reachable_nonterminals() const;

  // ---- Table-build normal-form checks (normal_form.cc). Each returns
  // success or a Compilation error whose message is the violation text; only
  // nonterminals reachable from augmented_start() are judged.

  // Static path: no reachable nullable nonterminal (other than the
  // augmented start), no reachable empty production, no right recursion and
  // no indirect left recursion. Failed texts joined with "\n".
  Result<void> check_table_build_normal_form() const;
  // Dynamic path: the first two checks only.
  Result<void> check_dynamic_table_build_normal_form() const;
  Result<void> check_no_nullable_nonterminals() const;
  Result<void> check_no_reachable_zero_length_productions() const;
  Result<void> check_recursion_boundedness() const;
};

// Nonterminals (ids < num_nonterminals) deriving the empty string, by
// per-rule remaining counts and a FIFO worklist. Rules whose lhs is out of
// range are ignored; a terminal or an out-of-range nonterminal in a rule
// keeps that rule from ever making its lhs nullable. Returns at once when no
// in-range rule is empty.
std::set<std::uint32_t> compute_nullable(std::span<const Rule> rules,
                                         std::uint32_t num_nonterminals);

// FIRST set per nonterminal (domain num_terminals + 1).
std::vector<BitSet> compute_first(std::span<const Rule> rules,
                                  std::uint32_t num_nonterminals,
                                  std::uint32_t num_terminals,
                                  const std::set<std::uint32_t>& nullable);

// FOLLOW set per nonterminal (domain num_terminals + 1); `start` (when in
// range) receives the end-of-input bit.
std::vector<BitSet> compute_follow(std::span<const Rule> rules,
                                   std::uint32_t num_nonterminals,
                                   std::uint32_t num_terminals, std::uint32_t start,
                                   const std::vector<BitSet>& first,
                                   const std::set<std::uint32_t>& nullable);

// Longest expansion `flatten_rhs_symbols` builds, in symbols.
inline constexpr std::size_t kMaxFlattenedSymbols = 4096;

// Memo of flatten_rhs_symbols, owned by the caller across calls: a
// nonterminal's full expansion, or nullopt when it is too long (more than
// kMaxFlattenedSymbols symbols) and is never expanded again.
using ExpansionMemo =
    absl::flat_hash_map<std::uint32_t, std::optional<std::vector<Symbol>>>;

// `rhs` with every `expandable` nonterminal replaced by the (recursively
// flattened) body in `single_productions`, so rule bodies can be compared
// after inlining. A result longer than kMaxFlattenedSymbols gives a copy of
// `rhs` instead. The caller guarantees that expandable nonterminals reach no
// cycle through their bodies; a cycle that slips through stops with an
// internal invariant failure instead of recursing forever.
std::vector<Symbol> flatten_rhs_symbols(
    std::span<const Symbol> rhs,
    const std::map<std::uint32_t, std::vector<Symbol>>& single_productions,
    const std::set<std::uint32_t>& expandable, ExpansionMemo& expansion_memo);

// Refuses a nonterminal id space too sparse for the per-nonterminal arrays
// the analyses and rewrites allocate: `count` ids for `occurrences`
// nonterminal mentions (lhs and rhs) in the input. Dense grammars always
// pass; a grammar naming an id near 2^32 stops with a compile resource-limit
// failure instead of reserving memory its rules cannot back.
void check_nonterminal_id_space(std::uint64_t count, std::uint64_t occurrences,
                                std::string_view what);
// 1 + the largest nonterminal id in `rules` (lhs or rhs), 0 without any, as
// u64 so that id 0xFFFFFFFF does not wrap; *occurrences (when given)
// receives the number of nonterminal mentions.
std::uint64_t nonterminal_id_bound(std::span<const Rule> rules,
                                   std::uint64_t* occurrences = nullptr);

namespace analysis_internal {

// Shared engine of the right-hand-side flattening used here and by rule
// deduplication. `Policy` supplies:
//   bool expandable(uint32_t n) const;
//   const std::vector<Symbol>* body(uint32_t n) const;   // null: none
//   // memo lookup: 0 = not computed, 1 = too long, 2 = computed (*out set)
//   int memo_get(uint32_t n, const std::vector<Symbol>** out) const;
//   void memo_set_too_long(uint32_t n);
//   void memo_set(uint32_t n, const std::vector<Symbol>& expansion);
// Appends the flattened form of `s` to `out`. Nested bodies are expanded on
// an explicit stack (long single-production chains must not overflow the
// call stack); a nonterminal met again while its own body is being expanded
// is a cycle the caller promised away: internal invariant failure.
template <class Policy>
void flatten_symbol_into(const Symbol& s, std::vector<Symbol>& out, Policy& policy) {
  struct Frame {
    std::uint32_t n;
    const std::vector<Symbol>* body;
    std::size_t pos;
    std::vector<Symbol> tmp;
  };
  std::vector<Frame> stack;
  absl::flat_hash_map<std::uint32_t, bool> on_stack;

  // Handles one symbol into `dst`; returns true when a frame was pushed.
  auto step = [&](const Symbol& sym, std::vector<Symbol>& dst) -> bool {
    if (sym.is_terminal() || !policy.expandable(sym.id)) {
      dst.push_back(sym);
      return false;
    }
    const std::vector<Symbol>* memo = nullptr;
    switch (policy.memo_get(sym.id, &memo)) {
      case 1:
        dst.push_back(sym);
        return false;
      case 2:
        if (dst.size() + memo->size() <= kMaxFlattenedSymbols)
          dst.insert(dst.end(), memo->begin(), memo->end());
        else
          dst.push_back(sym);
        return false;
      default:
        break;
    }
    const std::vector<Symbol>* body = policy.body(sym.id);
    if (body == nullptr) {
      dst.push_back(sym);
      return false;
    }
    if (!on_stack.emplace(sym.id, true).second)
      fail_internal_invariant(
          "right-hand side flattening met a cycle of single productions at "
          "nonterminal " + std::to_string(sym.id));
    stack.push_back(Frame{sym.id, body, 0, {}});
    return true;
  };

  if (!step(s, out)) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    std::vector<Symbol>& parent = stack.size() >= 2 ? stack[stack.size() - 2].tmp : out;
    if (f.tmp.size() > kMaxFlattenedSymbols) {
      policy.memo_set_too_long(f.n);
      parent.push_back(Symbol::nonterminal(f.n));
      on_stack.erase(f.n);
      stack.pop_back();
      continue;
    }
    if (f.pos == f.body->size()) {
      policy.memo_set(f.n, f.tmp);
      // The caller's cap checks apply to the appended expansion.
      parent.insert(parent.end(), f.tmp.begin(), f.tmp.end());
      on_stack.erase(f.n);
      stack.pop_back();
      continue;
    }
    const Symbol next = (*f.body)[f.pos++];
    step(next, f.tmp);  // `f` may dangle after this; the loop re-reads it.
  }
}

}  // namespace analysis_internal

}  // namespace kestrum::grammar_normalize
