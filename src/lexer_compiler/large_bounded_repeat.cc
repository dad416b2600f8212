// Large bounded repeats.
#include "lexer_compiler/large_bounded_repeat.h"

#include <vector>

#include "absl/container/flat_hash_set.h"

namespace kestrum::lexer_compiler {

using lexer::Expr;
using lexer::ExprHash;

bool expression_contains_large_bounded_repeat(const Expr& expr) {
  std::vector<const Expr*> stack{&expr};
  // A shared target reached along many paths is looked at once.
  absl::flat_hash_set<const Expr*> seen_shared;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case Expr::Kind::Repeat: {
        const auto& r = *e->get_if<Expr::Repeat>();
        if (r.max && *r.max > kLargeBoundedRepeatLimit) return true;
        stack.push_back(r.expr.get());
        break;
      }
      case Expr::Kind::Intersect: {
        const auto& x = *e->get_if<Expr::Intersect>();
        stack.push_back(x.expr.get());
        stack.push_back(x.intersect.get());
        break;
      }
      case Expr::Kind::Exclude: {
        const auto& x = *e->get_if<Expr::Exclude>();
        stack.push_back(x.expr.get());
        stack.push_back(x.exclude.get());
        break;
      }
      case Expr::Kind::Seq:
        for (const Expr& c : e->get_if<Expr::Seq>()->items) stack.push_back(&c);
        break;
      case Expr::Kind::Choice:
        for (const Expr& c : e->get_if<Expr::Choice>()->items) stack.push_back(&c);
        break;
      case Expr::Kind::Shared: {
        const Expr* inner = e->get_if<Expr::Shared>()->inner.get();
        if (seen_shared.insert(inner).second) stack.push_back(inner);
        break;
      }
      default:
        break;
    }
  }
  return false;
}

}  // namespace kestrum::lexer_compiler
