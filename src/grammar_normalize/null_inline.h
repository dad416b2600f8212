// Null-production inlining: rewrites a flat rule list so that no rule has an
// empty right-hand side while every nonterminal keeps exactly its non-empty
// derivable strings (the empty string itself is lost, also for the start).
//
// Two stages, always both:
//  1. compress_nullable_runs_with_optional_tree: each maximal run of two or
//     more adjacent nullable nonterminals becomes one fresh optional
//     nonterminal (O -> tree | empty) whose tree of fresh nonterminals
//     derives exactly the run's non-empty strings; output deduplicated.
//  2. inline_null_productions_exhaustive: every remaining nullable position
//     is expanded over its power set (kept or dropped); empty results and
//     repeated rules are dropped. More than 20 nullable positions in one
//     rule is refused instead of emitting 2^k variants.
// Stage 1 keeps stage 2's power sets small: a run of k nullable symbols
// becomes one nullable position plus a tree linear in k.
//
// Output order and fresh-id numbering are part of the result (rule lists
// are compared position by position downstream): fresh ids count up from
// 1 + the largest nonterminal id in the stage-1 input; a rule's new helper
// rules come right before it (last run first). Fresh nonterminals get no
// names.
//
// Used by the dynamic GLR normal form and by the compile transform for
// vocabulary partitions. Pure functions of their inputs; any thread. With
// KESTRUM_PROFILE_COMPILE or KESTRUM_PROFILE_COMPILE_SUMMARY set (any
// value), each step prints one "[kestrum-profile] inline_null_productions
// stage=..." line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "grammar_normalize/analysis.h"

namespace kestrum::grammar_normalize {

// Most nullable positions one rule may have in stage 2.
inline constexpr std::size_t kMaxNullablePositions = 20;

// Stage 1 then stage 2 (stage 2's count is 1 + the largest nonterminal id
// in the stage-1 output, 1 when it is empty). Fails with "production for NT
// {} has {} nullable positions; refusing power-set" (Compilation kind).
Result<std::vector<Rule>> inline_null_productions(std::span<const Rule> rules,
                                                  std::uint32_t num_nonterminals);

// Stage 1. Never fails (beyond internal invariants).
std::vector<Rule> compress_nullable_runs_with_optional_tree(std::span<const Rule> rules,
                                                            std::uint32_t num_nonterminals);

// Stage 2.
Result<std::vector<Rule>> inline_null_productions_exhaustive(std::span<const Rule> rules,
                                                             std::uint32_t num_nonterminals);

// Maximal runs (start, end inclusive) of two or more adjacent nullable
// nonterminals, left to right.
std::vector<std::pair<std::size_t, std::size_t>> find_nullable_runs(
    std::span<const Symbol> rhs, const std::set<std::uint32_t>& nullable);

// Nonterminals (ids < num_nonterminals) deriving at least one non-empty
// terminal string.
std::set<std::uint32_t> compute_nonempty_productive(std::span<const Rule> rules,
                                                    std::uint32_t num_nonterminals);

// Builds fresh nonterminals deriving the non-empty strings of sequences of
// optional symbols, appending their rules to `out`. One builder lives for
// one stage-1 run: a nullable nonterminal's non-empty twin is made once and
// reused.
class NonNullableTreeBuilder {
 public:
  // Productions by lhs, in rule order (views into the stage-1 input).
  using Productions = std::map<std::uint32_t, std::vector<const std::vector<Symbol>*>>;

  NonNullableTreeBuilder(const std::set<std::uint32_t>& nullable,
                         const std::set<std::uint32_t>& nonempty_productive,
                         const Productions& productions, std::uint32_t first_fresh,
                         std::vector<Rule>& out)
      : nullable_(nullable),
        nonempty_(nonempty_productive),
        productions_(productions),
        next_fresh_(first_fresh),
        out_(out) {}

  // A nonterminal deriving the non-empty strings of `symbols` with every
  // symbol optional (each contributes its non-empty form or nothing, at
  // least one contributes); none when no symbol has a non-empty form.
  std::optional<std::uint32_t> build(std::span<const Symbol> symbols, std::size_t chunk);

  // Next id the fresh counter hands out.
  std::uint64_t next_fresh() const { return next_fresh_; }
  std::uint32_t allocate();

 private:
  std::uint32_t build_from_items(std::vector<Symbol> items, std::size_t chunk);
  std::uint32_t leaf(std::span<const Symbol> items);

  const std::set<std::uint32_t>& nullable_;
  const std::set<std::uint32_t>& nonempty_;
  const Productions& productions_;
  std::map<std::uint32_t, std::uint32_t> twins_;
  std::uint64_t next_fresh_;
  std::vector<Rule>& out_;
};

}  // namespace kestrum::grammar_normalize
