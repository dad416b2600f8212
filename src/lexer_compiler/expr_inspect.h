// Inspection helpers of the lexer compiler: small pure questions about an
// expression tree (byte alphabet, nullability, node count, profile text) and
// about a lexer DFA (productive states, prefix-freeness, dead sink, byte
// equivalence classes), plus one edit, marking a state accepting group 0.
//
// Used by every compile path of the lexer compiler (planning, single
// expression compile, repeats, product components). All functions are pure
// (`mark_state_accepting` edits only the DFA it is handed) and may run on
// any number of threads.
//
// Expression walks recurse over the tree; the compile entry points bound the
// nesting first (`check_compile_expr_depth`) so a hostile pattern cannot
// overflow the stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "vocab/u8set.h"

namespace kestrum::lexer_compiler {

// Deepest expression nesting the compiler accepts. Compilation recurses over
// the tree (several frames per level), and compile workers run on pool
// threads with a few megabytes of stack.
inline constexpr size_t kMaxCompileExprDepth = 1000;

// Nesting depth of `expr` (a leaf is 1), computed without recursion; stops
// counting once `limit` is exceeded and then returns limit + 1.
size_t expr_depth_capped(const lexer::Expr& expr, size_t limit);
// Fails with an internal invariant when `expr` nests deeper than
// kMaxCompileExprDepth.
void check_compile_expr_depth(const lexer::Expr& expr);

// The expression below any Shared wrappers.
const lexer::Expr& unwrap_shared(const lexer::Expr& e);

// Every byte that can occur in a string of the expression (over-approximated
// by structure: Intersect intersects, Exclude keeps its left side, Repeat its
// body whatever the bounds).
U8Set expr_u8set(const lexer::Expr& expr);
// Whether the expression accepts the empty string. Unlike
// `Expr::is_nullable`, a Repeat answers by its minimum alone.
bool expr_accepts_empty(const lexer::Expr& expr);
// Syntactically nothing but the empty string: empty U8Seq, Epsilon, or a Seq
// of such parts (Shared read through). Choice and Repeat are never.
bool expr_is_epsilon_only(const lexer::Expr& expr);
// Node count; shared sub-expressions count at every occurrence.
size_t expr_structural_size(const lexer::Expr& expr);
// The debug text, cut to at most 80 bytes ("..." marks a cut).
std::string expr_profile_summary(const lexer::Expr& expr);

// Per state: whether an accepting state is reachable by byte transitions
// (accepting states are productive themselves).
std::vector<bool> productive_dfa_states(const lexer::DFA& dfa);
// The start state does not accept, and no accepting state has a transition
// into a productive state (no accepted string extends to another).
bool dfa_is_nonnullable_and_prefix_free(const lexer::DFA& dfa);
// Lowest non-accepting state with exactly 256 transitions, all to itself.
std::optional<uint32_t> explicit_dead_sink_state(const lexer::DFA& dfa);
// Sets group 0 in the finalizer and possible-future sets of `state` (group
// capacity grown to 1 first). Unknown state: internal invariant failure.
void mark_state_accepting(lexer::DFA& dfa, uint32_t state);

// Byte classes: each byte's class id, and each class's ascending bytes.
struct DfaByteClasses {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<std::vector<uint8_t>> classes;
};
// Coarsest partition of the 256 bytes such that, in every state of every
// DFA, bytes of one class go to one target or all lack a transition.
// Class numbers are deterministic for a given input.
DfaByteClasses compute_dfa_byte_equivalence_classes(std::span<const lexer::DFA* const> dfas);
// Each block B in order gives B & s, then B - s, each when not empty.
std::vector<U8Set> refine_u8_partitions(std::vector<U8Set> partition,
                                        const U8Set& s);

// Calls f on every direct child that the group-operation walks visit:
// both operands of intersections and exclusions, the items of sequences
// and choices, repeat bodies and shared inner expressions.
template <class F>
inline void for_each_walked_child(const lexer::Expr& e, F&& f) {
  switch (e.kind()) {
    case lexer::Expr::Kind::Intersect: {
      const auto& x = *e.get_if<lexer::Expr::Intersect>();
      f(*x.expr);
      f(*x.intersect);
      return;
    }
    case lexer::Expr::Kind::Exclude: {
      const auto& x = *e.get_if<lexer::Expr::Exclude>();
      f(*x.expr);
      f(*x.exclude);
      return;
    }
    case lexer::Expr::Kind::Seq:
      for (const lexer::Expr& c : e.get_if<lexer::Expr::Seq>()->items) f(c);
      return;
    case lexer::Expr::Kind::Choice:
      for (const lexer::Expr& c : e.get_if<lexer::Expr::Choice>()->items) f(c);
      return;
    case lexer::Expr::Kind::Repeat:
      f(*e.get_if<lexer::Expr::Repeat>()->expr);
      return;
    case lexer::Expr::Kind::Shared:
      f(*e.get_if<lexer::Expr::Shared>()->inner);
      return;
    default:
      return;
  }
}

}  // namespace kestrum::lexer_compiler
