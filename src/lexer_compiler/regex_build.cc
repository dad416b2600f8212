// Terminal set compilation entry points and the plan driver. Entry points:
// compile_with_plan_internal_options, build_regex(_with_profile_labels),
// compile_terminal_expr_dfa, build_expr, Regex::into_tokenizer.
#include "lexer_compiler/regex_build.h"

#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "lexer/lexer_dfa_future.h"
#include "lexer_compiler/expr_dfa.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/product_dfa.h"

namespace kestrum::lexer_compiler {

tokenizer::Tokenizer Regex::into_tokenizer(uint32_t num_terminals,
                                           tokenizer::SharedArray<lexer::Expr> exprs) && {
  return tokenizer::Tokenizer::from_parts(std::move(dfa_), num_terminals, std::move(exprs));
}

PlanCompileResult compile_with_plan_internal_options(ExclusionCompilePlan plan,
                                                     bool record_trace,
                                                     bool shared_coordinate_trace) {
  const size_t G = plan.groups.size();
  const size_t V = plan.visible_groups;
  if (V > G) fail_internal_invariant("plan has more visible groups than groups");
  for (const lexer::Expr& g : plan.groups) check_compile_expr_depth(g);

  bool timing = false, detail = false;
  if (env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TRACE")) {
    timing = detail = true;
  } else if (env_set_means_on("KESTRUM_PROFILE_TOKENIZER_DETAIL")) {
    timing = detail = G >= 2;
  } else if (env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING")) {
    timing = G >= 2;
  }
  Stopwatch total, phase;

  std::vector<U8Set> group_sets;
  group_sets.reserve(G);
  for (const lexer::Expr& g : plan.groups) group_sets.push_back(expr_u8set(g));
  const double group_set_ms = timing ? phase.elapsed_ms() : 0.0;
  phase.restart();

  const bool product = G >= 2;
  bool projected = false;
  std::optional<ProductBuildTrace> trace;
  lexer::DFA dfa;
  if (G == 0) {
    dfa = lexer::DFA(1);
  } else if (G == 1) {
    dfa = compile_single_expr_dfa(plan.groups[0]);
  } else {
    static const std::vector<ProductComponentProfileLabel> kNoLabels;
    ProductDfaResult r = build_product_dfa(
        plan.groups, plan.profile_labels ? *plan.profile_labels : kNoLabels, V,
        plan.exclusions, plan.intersections, record_trace, plan.sequential_when_small,
        shared_coordinate_trace);
    dfa = std::move(r.dfa);
    projected = r.direct_single_visible_group;
    trace = std::move(r.trace);
  }
  const double dfa_build_ms = timing ? phase.elapsed_ms() : 0.0;
  phase.restart();

  const size_t N = projected ? V : G;
  dfa.ensure_group_capacity(N);
  for (size_t g = 0; g < N; ++g) dfa.set_group_u8set(static_cast<uint32_t>(g), group_sets[g]);
  group_sets.clear();
  group_sets.shrink_to_fit();
  const double metadata_ms = timing ? phase.elapsed_ms() : 0.0;
  phase.restart();

  bool changed = false;
  bool in_place = false;
  if (!projected) {
    if (!plan.exclusions.empty()) changed |= dfa.apply_group_exclusions(plan.exclusions);
    if (!plan.intersections.empty()) changed |= dfa.apply_group_intersections(plan.intersections);
    in_place = V < G && !env_set_means_on("KESTRUM_DISABLE_IN_PLACE_GROUP_PROJECTION");
    if (!in_place && changed) lexer::recompute_possible_futures(dfa);
  }
  const double group_ops_ms = timing ? phase.elapsed_ms() : 0.0;
  phase.restart();

  if (in_place) {
    dfa.project_groups_in_place(V);
    if (changed) lexer::recompute_possible_futures(dfa);
  } else if (!projected && V < G) {
    dfa = dfa.project_groups(V);
  }
  size_t pre_states = 0, pre_transitions = 0;
  if (timing) {
    pre_states = dfa.num_states();
    pre_transitions = dfa.transition_count();
  }
  const double project_ms = timing ? phase.elapsed_ms() : 0.0;
  phase.restart();

  const bool minimize = !product || env_set_means_on("KESTRUM_FORCE_TOKENIZER_MINIMIZE");
  if (minimize) {
    trace.reset();
    dfa = dfa.minimize();
  }
  const double minimize_ms = timing ? phase.elapsed_ms() : 0.0;

  if (detail) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" combined")
        .kv("groups", G)
        .kv("visible_groups", V)
        .kv("product_dfa", product)
        .kv("pre_minimize_states", pre_states)
        .kv("pre_minimize_transitions", pre_transitions)
        .kv("final_states", dfa.num_states())
        .kv("final_transitions", dfa.transition_count())
        .kv("minimized_states", minimize ? std::to_string(dfa.num_states()) : std::string("not_run"))
        .emit();
  }
  if (timing) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" compile_plan")
        .kv("groups", G)
        .kv("visible_groups", V)
        .kv("product_dfa", product)
        .ms("group_set_ms", group_set_ms)
        .ms("dfa_build_ms", dfa_build_ms)
        .ms("metadata_ms", metadata_ms)
        .ms("group_ops_ms", group_ops_ms)
        .ms("project_ms", project_ms)
        .ms("minimize_ms", minimize_ms)
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
  return PlanCompileResult{std::move(dfa), std::move(trace)};
}

Regex build_regex(std::span<const lexer::Expr> exprs) {
  return Regex(compile_with_plan_internal_options(
                   build_exclusion_compile_plan_with_labels(exprs, std::nullopt), false, false)
                   .dfa);
}

Regex build_regex_with_profile_labels(std::span<const lexer::Expr> exprs,
                                      std::span<const std::string> labels) {
  return Regex(compile_with_plan_internal_options(
                   build_exclusion_compile_plan_with_labels(exprs, labels), false, false)
                   .dfa);
}

lexer::DFA compile_terminal_expr_dfa(const lexer::Expr& expr) {
  return compile_with_plan_internal_options(
             build_exclusion_compile_plan_with_labels(std::span<const lexer::Expr>(&expr, 1),
                                                      std::nullopt),
             false, false)
      .dfa;
}

Regex build_expr(lexer::Expr expr) {
  const lexer::Expr owned = std::move(expr);
  return Regex(compile_terminal_expr_dfa(owned));
}

Result<Regex> try_build_regex(std::span<const lexer::Expr> exprs) {
  return catch_internal_invariant([&] { return build_regex(exprs); });
}

Result<lexer::DFA> try_compile_terminal_expr_dfa(const lexer::Expr& expr) {
  return catch_internal_invariant([&] { return compile_terminal_expr_dfa(expr); });
}

}  // namespace kestrum::lexer_compiler
