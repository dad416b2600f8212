// Nested group-operation materialisation and the cache of operations
// shared between lexer partitions. Entry points are declared in
// nested_group_op.h.
#include "lexer_compiler/nested_group_op.h"

#include <string>
#include <utility>

#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::lexer_compiler {

namespace {

bool is_group_op(const lexer::Expr& e) {
  return e.kind() == lexer::Expr::Kind::Exclude || e.kind() == lexer::Expr::Kind::Intersect;
}

// Group-operation compiles open on this thread's stack. A worker that
// steals a task while waiting runs it on the same stack, so the count is
// per thread.
thread_local size_t open_group_op_compiles = 0;

struct GroupOpDepthGuard {
  GroupOpDepthGuard() {
    if (open_group_op_compiles >= kMaxNestedGroupOpDepth)
      fail_internal_invariant("nested group operations nest deeper than " +
                              std::to_string(kMaxNestedGroupOpDepth) + " levels");
    ++open_group_op_compiles;
  }
  ~GroupOpDepthGuard() { --open_group_op_compiles; }
  GroupOpDepthGuard(const GroupOpDepthGuard&) = delete;
  GroupOpDepthGuard& operator=(const GroupOpDepthGuard&) = delete;
};

// Compiles one operation X (Exclude or Intersect) as a one-terminal plan.
std::shared_ptr<const lexer::DFA> compile_group_op_through_plan(const lexer::Expr& x,
                                                                NestedGroupOpCache& cache) {
  GroupOpDepthGuard guard;
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache(
      std::span<const lexer::Expr>(&x, 1), std::nullopt, cache);
  return std::make_shared<const lexer::DFA>(
      compile_with_plan_internal_options(std::move(plan), false, false).dfa);
}

lexer::Expr materialize(lexer::Expr expr, NestedGroupOpCache& cache) {
  switch (expr.kind()) {
    case lexer::Expr::Kind::Seq:
      for (lexer::Expr& c : expr.get_if<lexer::Expr::Seq>()->items)
        c = materialize(std::move(c), cache);
      return expr;
    case lexer::Expr::Kind::Choice:
      for (lexer::Expr& c : expr.get_if<lexer::Expr::Choice>()->items)
        c = materialize(std::move(c), cache);
      return expr;
    case lexer::Expr::Kind::Repeat: {
      auto& body = expr.get_if<lexer::Expr::Repeat>()->expr;
      *body = materialize(std::move(*body), cache);
      return expr;
    }
    case lexer::Expr::Kind::Shared: {
      const lexer::Expr& inner = *expr.get_if<lexer::Expr::Shared>()->inner;
      // Nothing to replace: keep the very same shared instance.
      if (!expr_contains_group_op(inner)) return expr;
      return materialize(lexer::Expr(inner), cache);
    }
    case lexer::Expr::Kind::Exclude:
    case lexer::Expr::Kind::Intersect:
      break;
    default:
      return expr;
  }
  if (!cache.entries.empty()) {
    if (auto it = cache.entries.find(expr); it != cache.entries.end()) {
      ++cache.hits;
      return lexer::Expr::dfa(it->second);
    }
  }
  if (cache.shared_cache) {
    if (auto cell = cache.shared_cache->cell_if_duplicated(expr)) {
      std::shared_ptr<const lexer::DFA> dfa = cell->get();
      if (!dfa)
        fail_internal_invariant(
            "shared nested group-op cache must be prewarmed before parallel compilation");
      ++cache.hits;
      cache.entries.emplace(std::move(expr), dfa);
      return lexer::Expr::dfa(std::move(dfa));
    }
  }
  ++cache.misses;
  Stopwatch sw;
  // TODO: an exclusion whose right operand is compound should first try the
  // dense binary exclusion product of the two operand DFAs; until that
  // product exists every nested operation compiles through a plan.
  std::shared_ptr<const lexer::DFA> dfa = compile_group_op_through_plan(expr, cache);
  const double ms = sw.elapsed_ms();
  cache.compiled_ms += ms;
  if (ms > cache.max_compile_ms) cache.max_compile_ms = ms;
  cache.entries.emplace(std::move(expr), dfa);
  return lexer::Expr::dfa(std::move(dfa));
}

}  // namespace

lexer::Expr materialize_nested_group_ops(lexer::Expr expr, NestedGroupOpCache& cache) {
  check_compile_expr_depth(expr);
  return materialize(std::move(expr), cache);
}

std::optional<lexer::Expr> lift_single_nested_intersection(const lexer::Expr& expr) {
  const auto* seq = expr.get_if<lexer::Expr::Seq>();
  if (seq == nullptr) return std::nullopt;
  std::optional<size_t> pos;
  for (size_t i = 0; i < seq->items.size(); ++i) {
    const lexer::Expr& item = seq->items[i];
    const lexer::Expr* look = &item;
    if (const auto* s = item.get_if<lexer::Expr::Shared>()) look = s->inner.get();
    if (look->kind() != lexer::Expr::Kind::Intersect) continue;
    if (pos) return std::nullopt;
    pos = i;
  }
  if (!pos) return std::nullopt;
  const lexer::Expr& item = seq->items[*pos];
  const lexer::Expr* look = &item;
  if (const auto* s = item.get_if<lexer::Expr::Shared>()) look = s->inner.get();
  const auto& x = *look->get_if<lexer::Expr::Intersect>();
  const auto side = [&](const lexer::Expr& operand) {
    std::vector<lexer::Expr> items = seq->items;
    items[*pos] = operand;
    return lexer::Expr::optimize(lexer::Expr::seq(std::move(items)));
  };
  return lexer::Expr::intersect(side(*x.expr), side(*x.intersect));
}

std::optional<lexer::Expr> rebuild_single_visible_group_expression(
    std::span<const lexer::Expr> groups, const lexer::GroupTable& exclusions,
    const lexer::GroupTable& intersections) {
  const size_t n = groups.size();
  if (n == 0) return std::nullopt;
  std::vector<bool> used(n, false);
  used[0] = true;
  lexer::Expr result = groups[0];
  for (const auto& [key, set] : exclusions)
    if (key != 0) return std::nullopt;
  for (const auto& [key, set] : intersections)
    if (key != 0) return std::nullopt;
  const auto apply = [&](const lexer::GroupTable& table, bool exclusion) -> bool {
    auto it = table.find(0);
    if (it == table.end()) return true;
    for (uint32_t id : it->second) {
      if (id < 1 || id >= n || used[id]) return false;
      used[id] = true;
      result = exclusion ? lexer::Expr::exclude(std::move(result), groups[id])
                         : lexer::Expr::intersect(std::move(result), groups[id]);
    }
    return true;
  };
  if (!apply(exclusions, true) || !apply(intersections, false)) return std::nullopt;
  for (bool u : used)
    if (!u) return std::nullopt;
  return lexer::Expr::optimize(std::move(result));
}

// ---- Shared duplicated operations.

std::shared_ptr<NestedGroupOpCell> SharedDuplicateNestedGroupOpCache::cell_if_duplicated(
    const lexer::Expr& expr) const {
  if (duplicated_.empty() || !duplicated_.contains(expr)) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = cells_.try_emplace(expr, nullptr);
  if (fresh) it->second = std::make_shared<NestedGroupOpCell>();
  return it->second;
}

bool SharedDuplicateNestedGroupOpCache::is_fully_prewarmed() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (cells_.size() != duplicated_.size()) return false;
  for (const auto& [expr, cell] : cells_)
    if (!cell->is_filled()) return false;
  return true;
}

void count_nested_group_ops(const lexer::Expr& expr, NestedGroupOpCounts& counts) {
  std::vector<const lexer::Expr*> stack{&expr};
  while (!stack.empty()) {
    const lexer::Expr* e = stack.back();
    stack.pop_back();
    if (is_group_op(*e)) ++counts[*e];
    for_each_walked_child(*e, [&](const lexer::Expr& c) { stack.push_back(&c); });
  }
}

namespace {

// Every duplicated group operation strictly below `root` (all depths).
absl::flat_hash_set<lexer::Expr, lexer::ExprHash> collect_proper_shared_dependencies(
    const lexer::Expr& root, const absl::flat_hash_set<lexer::Expr, lexer::ExprHash>& duplicated) {
  absl::flat_hash_set<lexer::Expr, lexer::ExprHash> deps;
  std::vector<const lexer::Expr*> stack;
  for_each_walked_child(root, [&](const lexer::Expr& c) { stack.push_back(&c); });
  while (!stack.empty()) {
    const lexer::Expr* e = stack.back();
    stack.pop_back();
    if (is_group_op(*e) && duplicated.contains(*e)) deps.insert(*e);
    for_each_walked_child(*e, [&](const lexer::Expr& c) { stack.push_back(&c); });
  }
  return deps;
}

// TODO: compile both operands of an exclusion (fork-join) and take the
// dense binary exclusion product once it exists; declines until then.
std::optional<lexer::DFA> try_compile_direct_exclusion(const lexer::Expr& /*root*/) {
  return std::nullopt;
}

void prewarm_one(const lexer::Expr& root,
                 const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared) {
  std::shared_ptr<NestedGroupOpCell> cell = shared->cell_if_duplicated(root);
  if (!cell) fail_internal_invariant("prewarm root must be registered as duplicated");
  if (cell->is_filled()) return;
  NestedGroupOpCache cache(shared);
  std::optional<lexer::DFA> direct;
  if (root.kind() == lexer::Expr::Kind::Exclude) direct = try_compile_direct_exclusion(root);
  std::shared_ptr<const lexer::DFA> dfa;
  if (direct) {
    dfa = std::make_shared<const lexer::DFA>(std::move(*direct));
  } else {
    ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache(
        std::span<const lexer::Expr>(&root, 1), std::nullopt, cache);
    dfa = std::make_shared<const lexer::DFA>(
        compile_with_plan_internal_options(std::move(plan), false, false).dfa);
  }
  cell->set(std::move(dfa));
}

}  // namespace

std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    std::span<const lexer::Expr> exprs, const PartitionTerminalMap& partitions) {
  const bool timed = env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING");
  Stopwatch sw;
  size_t singletons = 0;
  for (const auto& [id, terms] : partitions)
    if (terms.size() == 1) ++singletons;
  bool any_parallel = false;
  for (const auto& [id, terms] : partitions) {
    if (terms.size() < 16) continue;
    size_t ops = 0;
    for (size_t t : terms) ops += group_op_node_count(checked_at(exprs, t, "terminal expressions"));
    if (ops > 127) {
      any_parallel = true;
      break;
    }
  }
  const bool experiment = env_set_means_on("KESTRUM_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS");
  const size_t p = partitions.size();
  const bool mostly_singletons = p >= 64 && 4 * singletons >= 3 * p;
  if (!any_parallel && !experiment && !mostly_singletons) return nullptr;

  NestedGroupOpCounts counts;
  for (const auto& [id, terms] : partitions) {
    for (size_t t : terms) {
      GroupOpSplit split = split_top_level_group_ops(checked_at(exprs, t, "terminal expressions"));
      count_nested_group_ops(split.base, counts);
      for (const lexer::Expr& op : split.exclusions) count_nested_group_ops(op, counts);
      for (const lexer::Expr& op : split.intersections) count_nested_group_ops(op, counts);
    }
  }
  absl::flat_hash_set<lexer::Expr, lexer::ExprHash> duplicated;
  for (auto& [expr, count] : counts)
    if (count >= 2) duplicated.insert(expr);
  if (timed) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" shared_duplicate_nested_ops")
        .kv("partitions", p)
        .kv("singleton_partitions", singletons)
        .kv("duplicated", duplicated.size())
        .ms("scan_ms", sw.elapsed_ms())
        .emit();
  }
  if (duplicated.empty()) return nullptr;
  return std::make_shared<SharedDuplicateNestedGroupOpCache>(std::move(duplicated));
}

void prewarm_shared_duplicate_nested_group_ops(
    const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared) {
  if (!shared) return;
  const bool timed = env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING");
  Stopwatch sw;
  struct Pending {
    lexer::Expr expr;
    absl::flat_hash_set<lexer::Expr, lexer::ExprHash> deps;
  };
  std::vector<Pending> pending;
  for (const lexer::Expr& d : shared->duplicated())
    pending.push_back({d, collect_proper_shared_dependencies(d, shared->duplicated())});
  absl::flat_hash_set<lexer::Expr, lexer::ExprHash> done;
  size_t layers = 0;
  while (!pending.empty()) {
    std::vector<lexer::Expr> ready;
    std::vector<Pending> rest;
    for (Pending& p : pending) {
      bool ok = true;
      for (const lexer::Expr& dep : p.deps)
        if (!done.contains(dep)) {
          ok = false;
          break;
        }
      if (ok) {
        ready.push_back(std::move(p.expr));
      } else {
        rest.push_back(std::move(p));
      }
    }
    if (ready.empty())
      fail_internal_invariant("duplicated nested group-op dependency graph must be acyclic");
    ++layers;
    tbb::parallel_for(size_t{0}, ready.size(),
                      [&](size_t i) { prewarm_one(ready[i], shared); });
    for (lexer::Expr& e : ready) done.insert(std::move(e));
    pending = std::move(rest);
  }
  if (timed) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" shared_nested_prewarm")
        .kv("entries", done.size())
        .kv("layers", layers)
        .ms("elapsed_ms", sw.elapsed_ms())
        .emit();
  }
}

lexer::DFA compile_terminal_ids_with_shared_duplicate_cache(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const size_t> ids,
    const std::shared_ptr<const SharedDuplicateNestedGroupOpCache>& shared) {
  const bool timed = env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING");
  Stopwatch total;
  Stopwatch phase;
  std::vector<lexer::Expr> selected;
  selected.reserve(ids.size());
  std::vector<std::string> selected_labels;
  for (size_t id : ids) {
    selected.push_back(checked_at(exprs, id, "terminal expressions"));
    if (labels) selected_labels.push_back(checked_at(*labels, id, "terminal labels"));
  }
  const double clone_ms = timed ? phase.elapsed_ms() : 0.0;
  phase.restart();
  NestedGroupOpCache cache(shared);
  std::optional<std::span<const std::string>> label_span;
  if (labels) label_span = std::span<const std::string>(selected_labels);
  ExclusionCompilePlan plan =
      build_exclusion_compile_plan_with_labels_and_cache(selected, label_span, cache);
  const double plan_ms = timed ? phase.elapsed_ms() : 0.0;
  phase.restart();
  lexer::DFA dfa = compile_with_plan_internal_options(std::move(plan), false, false).dfa;
  const double compile_ms = timed ? phase.elapsed_ms() : 0.0;
  if (timed) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" partition_plan_detail")
        .kv("terminals", ids.size())
        .ms("clone_ms", clone_ms)
        .ms("plan_ms", plan_ms)
        .kv("nested_entries", cache.entries.size())
        .kv("nested_hits", cache.hits)
        .kv("nested_misses", cache.misses)
        .ms("nested_compiled_ms", cache.compiled_ms)
        .ms("nested_max_compile_ms", cache.max_compile_ms)
        .ms("compile_ms", compile_ms)
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
  return dfa;
}

}  // namespace kestrum::lexer_compiler
