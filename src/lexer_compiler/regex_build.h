// Terminal set compilation: the entry points that turn terminal expressions
// into one lexer DFA whose groups are terminal ids (`Regex`), and the plan
// driver `compile_with_plan_internal_options` that every compile path of the
// lexer compiler ends in.
//
// A list is first planned (exclusion_plan.h); one group compiles alone
// (expr_dfa.h), two or more run as one product DFA (product_dfa.h). Group exclusions and
// intersections are then applied to the accepting sets, internal groups are
// projected away, and single expressions (or every result, with
// KESTRUM_FORCE_TOKENIZER_MINIMIZE) are minimised.
//
// Failures inside compilation are internal invariant payloads
// (base/invariant.h); the `try_` entry points turn them into an `Error`.
//
// Threading: no shared state; environment switches are read at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/product_state.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::lexer_compiler {

// The compiled terminal set: one lexer DFA whose group g is terminal g.
// Group byte sets hold each terminal's alphabet (`expr_u8set`).
class Regex {
 public:
  explicit Regex(lexer::DFA dfa) : dfa_(std::move(dfa)) {}

  const lexer::DFA& dfa() const { return dfa_; }
  lexer::DFA into_dfa() && { return std::move(dfa_); }
  // Moves the DFA into a new tokenizer with the terminal count and the
  // optional shared terminal expressions; everything else starts empty.
  tokenizer::Tokenizer into_tokenizer(uint32_t num_terminals,
                                      tokenizer::SharedArray<lexer::Expr> exprs) &&;
  // Total byte transitions (cached derived statistics of the DFA).
  size_t num_transitions() const { return dfa_.transition_count(); }

 private:
  lexer::DFA dfa_;
};

// The driver's result: the DFA and, only when the product construction ran,
// was asked to record it and the DFA was not minimised, its build trace.
struct PlanCompileResult {
  lexer::DFA dfa;
  std::optional<ProductBuildTrace> trace;
};

// Executes a plan (consumed). Both flags are handed to the product
// construction and have no other effect here.
PlanCompileResult compile_with_plan_internal_options(ExclusionCompilePlan plan,
                                                     bool record_trace,
                                                     bool shared_coordinate_trace);

Regex build_regex(std::span<const lexer::Expr> exprs);
// As build_regex; one label per expression, used only in profile output.
Regex build_regex_with_profile_labels(std::span<const lexer::Expr> exprs,
                                      std::span<const std::string> labels);
// The bare DFA of one terminal (top-level group operations allowed).
lexer::DFA compile_terminal_expr_dfa(const lexer::Expr& expr);
// Consumes one terminal expression and compiles it as a Regex (the
// expression is dropped also when compilation unwinds).
Regex build_expr(lexer::Expr expr);

// The same entry points with internal failures (invariant violations,
// resource limits) reported as an Error instead of unwinding.
Result<Regex> try_build_regex(std::span<const lexer::Expr> exprs);
Result<lexer::DFA> try_compile_terminal_expr_dfa(const lexer::Expr& expr);

}  // namespace kestrum::lexer_compiler
