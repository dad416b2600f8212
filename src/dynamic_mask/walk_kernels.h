// Full-walk kernels: walk branches, prune guards and stepping a branch set
// by one byte.
//
// A branch is one live lexer/parser configuration reached by the bytes on
// the trie path so far: a lexer coordinate of the walk table, a parser
// entry of the walk's parser cache, and an optional prune guard. A guard
// lists memories (lexer coordinate, terminal): the bytes that follow on
// this branch, lexed on from that coordinate, must not complete that
// terminal. Memories come from two places:
//   - longest match: a branch that ended terminal t at coordinate s while t
//     could still grow from s is valid only as long as the lexeme does not
//     go on to a longer match of t (the commit engine keeps, per scan, only
//     the longest match of each terminal, the ignore terminal included);
//   - the walk root: the lookahead exclusions of the root's stacks (a
//     lexeme starting at k must not complete t).
// A memory whose terminal is completed prunes the branch; one whose
// position dies or can no longer complete its terminal lapses.
//
// Branch lists hold no two branches with the same lexer coordinate and
// guard (their stacks are merged into one parser entry); their order is the
// order of creation. Single-threaded: one walk, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/projection_unions.h"
#include "dynamic_mask/walk_parser_cache.h"
#include "dynamic_mask/walk_tables.h"

namespace kestrum::dynamic_mask {

struct PruneMemory {
  std::uint32_t coordinate = 0;
  std::uint32_t terminal = 0;
  friend bool operator==(const PruneMemory&, const PruneMemory&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PruneMemory& m) {
    return H::combine(std::move(h), m.coordinate, m.terminal);
  }
};
using FullWalkPruneGuard = absl::InlinedVector<PruneMemory, 2>;

struct FullWalkBranch {
  std::uint32_t lexer = 0;
  std::uint32_t parser = 0;
  FullWalkPruneGuard guard;  // empty: no guard
  friend bool operator==(const FullWalkBranch&, const FullWalkBranch&) = default;
  // Hashes what equality compares: the guard as its length and memories.
  template <class H>
  friend H AbslHashValue(H h, const FullWalkBranch& b) {
    return H::combine(std::move(h), b.lexer, b.parser, b.guard);
  }
};
using BranchList = absl::InlinedVector<FullWalkBranch, 4>;

// Readies reusable per-depth branch lists for a walk: at least
// `depth_slots` lists, the first `depth_slots` empty (storage kept).
inline void clear_depth_lists(std::vector<BranchList>& lists, std::size_t depth_slots) {
  if (lists.size() < depth_slots) lists.resize(depth_slots);
  for (std::size_t d = 0; d < depth_slots; ++d) lists[d].clear();
}

inline void push_unique_memory(FullWalkPruneGuard& g, PruneMemory m) {
  for (const PruneMemory& x : g)
    if (x == m) return;
  g.push_back(m);
}

inline void push_unique(BranchList& out, FullWalkBranch b) {
  for (const FullWalkBranch& x : out)
    if (x == b) return;
  out.push_back(std::move(b));
}

// Adds `b`, or folds its stacks into the branch already at the same lexer
// coordinate with an equal guard (see FullWalkParserCache::merge).
inline void push_merging(BranchList& out, FullWalkBranch b, FullWalkParserCache& parsers) {
  for (FullWalkBranch& x : out)
    if (x.lexer == b.lexer && x.guard == b.guard) {
      x.parser = parsers.merge(x.parser, b.parser);
      return;
    }
  out.push_back(std::move(b));
}

// The guard extended by a memory of terminal `t` ending at `s`, when `t`
// can still grow from `s`.
template <class Table>
FullWalkPruneGuard remember_terminal_match(const FullWalkPruneGuard& old, Table& table, std::uint32_t s,
                                           std::uint32_t t) {
  FullWalkPruneGuard g = old;
  if (table.future_contains(s, t)) push_unique_memory(g, PruneMemory{s, t});
  return g;
}

// Steps every memory of `in` by `byte`; false when one of them prunes.
template <class Table>
bool advance_guard(const FullWalkPruneGuard& in, Table& table, std::uint8_t byte, FullWalkPruneGuard& out) {
  out.clear();
  for (const PruneMemory& m : in) {
    const WalkCell c = table.cell(m.coordinate, byte);
    if (c.dead()) continue;
    if (c.finalizer && table.matches(c.target, m.terminal)) return false;
    if (table.future_contains(c.target, m.terminal)) push_unique_memory(out, PruneMemory{c.target, m.terminal});
  }
  return true;
}

// The coordinate a branch restarts in after a terminal that led to parser
// entry `child`: the walk's restart, narrowed per entry by tables that
// narrow restarts (the configuration table).
template <class Table>
std::uint32_t restart_for(Table& table, FullWalkParserCache& parsers, std::uint32_t child, std::uint32_t restart) {
  if constexpr (requires { table.parser_initial_state(restart, std::declval<const BitSet&>()); }) {
    return parsers.initial_lexer(child, table, restart);
  } else {
    return restart;
  }
}

// Replaces a set of two or more guard-less branches over one parser entry
// by one branch on the union of their states, when the table has one
// (pairs and triples through the walk's union memos, larger sets asked
// directly); otherwise the set stays.
template <class Table>
void full_walk_merge_branches_same_parser(BranchList& set, Table& table) {
  if (set.size() < 2 || !set[0].guard.empty()) return;
  const std::uint32_t parser = set[0].parser;
  for (std::size_t i = 1; i < set.size(); ++i)
    if (!set[i].guard.empty() || set[i].parser != parser) return;
  std::optional<std::uint32_t> u;
  if (set.size() == 2) {
    u = full_walk_projection_union_two(table, table.union_memos(), set[0].lexer, set[1].lexer);
  } else if (set.size() == 3) {
    u = full_walk_projection_union_three(table, table.union_memos(), set[0].lexer, set[1].lexer, set[2].lexer);
  } else {
    absl::InlinedVector<std::uint32_t, 8> states;
    for (const FullWalkBranch& b : set) states.push_back(b.lexer);
    u = table.merge_states(std::span<const std::uint32_t>(states.data(), states.size()));
  }
  if (!u) return;
  set.resize(1);
  set[0].lexer = *u;
}

// Steps the branch list `in` by one byte into `out` (cleared first): per
// input branch its reset branches (terminal by terminal, in the table's
// order), then its continuing branch.
template <class Table>
void full_walk_step_many(const BranchList& in, std::uint8_t byte, std::uint32_t restart, Table& table,
                         FullWalkParserCache& parsers, BranchList& out) {
  out.clear();
  FullWalkPruneGuard guard;
  for (const FullWalkBranch& b : in) {
    if (!b.guard.empty()) {
      if (!advance_guard(b.guard, table, byte, guard)) continue;
    } else {
      guard.clear();
    }
    const WalkCell c = table.cell(b.lexer, byte);
    if (c.dead()) continue;
    if (c.finalizer) {
      auto fork = [&](std::uint32_t t) {
        const std::uint32_t child = parsers.advance(b.parser, t);
        if (child == kNoParserEntry) return;
        push_merging(out,
                     FullWalkBranch{restart_for(table, parsers, child, restart), child,
                                    remember_terminal_match(guard, table, c.target, t)},
                     parsers);
      };
      const std::uint32_t code = table.finalizer_code(c.target);
      if (code == mask_vocab::kManyFinalizersCode) {
        for (std::uint32_t t : table.matched_terminals(c.target)) fork(t);
      } else if (code != mask_vocab::kNoFinalizerCode) {
        fork(code);
      }
    }
    push_merging(out, FullWalkBranch{c.target, b.parser, guard}, parsers);
  }
  if constexpr (requires { table.union_memos(); })
    if (projection_unions_enabled()) full_walk_merge_branches_same_parser(out, table);
}

// Whether a token may end with the lexer at `lexer` under the stacks of
// `parser`: the lexer stands at a token start, or lies inside a lexeme
// that the ignore terminal or a terminal the stacks admit can still
// complete. A false answer holds for every position the lexer reaches
// from there too (its futures only shrink), which is what lets a walk cut
// a subtree on it.
template <class Table>
bool branch_boundary_allowed(Table& table, FullWalkParserCache& parsers, std::uint32_t lexer, std::uint32_t parser) {
  if (table.is_start(lexer)) return true;
  bool few_by_advance = false;
  if constexpr (requires { table.projects_restarts(); }) few_by_advance = table.projects_restarts();
  return parsers.boundary_allowed(parser, table.boundary_key(lexer), table.futures(lexer), few_by_advance);
}

// Whether a token may end with the walk at branch set `set`: the test
// above for some branch.
template <class Table>
bool token_end_allowed(const BranchList& set, Table& table, FullWalkParserCache& parsers) {
  for (const FullWalkBranch& b : set)
    if (branch_boundary_allowed(table, parsers, b.lexer, b.parser)) return true;
  return false;
}

}  // namespace kestrum::dynamic_mask
