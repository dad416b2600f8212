// Direct residual terminals of walk roots, and the direct first-match lane
// of a single-root walk.
//
// A root inside a lexeme (origin state not the start state) whose lexer has
// matched terminal t, where t can still grow and shifting t leads the
// parser back to the stacks of a start-state root, may be walked along t's
// own small automaton; seeding records such a terminal when it is the only
// one (`assign_direct_residual_terminals`).
//
// The lane: when a walk has one root, with no pending exclusions, whose
// exact tokenizer state stands for itself and whose stacks admit exactly one
// terminal T (and the constraint has no ignore terminal), every token is
// decided by T alone until T first matches. The walk then follows T's
// residual coordinate instead of an ordinary branch: a byte that T cannot
// take cuts the subtree at once, a token may end where T can still be
// completed, and each match of T adds an ordinary branch after T (a
// "shadow" branch) beside the lane. Experimental: on only with
// KESTRUM_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT, since the lexer compiler
// installs residual coordinates only on request.
#pragma once

#include <cstdint>
#include <optional>

#include "constraint/constraint.h"
#include "dynamic_mask/walk_roots.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::dynamic_mask {

// Sets `direct_residual_terminal` of each root that qualifies (see above);
// does nothing past 16 roots.
void assign_direct_residual_terminals(const constraint::Constraint& c, DynamicBranches& roots);

// Where a direct lane starts: the residual coordinate, its terminal and the
// root's parser entry of the walk's parser cache.
struct DirectLaneStart {
  const tokenizer::Tokenizer* tokenizer = nullptr;
  tokenizer::TerminalResidualDirectCoordinate coordinate;
  std::uint32_t terminal = 0;
  std::uint32_t parser = 0;
};

struct DirectCoordinateHash {
  std::size_t operator()(const tokenizer::TerminalResidualDirectCoordinate& c) const {
    std::uint64_t h = (std::uint64_t{c.state} << 32) ^ c.local_state;
    h = (h ^ c.terminal) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

}  // namespace kestrum::dynamic_mask
