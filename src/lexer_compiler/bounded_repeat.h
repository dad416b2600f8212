// Bounded repeat compilation: the NFA fragment of B{m,M} by binary
// decomposition of the counts (`RepeatCompiler`), the layered DFA built
// straight from the DFA of one copy (`build_bounded_repeat_dfa_from_base`),
// and the repeat-base cache that compiles bodies shared by several product
// components once.
//
// The fragment builder of expr_dfa.h takes the layered DFA for a maximum of
// 32 or more when the body has a base DFA (non-nullable and prefix-free) and
// `RepeatCompiler` otherwise; product component compilation builds the cache
// before compiling its components and only reads it afterwards.
//
// Threading: `RepeatCompiler` holds its NFA exclusively for one repeat. The
// cache may be built on the task pool; once built it is immutable and its
// DFAs are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer/lexer_nfa.h"

namespace kestrum::lexer_compiler {

// Body expression (shared wrappers removed) -> base DFA of one copy. Only
// non-nullable, prefix-free base DFAs are stored.
using RepeatBaseCache =
    absl::flat_hash_map<lexer::Expr, std::shared_ptr<const lexer::DFA>, lexer::ExprHash>;
// Body expression (shared wrappers removed) -> number of bounded repeats
// using it.
using RepeatBodyUseCounts = absl::flat_hash_map<lexer::Expr, size_t, lexer::ExprHash>;

// Builds copies of one body into one NFA, memoising fragments by (copy
// count, continuation state): a fragment always ends at its continuation,
// so it can be reused only for the same one.
class RepeatCompiler {
 public:
  // The NFA may grow to `max_states` states (expr_dfa.h).
  RepeatCompiler(const lexer::Expr& expr, lexer::NFA& nfa, size_t max_states)
      : expr_(expr), nfa_(nfa), max_states_(max_states) {}

  // Entry state of exactly k copies ending at `cont`; k a power of two >= 1.
  uint32_t compile_power(size_t k, uint32_t cont);
  // Entry state of exactly n copies ending at `cont` (n = 0: `cont`).
  uint32_t compile_exact(size_t n, uint32_t cont);
  // Entry state of zero to n copies ending at `cont` (n = 0: `cont`).
  uint32_t compile_upto(size_t n, uint32_t cont);

 private:
  struct KeyHash {
    size_t operator()(const std::pair<size_t, uint32_t>& k) const {
      return absl::HashOf(k.first, k.second);
    }
  };
  using Memo = absl::flat_hash_map<std::pair<size_t, uint32_t>, uint32_t, KeyHash>;

  const lexer::Expr& expr_;
  lexer::NFA& nfa_;
  size_t max_states_;
  Memo power_cache_;
  Memo upto_cache_;
};

// The DFA of one copy of `body` when it has a state, is non-nullable and is
// prefix-free; none otherwise. No size limit.
std::optional<lexer::DFA> compile_direct_bounded_repeat_base_dfa_unconditionally(
    const lexer::Expr& body);
// As above after removing shared wrappers, answered from `cache` when it
// holds the body (the cache is never written here).
std::shared_ptr<const lexer::DFA> cached_direct_bounded_repeat_base_dfa_unconditionally(
    const lexer::Expr& body, const RepeatBaseCache* cache);

// Largest layered repeat DFA built; past it (and within the u32 range) the
// build stops with a resource limit rather than exhausting memory.
inline constexpr size_t kMaxLayeredRepeatStates = size_t{1} << 20;

// The layered DFA of base{min,max}: (max + 1) x n states, state L*n + i is
// base state i after L completed copies; group 0 only; not minimised or
// trimmed. None when max < min, max is the largest size_t, or the state
// count would exceed 4294967295; a resource limit failure when it would
// exceed kMaxLayeredRepeatStates.
std::optional<lexer::DFA> build_bounded_repeat_dfa_from_base(const lexer::DFA& base, size_t min,
                                                             size_t max);

// Adds one per bounded repeat body of `expr` (shared wrappers removed).
void count_bounded_repeat_base_uses(const lexer::Expr& expr, RepeatBodyUseCounts& counts);

// The cache of bodies used by at least two bounded repeats over
// `distinct_exprs`. Bodies compile on the calling thread when
// `sequential_when_small` and fewer than 33 expressions, else on the pool.
RepeatBaseCache build_repeat_base_dfa_cache(std::span<const lexer::Expr> distinct_exprs,
                                            bool sequential_when_small);

}  // namespace kestrum::lexer_compiler
