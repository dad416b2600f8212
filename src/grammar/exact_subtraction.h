// Exact subtraction `A - B` where A names a nonterminal rule: the result is
// A's top-level alternatives minus those structurally equal (after
// canonicalisation) to an alternative B names.
//
// Two users: the lowering resolves such an exclusion in place
// (Lowerer::exact_nonterminal_subtraction_expr, grammar/lower_symbols.h),
// and `lower_exact_subtractions` rewrites every such site of a named
// grammar into references to shared helper rules before lowering (the
// JSON Schema front end calls it on the grammars it builds).
//
// Canonicalisation replaces references to nonterminal rules by their
// bodies, so it can grow exponentially with the grammar (r1 = r0 r0,
// r2 = r1 r1, ...) and nest as deep as chains of references go; grammar
// text is untrusted, so both are bounded and running out is a grammar error.
//
// Threading: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"

namespace kestrum::grammar {

// Canonical forms may hold at most this many nodes, and references may be
// expanded at most this deep, per canonicalisation.
inline constexpr size_t kMaxCanonicalNodes = size_t{1} << 20;
inline constexpr size_t kMaxCanonicalDepth = 1000;

// The body of `name` when it names a nonterminal rule with a body, else
// null (terminal rules and unknown names stay references).
using NonterminalBodyLookup = absl::FunctionRef<const GrammarExpr*(const std::string&)>;

// `x` without Group nodes, every reference to a nonterminal rule replaced by
// the canonical form of its body, except a reference met again while that
// body is being expanded (it stays a reference). ExprNFA symbols are
// canonicalised; automaton, names, cached form and flags are copied.
Result<GrammarExpr> canonical_exact_expr(const GrammarExpr& x, NonterminalBodyLookup body);

// What `lower_exact_subtractions` did.
struct ExactSubtractionSummary {
  size_t sites = 0;         // site occurrences
  size_t lhs_rules = 0;     // distinct nonterminals subtracted from
  size_t part_rules = 0;
  size_t tree_rules = 0;
  size_t result_rules = 0;
  friend bool operator==(const ExactSubtractionSummary&,
                         const ExactSubtractionSummary&) = default;
};

// Rewrites every exclusion `A - B` (A, behind Groups, a reference to a
// nonterminal rule) in the nonterminal rules of `grammar` into a reference
// to a helper rule deriving the alternatives of A that B does not name.
// Helper rules ("__exact_sub_{A}_part", "..._tree", "..._result", internal
// nonterminals) are appended, grouped by A in ascending name order; sites
// of one A share them through a segment tree over groups of alternatives
// that every site treats alike. On error the grammar is unchanged.
Result<ExactSubtractionSummary> lower_exact_subtractions(NamedGrammar& grammar);

// Every character of `name` that is not an ASCII letter or digit becomes
// '_'; an empty result becomes "rule".
std::string sanitize_name_component(const std::string& name);

}  // namespace kestrum::grammar
