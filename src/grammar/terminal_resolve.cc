// Conversion of terminal-context GrammarExpr trees into lexer expressions,
// with shared resolution of terminal references; nullability and node
// count of grammar trees. Entry points are declared in terminal_resolve.h;
// every tree walk is a post-order walk over an explicit frame stack.
#include "grammar/terminal_resolve.h"

#include <deque>
#include <optional>

#include "absl/strings/str_cat.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/labeled_nfa.h"
#include "vocab/u8set.h"

namespace kestrum::grammar {
namespace {

using Kind = GrammarExpr::Kind;
using lexer::Expr;

// The i-th child a post-order walk converts before the node itself, or
// null after the last one. References are handled by the caller.
const GrammarExpr* nth_child(const GrammarExpr& e, size_t i) {
  switch (e.kind()) {
    case Kind::Group:
      return i == 0 ? e.get_if<GrammarExpr::Group>()->expr.get() : nullptr;
    case Kind::Repeat:
      return i == 0 ? e.get_if<GrammarExpr::Repeat>()->expr.get() : nullptr;
    case Kind::Sequence: {
      const auto& xs = e.get_if<GrammarExpr::Sequence>()->items;
      return i < xs.size() ? &xs[i] : nullptr;
    }
    case Kind::Choice: {
      const auto& xs = e.get_if<GrammarExpr::Choice>()->alternatives;
      return i < xs.size() ? &xs[i] : nullptr;
    }
    case Kind::Exclude: {
      const auto* x = e.get_if<GrammarExpr::Exclude>();
      return i == 0 ? x->expr.get() : i == 1 ? x->exclude.get() : nullptr;
    }
    case Kind::Intersect: {
      const auto* x = e.get_if<GrammarExpr::Intersect>();
      return i == 0 ? x->expr.get() : i == 1 ? x->intersect.get() : nullptr;
    }
    case Kind::ExprNFA: {
      const auto& xs = e.get_if<GrammarExpr::ExprNFA>()->nfa->symbols;
      return i < xs.size() ? &xs[i] : nullptr;
    }
    case Kind::SeparatedSequence: {
      const auto& xs = e.get_if<GrammarExpr::SeparatedSequence>()->items;
      return i < xs.size() ? &xs[i].expr : nullptr;
    }
    default:
      return nullptr;
  }
}

Expr char_class_expr(const GrammarExpr::CharClass& c) {
  const std::string text = absl::StrCat(c.negated ? "[^" : "[", c.body, "]");
  return lexer::parse_regex(text, c.utf8);
}

Expr repeat_expr(Expr body, const Quantifier& q) {
  switch (q.kind) {
    case Quantifier::Kind::Optional:
      return Expr::repeat(std::move(body), 0, 1);
    case Quantifier::Kind::ZeroOrMore:
      return Expr::repeat(std::move(body), 0, std::nullopt);
    case Quantifier::Kind::OneOrMore:
      return Expr::repeat(std::move(body), 1, std::nullopt);
    case Quantifier::Kind::Range:
      return Expr::repeat(std::move(body), q.min, q.max);
  }
  return Expr::repeat(std::move(body), 0, 1);
}

// ---- Conversion.

class Converter {
 public:
  Converter(const TerminalRuleTable& rules, ResolvedTerminalCache& cache,
            TerminalVisitingSet& visiting)
      : rules_(rules), cache_(cache), visiting_(visiting) {}

  Result<Expr> run(const GrammarExpr& root) {
    KESTRUM_TRY_VOID(start(root));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const GrammarExpr* child = f.ref_body != nullptr
                                     ? (f.next == 0 ? f.ref_body : nullptr)
                                     : nth_child(*f.expr, f.next);
      if (child != nullptr) {
        ++f.next;
        KESTRUM_TRY_VOID(start(*child));  // may grow the stack: `f` is stale after
        continue;
      }
      Frame done = std::move(stack_.back());
      stack_.pop_back();
      KESTRUM_TRY(Expr x, finish(done));
      deliver(std::move(x));
    }
    return std::move(*result_);
  }

 private:
  struct Frame {
    const GrammarExpr* expr = nullptr;
    // Set when this frame converts the body of the referenced terminal rule.
    const GrammarExpr* ref_body = nullptr;
    size_t next = 0;
    std::vector<Expr> done;
  };

  void deliver(Expr x) {
    if (stack_.empty()) {
      result_ = std::move(x);
    } else {
      stack_.back().done.push_back(std::move(x));
    }
  }

  Result<void> start(const GrammarExpr& e) {
    switch (e.kind()) {
      case Kind::Ref: {
        const std::string& name = e.get_if<GrammarExpr::Ref>()->name;
        if (auto it = cache_.find(name); it != cache_.end()) {
          deliver(Expr::shared(it->second));
          return {};
        }
        auto rule = rules_.find(name);
        if (rule == rules_.end())
          return Error::grammar_parse(absl::StrCat(
              "unresolved Ref(", name,
              ") in terminal body \xC3\xA2\xE2\x82\xAC\xE2\x80\x9D not found in terminal rules"));
        if (!visiting_.insert(name).second)
          return Error::grammar_parse(
              absl::StrCat("cycle detected in terminal rule references: ", name));
        stack_.push_back(Frame{&e, rule->second, 0, {}});
        return {};
      }
      case Kind::Group:
      case Kind::Sequence:
      case Kind::Choice:
      case Kind::Exclude:
      case Kind::Intersect:
      case Kind::Repeat:
      case Kind::ExprNFA:
        stack_.push_back(Frame{&e, nullptr, 0, {}});
        return {};
      case Kind::Eps:
        deliver(Expr::epsilon());
        return {};
      case Kind::Literal:
        deliver(Expr::u8seq(std::string_view(e.get_if<GrammarExpr::Literal>()->bytes)));
        return {};
      case Kind::SpecialToken:
        return Error::grammar_parse(
            absl::StrCat("@token(", e.get_if<GrammarExpr::SpecialToken>()->token_id,
                         ") cannot be composed inside a byte terminal expression"));
      case Kind::CharClass:
        deliver(char_class_expr(*e.get_if<GrammarExpr::CharClass>()));
        return {};
      case Kind::Pattern:
        deliver(lexer::parse_regex(e.get_if<GrammarExpr::Pattern>()->pattern, true));
        return {};
      case Kind::LexerDfa:
        deliver(Expr::dfa(e.get_if<GrammarExpr::LexerDfa>()->dfa));
        return {};
      case Kind::AnyByte:
        deliver(Expr::u8class(U8Set::from_range(0, 255)));
        return {};
      case Kind::SeparatedSequence:
        return Error::grammar_parse(
            "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule");
    }
    return {};
  }

  Result<Expr> finish(Frame& f) {
    if (f.ref_body != nullptr) {
      const std::string& name = f.expr->get_if<GrammarExpr::Ref>()->name;
      auto shared = std::make_shared<const Expr>(std::move(f.done.at(0)));
      cache_.insert_or_assign(name, shared);
      visiting_.erase(name);
      return Expr::shared(std::move(shared));
    }
    const GrammarExpr& e = *f.expr;
    switch (e.kind()) {
      case Kind::Group:
        return std::move(f.done.at(0));
      case Kind::Sequence:
        if (f.done.size() == 1) return std::move(f.done[0]);
        return Expr::seq(std::move(f.done));
      case Kind::Choice:
        if (f.done.size() == 1) return std::move(f.done[0]);
        return Expr::choice(std::move(f.done));
      case Kind::Exclude:
        return Expr::exclude(std::move(f.done.at(0)), std::move(f.done.at(1)));
      case Kind::Intersect:
        return Expr::intersect(std::move(f.done.at(0)), std::move(f.done.at(1)));
      case Kind::Repeat:
        return repeat_expr(std::move(f.done.at(0)), e.get_if<GrammarExpr::Repeat>()->quantifier);
      case Kind::ExprNFA: {
        KESTRUM_TRY(lexer::DFA dfa, lexer_compiler::compile_expression_labeled_nfa(
                                        e.get_if<GrammarExpr::ExprNFA>()->nfa->nfa, f.done));
        return Expr::dfa(std::make_shared<const lexer::DFA>(std::move(dfa)));
      }
      default:
        fail_internal_invariant("terminal conversion: unexpected frame kind");
    }
  }

  const TerminalRuleTable& rules_;
  ResolvedTerminalCache& cache_;
  TerminalVisitingSet& visiting_;
  std::vector<Frame> stack_;
  std::optional<Expr> result_;
};

}  // namespace

TerminalRuleTable build_terminal_rule_table(const NamedGrammar& grammar) {
  TerminalRuleTable table;
  for (const NamedRule& r : grammar.rules)
    if (r.is_terminal) table.insert_or_assign(r.name, &r.expr);
  return table;
}

Result<Expr> grammar_expr_to_expr(const GrammarExpr& expr, const TerminalRuleTable& rules,
                                  ResolvedTerminalCache& cache, TerminalVisitingSet& visiting) {
  return Converter(rules, cache, visiting).run(expr);
}

Result<std::map<std::string, Expr>> resolved_named_terminal_exprs(const NamedGrammar& grammar) {
  const TerminalRuleTable table = build_terminal_rule_table(grammar);
  ResolvedTerminalCache cache;
  std::map<std::string, Expr> out;
  for (const NamedRule& r : grammar.rules) {
    if (!r.is_terminal || r.is_internal || r.expr.kind() == Kind::SpecialToken) continue;
    Expr converted;
    if (auto it = cache.find(r.name); it != cache.end()) {
      converted = *it->second;  // deep copy (shared payloads stay shared)
    } else {
      TerminalVisitingSet visiting{r.name};
      KESTRUM_TRY(converted, grammar_expr_to_expr(r.expr, table, cache, visiting));
      cache.insert_or_assign(r.name, std::make_shared<const Expr>(converted));
    }
    out.insert_or_assign(r.name, std::move(converted));
  }
  return out;
}

Result<std::vector<Expr>> resolve_terminal_subexpressions(const NamedGrammar& grammar,
                                                          std::span<const GrammarExpr> exprs) {
  std::vector<Expr> out;
  if (exprs.empty()) return out;
  const TerminalRuleTable table = build_terminal_rule_table(grammar);
  ResolvedTerminalCache cache;
  out.reserve(exprs.size());
  for (const GrammarExpr& e : exprs) {
    TerminalVisitingSet visiting;
    KESTRUM_TRY(Expr x, grammar_expr_to_expr(e, table, cache, visiting));
    out.push_back(std::move(x));
  }
  return out;
}

bool grammar_expr_is_nullable(const GrammarExpr& root, const RuleNullability& rule_nullable) {
  struct Frame {
    const GrammarExpr* expr;
    size_t next = 0;
    std::vector<bool> done;
  };
  std::vector<Frame> stack;
  std::optional<bool> result;
  auto deliver = [&](bool v) {
    if (stack.empty()) {
      result = v;
    } else {
      stack.back().done.push_back(v);
    }
  };
  // Leaves answer at once; inner nodes get a frame.
  auto start = [&](const GrammarExpr& e) {
    switch (e.kind()) {
      case Kind::Ref: {
        auto it = rule_nullable.find(e.get_if<GrammarExpr::Ref>()->name);
        deliver(it != rule_nullable.end() && it->second);
        return;
      }
      case Kind::Eps:
        deliver(true);
        return;
      case Kind::Repeat:
        if (e.get_if<GrammarExpr::Repeat>()->quantifier.allows_zero()) {
          deliver(true);
          return;
        }
        break;
      case Kind::Literal:
        deliver(e.get_if<GrammarExpr::Literal>()->bytes.empty());
        return;
      case Kind::SpecialToken:
      case Kind::AnyByte:
        deliver(false);
        return;
      case Kind::CharClass:
        deliver(char_class_expr(*e.get_if<GrammarExpr::CharClass>()).is_nullable());
        return;
      case Kind::Pattern:
        deliver(lexer::parse_regex(e.get_if<GrammarExpr::Pattern>()->pattern, true).is_nullable());
        return;
      case Kind::LexerDfa:
        deliver(Expr::dfa(e.get_if<GrammarExpr::LexerDfa>()->dfa).is_nullable());
        return;
      case Kind::SeparatedSequence:
        if (!e.get_if<GrammarExpr::SeparatedSequence>()->allow_empty) {
          deliver(false);
          return;
        }
        break;
      default:
        break;
    }
    stack.push_back(Frame{&e, 0, {}});
  };
  auto finish = [&](const Frame& f) -> bool {
    const GrammarExpr& e = *f.expr;
    const auto& d = f.done;
    switch (e.kind()) {
      case Kind::Group:
      case Kind::Repeat:
        return d.at(0);
      case Kind::Sequence:
        return std::all_of(d.begin(), d.end(), [](bool b) { return b; });
      case Kind::Choice:
        return std::any_of(d.begin(), d.end(), [](bool b) { return b; });
      case Kind::Exclude:
        return d.at(0) && !d.at(1);
      case Kind::Intersect:
        return d.at(0) && d.at(1);
      case Kind::SeparatedSequence: {
        const auto& items = e.get_if<GrammarExpr::SeparatedSequence>()->items;
        for (size_t i = 0; i < items.size(); ++i) {
          const bool absent_ok = items[i].quantifier && items[i].quantifier->allows_zero();
          if (!absent_ok && !d.at(i)) return false;
        }
        return true;
      }
      case Kind::ExprNFA: {
        // Breadth-first over epsilon edges and edges whose symbol is
        // nullable; invalid states and labels are not followed.
        const fa::NFA& nfa = e.get_if<GrammarExpr::ExprNFA>()->nfa->nfa;
        std::vector<bool> seen(nfa.states.size(), false);
        std::deque<uint32_t> queue;
        auto enter = [&](uint32_t s) {
          if (s < seen.size() && !seen[s]) {
            seen[s] = true;
            queue.push_back(s);
          }
        };
        for (uint32_t s : nfa.start_states) enter(s);
        while (!queue.empty()) {
          const uint32_t s = queue.front();
          queue.pop_front();
          const fa::NFAState& st = nfa.states[s];
          if (st.is_accepting) return true;
          for (uint32_t t : st.epsilons) enter(t);
          for (const auto& [label, targets] : st.transitions) {
            if (label < 0 || static_cast<size_t>(label) >= d.size() || !d[label]) continue;
            for (uint32_t t : targets) enter(t);
          }
        }
        return false;
      }
      default:
        fail_internal_invariant("nullability: unexpected frame kind");
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (const GrammarExpr* child = nth_child(*f.expr, f.next)) {
      ++f.next;
      start(*child);
      continue;
    }
    Frame done = std::move(stack.back());
    stack.pop_back();
    deliver(finish(done));
  }
  return *result;
}

size_t grammar_expr_node_count(const GrammarExpr& expr) { return expr.node_count(); }

}  // namespace kestrum::grammar
