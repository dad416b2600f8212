// Exclusion and intersection compile plan. Entry points:
// build_exclusion_compile_plan_with_labels(_and_cache),
// split_top_level_group_ops, group_op_node_count, expr_contains_group_op,
// expr_is_shared.
#include "lexer_compiler/exclusion_plan.h"

#include <string>
#include <utility>

#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/nested_group_op.h"

namespace kestrum::lexer_compiler {

namespace {

bool is_group_op(const lexer::Expr& e) {
  return e.kind() == lexer::Expr::Kind::Exclude || e.kind() == lexer::Expr::Kind::Intersect;
}

// Work of one terminal: its materialised base and operands.
struct PlannedTerminal {
  lexer::Expr base;
  std::vector<lexer::Expr> exclusions;
  std::vector<lexer::Expr> intersections;
};

PlannedTerminal plan_one(const lexer::Expr& expr, NestedGroupOpCache& cache) {
  GroupOpSplit split = split_top_level_group_ops(expr);
  PlannedTerminal out;
  out.base = materialize_nested_group_ops(std::move(split.base), cache);
  for (lexer::Expr& op : split.exclusions)
    out.exclusions.push_back(materialize_nested_group_ops(std::move(op), cache));
  for (lexer::Expr& op : split.intersections)
    out.intersections.push_back(materialize_nested_group_ops(std::move(op), cache));
  if (expr_contains_group_op(out.base))
    fail_internal_invariant(
        "Expr::Exclude and Expr::Intersect are currently only supported at the top level "
        "of a terminal expression");
  for (const lexer::Expr& op : out.exclusions)
    if (expr_contains_group_op(op))
      fail_internal_invariant(
          "nested Expr::Exclude/Expr::Intersect inside an exclusion branch is not supported");
  for (const lexer::Expr& op : out.intersections)
    if (expr_contains_group_op(op))
      fail_internal_invariant(
          "nested Expr::Exclude/Expr::Intersect inside an intersection branch is not "
          "supported");
  return out;
}

}  // namespace

GroupOpSplit split_top_level_group_ops(const lexer::Expr& expr) {
  // Walk the left spine iteratively, collecting right operands from the
  // outermost inwards, then reverse them.
  const lexer::Expr* cur = &expr;
  std::vector<std::pair<bool, const lexer::Expr*>> ops;  // (is_exclusion, operand)
  for (;;) {
    const lexer::Expr* look = cur;
    if (const auto* s = cur->get_if<lexer::Expr::Shared>()) {
      if (is_group_op(*s->inner)) look = s->inner.get();
    }
    if (const auto* x = look->get_if<lexer::Expr::Exclude>()) {
      ops.emplace_back(true, x->exclude.get());
      cur = x->expr.get();
    } else if (const auto* x = look->get_if<lexer::Expr::Intersect>()) {
      ops.emplace_back(false, x->intersect.get());
      cur = x->expr.get();
    } else {
      break;
    }
  }
  GroupOpSplit out;
  out.base = *cur;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it)
    (it->first ? out.exclusions : out.intersections).push_back(*it->second);
  return out;
}

size_t group_op_node_count(const lexer::Expr& expr) {
  size_t n = 0;
  std::vector<const lexer::Expr*> stack{&expr};
  while (!stack.empty()) {
    const lexer::Expr* e = stack.back();
    stack.pop_back();
    if (is_group_op(*e)) ++n;
    for_each_walked_child(*e, [&](const lexer::Expr& c) { stack.push_back(&c); });
  }
  return n;
}

bool expr_contains_group_op(const lexer::Expr& expr) {
  std::vector<const lexer::Expr*> stack{&expr};
  while (!stack.empty()) {
    const lexer::Expr* e = stack.back();
    stack.pop_back();
    if (is_group_op(*e)) return true;
    for_each_walked_child(*e, [&](const lexer::Expr& c) { stack.push_back(&c); });
  }
  return false;
}

bool expr_is_shared(const lexer::Expr& expr) {
  std::vector<const lexer::Expr*> stack{&expr};
  while (!stack.empty()) {
    const lexer::Expr* e = stack.back();
    stack.pop_back();
    if (e->kind() == lexer::Expr::Kind::Shared) return true;
    for_each_walked_child(*e, [&](const lexer::Expr& c) { stack.push_back(&c); });
  }
  return false;
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    NestedGroupOpCache& cache) {
  const size_t V = exprs.size();
  if (labels && labels->size() != V)
    fail_internal_invariant("visible profile labels must match expression count (labels " +
                            std::to_string(labels->size()) + ", expressions " +
                            std::to_string(V) + ")");
  for (const lexer::Expr& e : exprs) check_compile_expr_depth(e);

  bool parallel = false;
  if (V >= 16) {
    size_t ops = 0;
    for (const lexer::Expr& e : exprs) ops += group_op_node_count(e);
    if (ops > 127 && (!cache.shared_cache || cache.shared_cache->is_fully_prewarmed()))
      parallel = !env_set_means_on("KESTRUM_DISABLE_PARALLEL_NESTED_GROUP_PLAN");
  }

  std::vector<PlannedTerminal> planned(V);
  if (parallel) {
    std::vector<NestedGroupOpCache> task_caches;
    task_caches.reserve(V);
    for (size_t i = 0; i < V; ++i) task_caches.emplace_back(cache.shared_cache);
    tbb::parallel_for(size_t{0}, V, [&](size_t i) {
      planned[i] = plan_one(exprs[i], task_caches[i]);
    });
    for (const NestedGroupOpCache& t : task_caches) {
      cache.hits += t.hits;
      cache.misses += t.misses;
      cache.compiled_ms += t.compiled_ms;
      if (t.max_compile_ms > cache.max_compile_ms) cache.max_compile_ms = t.max_compile_ms;
    }
  } else {
    for (size_t i = 0; i < V; ++i) planned[i] = plan_one(exprs[i], cache);
  }

  ExclusionCompilePlan plan;
  plan.groups.reserve(V);
  if (labels) plan.profile_labels.emplace().reserve(V);
  for (size_t k = 0; k < V; ++k) {
    plan.groups.push_back(std::move(planned[k].base));
    if (labels)
      plan.profile_labels->push_back({(*labels)[k], "visible", expr_is_shared(exprs[k])});
  }
  uint32_t next = static_cast<uint32_t>(V);
  for (size_t k = 0; k < V; ++k) {
    const uint32_t key = static_cast<uint32_t>(k);
    const auto add = [&](std::vector<lexer::Expr>& operands, lexer::GroupTable& table,
                         const char* kind, const char* origin) {
      if (operands.empty()) return;
      auto& set = table[key];
      for (size_t j = 0; j < operands.size(); ++j) {
        const bool shared = expr_is_shared(operands[j]);
        plan.groups.push_back(std::move(operands[j]));
        set.insert(next);
        if (labels)
          plan.profile_labels->push_back(
              {(*labels)[k] + "::" + kind + "#" + std::to_string(j), origin, shared});
        ++next;
      }
    };
    add(planned[k].exclusions, plan.exclusions, "exclude", "internal_exclusion");
    add(planned[k].intersections, plan.intersections, "intersect", "internal_intersection");
  }
  plan.visible_groups = V;
  plan.sequential_when_small = false;
  return plan;
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels) {
  NestedGroupOpCache cache;
  ExclusionCompilePlan plan =
      build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, cache);
  if (cache.misses > 0 && env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING")) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" nested_group_ops")
        .kv("cache_entries", cache.entries.size())
        .kv("cache_hits", cache.hits)
        .kv("cache_misses", cache.misses)
        .ms("compiled_ms", cache.compiled_ms)
        .ms("max_compile_ms", cache.max_compile_ms)
        .emit();
  }
  return plan;
}

}  // namespace kestrum::lexer_compiler
