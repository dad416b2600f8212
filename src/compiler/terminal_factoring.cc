// Factored terminal expressions.
#include "compiler/terminal_factoring.h"

#include <memory>
#include <optional>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "absl/container/flat_hash_map.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer_compiler/choice_factoring.h"
#include "lexer/regex_parse.h"

namespace kestrum::compiler {

using lexer::Expr;

namespace {

// Shared-node identity -> (1 seen once / 2 repeated, handle keeping it alive).
struct SharedEntry {
  int state;
  std::shared_ptr<const Expr> handle;
};
using SharedTable = absl::flat_hash_map<const Expr*, SharedEntry>;

// Pushes the children of `e` (not a Shared target: each walk decides on
// those) so that the first child is popped first.
void push_children(const Expr& e, std::vector<const Expr*>& stack) {
  switch (e.kind()) {
    case Expr::Kind::Intersect: {
      const auto& x = *e.get_if<Expr::Intersect>();
      stack.push_back(x.intersect.get());
      stack.push_back(x.expr.get());
      break;
    }
    case Expr::Kind::Exclude: {
      const auto& x = *e.get_if<Expr::Exclude>();
      stack.push_back(x.exclude.get());
      stack.push_back(x.expr.get());
      break;
    }
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      const auto& items = e.kind() == Expr::Kind::Seq ? e.get_if<Expr::Seq>()->items
                                                      : e.get_if<Expr::Choice>()->items;
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
      break;
    }
    case Expr::Kind::Repeat:
      stack.push_back(e.get_if<Expr::Repeat>()->expr.get());
      break;
    default:
      break;
  }
}

// Calls `visit_shared(node)` at each Shared node and descends into the
// target only when it returns true; every other node is walked through.
template <class VisitShared>
void walk(const Expr& root, VisitShared&& visit_shared) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e->kind() == Expr::Kind::Shared) {
      const auto& inner = e->get_if<Expr::Shared>()->inner;
      if (visit_shared(inner)) stack.push_back(inner.get());
    } else {
      push_children(*e, stack);
    }
  }
}

// Enters every shared node reachable from `expr`; a node met again becomes
// repeated and is not walked again.
void collect(const Expr& expr, SharedTable& table) {
  walk(expr, [&](const std::shared_ptr<const Expr>& inner) {
    auto [it, inserted] = table.try_emplace(inner.get(), SharedEntry{1, inner});
    if (!inserted) {
      it->second.state = 2;
      return false;
    }
    return true;
  });
}

// Marks the shared nodes directly inside `expr` repeated, queueing the
// targets of those newly marked.
void propagate(const Expr& expr, SharedTable& table,
               std::vector<std::shared_ptr<const Expr>>& work) {
  walk(expr, [&](const std::shared_ptr<const Expr>& inner) {
    auto it = table.find(inner.get());
    if (it == table.end()) fail_internal_invariant("all reachable shared nodes were discovered");
    if (it->second.state == 1) {
      it->second.state = 2;
      work.push_back(it->second.handle);
    }
    return false;
  });
}

}  // namespace

Expr terminal_expr(const grammar::Terminal& terminal) {
  using grammar::Terminal;
  switch (terminal.kind()) {
    case Terminal::Kind::Literal:
      return Expr::u8seq(std::string_view(terminal.get_if<Terminal::Literal>()->bytes));
    case Terminal::Kind::Pattern: {
      const auto* p = terminal.get_if<Terminal::Pattern>();
      return lexer::parse_regex(p->pattern, p->utf8);
    }
    case Terminal::Kind::Expr:
      return terminal.get_if<Terminal::Expr>()->expr;
    case Terminal::Kind::SpecialToken:
      return Expr::choice({});
  }
  return Expr::choice({});
}

bool expression_tree_reaches_budget(const Expr& expr, uint64_t& counter) {
  bool reached = false;
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty() && !reached) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (counter < 2) {
      counter = 0;
      reached = true;
      break;
    }
    --counter;
    // Children of this one node are visited next (a Shared target at every
    // visit).
    if (e->kind() == Expr::Kind::Shared) {
      stack.push_back(e->get_if<Expr::Shared>()->inner.get());
    } else {
      push_children(*e, stack);
    }
  }
  return reached;
}

bool expression_contains_intersection(const Expr& expr) {
  bool found = false;
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty() && !found) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e->kind() == Expr::Kind::Intersect) {
      found = true;
    } else if (e->kind() == Expr::Kind::Shared) {
      stack.push_back(e->get_if<Expr::Shared>()->inner.get());
    } else {
      push_children(*e, stack);
    }
  }
  return found;
}

std::vector<Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar) {
  const bool profile = env_flag_enabled("KESTRUM_PROFILE_COMPILE_SUMMARY");
  std::optional<Stopwatch> total;
  if (profile) total.emplace();
  size_t repeated_count = 0;
  double collect_ms = 0;
  double shared_factor_ms = 0;
  std::optional<lexer_compiler::SharedFactorCache> cache;

  if (!env_present("KESTRUM_DISABLE_SHARED_FACTORING")) {
    SharedTable table;
    for (const grammar::Terminal& t : grammar.terminals) collect(terminal_expr(t), table);
    std::vector<std::shared_ptr<const Expr>> work;
    for (const auto& [id, entry] : table)
      if (entry.state == 2) work.push_back(entry.handle);
    while (!work.empty()) {
      std::shared_ptr<const Expr> target = std::move(work.back());
      work.pop_back();
      propagate(*target, table, work);
    }
    std::vector<std::pair<const Expr*, std::shared_ptr<const Expr>>> repeated;
    for (const auto& [id, entry] : table)
      if (entry.state == 2) repeated.emplace_back(id, entry.handle);
    repeated_count = repeated.size();
    if (profile) collect_ms = total->elapsed_ms();
    if (!repeated.empty()) {
      Stopwatch clock;
      tbb::parallel_for(size_t{0}, repeated.size(), [&](size_t i) {
        repeated[i].second =
            std::make_shared<const Expr>(lexer_compiler::factor_regex_expr(*repeated[i].second));
      });
      cache.emplace();
      for (auto& [id, handle] : repeated) cache->emplace(id, std::move(handle));
      if (profile) shared_factor_ms = clock.elapsed_ms();
    }
  }

  bool parallel = false;
  if (tbb::this_task_arena::max_concurrency() >= 2) {
    uint64_t budget = kParallelFactoringBudget;
    for (const grammar::Terminal& t : grammar.terminals) {
      const auto* e = t.get_if<grammar::Terminal::Expr>();
      if (e != nullptr && expression_tree_reaches_budget(e->expr, budget)) {
        parallel = true;
        break;
      }
    }
  }

  auto factor_one = [&](const grammar::Terminal& t) {
    Expr e = terminal_expr(t);
    return cache ? lexer_compiler::factor_regex_expr_with_shared_cache(std::move(e), *cache)
                 : lexer_compiler::factor_regex_expr(std::move(e));
  };
  std::vector<Expr> out(grammar.terminals.size());
  if (parallel) {
    tbb::parallel_for(size_t{0}, grammar.terminals.size(),
                      [&](size_t i) { out[i] = factor_one(grammar.terminals[i]); });
  } else {
    for (size_t i = 0; i < grammar.terminals.size(); ++i) out[i] = factor_one(grammar.terminals[i]);
  }

  if (profile)
    DiagLine(Channel::Profile, "shared_terminal_factoring")
        .kv("repeated", repeated_count)
        .ms("collect_ms", collect_ms)
        .ms("shared_factor_ms", shared_factor_ms)
        .ms("total_ms", total->elapsed_ms())
        .emit();
  return out;
}

}  // namespace kestrum::compiler
