// The Lowerer's symbol tables: named and anonymous nonterminal ids,
// registration of terminals with sharing of equal ones, terminal-body
// conversion and `lower_expr_terminalish`.
#include "grammar/lower_symbols.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/utf8.h"
#include "grammar/terminal_resolve.h"

namespace kestrum::grammar {

Lowerer::DepthGuard::DepthGuard(Lowerer& l) : l_(l) {
  // The stack grows downwards: the distance from the outermost guard's
  // frame is the stack the lowering has used since.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (l_.depth_ == 0) l_.stack_base_ = here;
  const size_t used = l_.stack_base_ > here ? l_.stack_base_ - here : 0;
  if (l_.depth_ >= kMaxLoweringDepth || used > kMaxLoweringStackBytes) {
    throw LoweringBudgetExceeded{
        "grammar is nested too deeply to lower (rule references or nested "
        "expressions)"};
  }
  ++l_.depth_;
}

std::string regex_escape_byte(uint8_t b) {
  switch (b) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?':
    case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
      return std::string{'\\', static_cast<char>(b)};
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    default:
      break;
  }
  if (b < 32 || b > 126) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    return buf;
  }
  return std::string(1, static_cast<char>(b));
}

uint32_t Lowerer::nonterminal_id(const std::string& name) {
  auto [it, inserted] = nonterminal_ids.try_emplace(name, next_nonterminal_id);
  if (inserted) ++next_nonterminal_id;
  return it->second;
}

uint32_t Lowerer::new_anonymous_nonterminal() {
  if (anonymous_nonterminal_count >= kMaxLoweredRules) {
    throw LoweringBudgetExceeded{absl::StrCat(
        "grammar lowering exceeds the limit of ", kMaxLoweredRules,
        " generated nonterminals")};
  }
  uint32_t id = next_nonterminal_id++;
  ++anonymous_nonterminal_count;
  return id;
}

void Lowerer::push_rule(uint32_t lhs, std::vector<Symbol> rhs) {
  if (rules.size() >= kMaxLoweredRules) {
    throw LoweringBudgetExceeded{absl::StrCat(
        "grammar lowering exceeds the limit of ", kMaxLoweredRules,
        " flat rules")};
  }
  rules.push_back(Rule{lhs, std::move(rhs)});
}

uint32_t Lowerer::terminal_id(const std::string& name,
                              const std::string& pattern, bool utf8) {
  std::string key = absl::StrCat(pattern, ":", utf8 ? "true" : "false");
  if (auto it = pattern_terminal_ids.find(key); it != pattern_terminal_ids.end()) {
    terminal_name_ids[name] = it->second;
    return it->second;
  }
  const uint32_t id = static_cast<uint32_t>(terminals.size());
  pattern_terminal_ids.emplace(std::move(key), id);
  terminal_names[id] = name;
  terminal_name_ids[name] = id;
  std::string escaped;
  for (char c : name) escaped += regex_escape_byte(static_cast<uint8_t>(c));
  if (!utf8 && escaped == pattern) {
    terminals.push_back(Terminal::literal(id, name));
  } else {
    terminals.push_back(Terminal::pattern(id, pattern, utf8));
  }
  return id;
}

uint32_t Lowerer::literal_terminal_id(const std::string& bytes) {
  if (auto it = literal_terminal_ids.find(bytes); it != literal_terminal_ids.end()) {
    const auto& [id, name] = it->second;
    auto bound = terminal_name_ids.find(name);
    if (bound == terminal_name_ids.end() || bound->second != id) {
      terminal_name_ids[name] = id;
    }
    return id;
  }
  std::string pattern;
  for (char c : bytes) pattern += regex_escape_byte(static_cast<uint8_t>(c));
  std::string name = utf8_lossy(bytes);
  const uint32_t id = terminal_id(name, pattern, false);
  literal_terminal_ids.emplace(bytes, std::pair{id, std::move(name)});
  return id;
}

uint32_t Lowerer::special_terminal_id(const std::string& name,
                                      uint32_t token_id) {
  if (auto it = special_terminal_ids.find(token_id);
      it != special_terminal_ids.end()) {
    terminal_name_ids[name] = it->second;
    return it->second;
  }
  const uint32_t id = static_cast<uint32_t>(terminals.size());
  special_terminal_ids.emplace(token_id, id);
  terminal_names[id] = name;
  terminal_name_ids[name] = id;
  terminals.push_back(Terminal::special_token(id, token_id));
  return id;
}

uint32_t Lowerer::register_terminal_expr(const std::string& name,
                                         lexer::Expr expr) {
  const uint64_t h = lexer::ExprHash{}(expr);
  std::vector<uint32_t>& bucket = expr_terminal_ids[h];
  for (uint32_t id : bucket) {
    if (id >= terminals.size()) continue;
    const auto* t = terminals[id].get_if<Terminal::Expr>();
    if (t != nullptr && t->expr == expr) {
      terminal_name_ids[name] = id;
      return id;
    }
  }
  const uint32_t id = static_cast<uint32_t>(terminals.size());
  terminal_names[id] = name;
  terminal_name_ids[name] = id;
  terminals.push_back(Terminal::expr(id, std::move(expr)));
  bucket.push_back(id);
  return id;
}

Result<lexer::Expr> Lowerer::resolve_terminal_expr(const std::string* rule_name,
                                                   const GrammarExpr& x) {
  TerminalVisitingSet visiting;
  if (rule_name != nullptr) visiting.insert(*rule_name);
  return grammar_expr_to_expr(x, terminal_rule_exprs, resolved_terminal_exprs,
                              visiting);
}

bool Lowerer::expr_is_nullable(const GrammarExpr& x) const {
  return grammar_expr_is_nullable(x, rule_nullable);
}

Result<Symbol> Lowerer::lower_expr_terminalish(const GrammarExpr& x0) {
  const GrammarExpr* x = &x0;
  while (const auto* g = x->get_if<GrammarExpr::Group>()) x = g->expr.get();
  switch (x->kind()) {
    case GrammarExpr::Kind::Ref: {
      const std::string& name = x->get_if<GrammarExpr::Ref>()->name;
      if (!rule_exprs.contains(name)) {
        return lowering_error(absl::StrCat(
            "unknown rule referenced from nonterminal context: ", name));
      }
      if (internal_terminals.contains(name)) {
        return lowering_error(absl::StrCat(
            "internal-only terminal ", name,
            " referenced from nonterminal context"));
      }
      return Symbol::nonterminal(nonterminal_id(name));
    }
    case GrammarExpr::Kind::Eps: {
      uint32_t n = new_anonymous_nonterminal();
      push_rule(n, {});
      return Symbol::nonterminal(n);
    }
    case GrammarExpr::Kind::Literal:
      return Symbol::terminal(
          literal_terminal_id(x->get_if<GrammarExpr::Literal>()->bytes));
    case GrammarExpr::Kind::SpecialToken: {
      uint32_t t = x->get_if<GrammarExpr::SpecialToken>()->token_id;
      return Symbol::terminal(
          special_terminal_id(absl::StrCat("@token(", t, ")"), t));
    }
    case GrammarExpr::Kind::CharClass: {
      const auto* c = x->get_if<GrammarExpr::CharClass>();
      std::string p = absl::StrCat(c->negated ? "[^" : "[", c->body, "]");
      return Symbol::terminal(terminal_id(p, p, c->utf8));
    }
    case GrammarExpr::Kind::Pattern: {
      const std::string& p = x->get_if<GrammarExpr::Pattern>()->pattern;
      return Symbol::terminal(terminal_id(p, p, true));
    }
    case GrammarExpr::Kind::AnyByte:
      return Symbol::terminal(terminal_id(".", ".", false));
    case GrammarExpr::Kind::Exclude:
    case GrammarExpr::Kind::Intersect: {
      KESTRUM_TRY(SubtractionAnswer answer,
                  exact_nonterminal_subtraction_expr(*x));
      if (answer.kind == SubtractionAnswer::Kind::Rewritten) {
        return lower_expr(answer.rewritten);
      }
      [[fallthrough]];
    }
    case GrammarExpr::Kind::LexerDfa: {
      TerminalVisitingSet visiting;
      KESTRUM_TRY(lexer::Expr e,
                  grammar_expr_to_expr(*x, terminal_rule_exprs,
                                       resolved_terminal_exprs, visiting));
      return Symbol::terminal(register_terminal_expr(
          absl::StrCat("__terminal_expr_", anonymous_nonterminal_count),
          std::move(e)));
    }
    case GrammarExpr::Kind::ExprNFA:
      return lowering_error(
          "GrammarExpr::ExprNFA must be the complete expression of a named "
          "rule");
    case GrammarExpr::Kind::Sequence:
    case GrammarExpr::Kind::Choice:
    case GrammarExpr::Kind::Repeat:
    case GrammarExpr::Kind::SeparatedSequence:
    case GrammarExpr::Kind::Group:
      return lower_expr(*x);
  }
  fail_internal_invariant("unknown GrammarExpr variant");
}

}  // namespace kestrum::grammar
