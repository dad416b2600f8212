// Expression-labelled NFA compilation; see labeled_nfa.h. Entry points:
// compile_expression_labeled_nfa, compile_expression_labeled_nfa_via_byte_nfa.
#include "lexer_compiler/labeled_nfa.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/invariant.h"
#include "lexer/lexer_nfa.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/expr_dfa.h"
#include "lexer_compiler/expr_graph_direct.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::lexer_compiler {

namespace labeled_nfa_internal {

bool has_repeat_over_byte_nfa_budget(const lexer::Expr& root) {
  std::vector<const lexer::Expr*> work{&root};
  while (!work.empty()) {
    const lexer::Expr& e = *work.back();
    work.pop_back();
    switch (e.kind()) {
      case lexer::Expr::Kind::Repeat: {
        const auto& r = *e.get_if<lexer::Expr::Repeat>();
        const uint64_t copies = r.max ? *r.max : r.min;
        if (copies > kMaxLabeledByteNfaStates) return true;
        work.push_back(r.expr.get());
        break;
      }
      case lexer::Expr::Kind::Seq:
        for (const lexer::Expr& c : e.get_if<lexer::Expr::Seq>()->items) work.push_back(&c);
        break;
      case lexer::Expr::Kind::Choice:
        for (const lexer::Expr& c : e.get_if<lexer::Expr::Choice>()->items) work.push_back(&c);
        break;
      case lexer::Expr::Kind::Intersect: {
        const auto& x = *e.get_if<lexer::Expr::Intersect>();
        work.push_back(x.expr.get());
        work.push_back(x.intersect.get());
        break;
      }
      case lexer::Expr::Kind::Exclude: {
        const auto& x = *e.get_if<lexer::Expr::Exclude>();
        work.push_back(x.expr.get());
        work.push_back(x.exclude.get());
        break;
      }
      case lexer::Expr::Kind::Shared:
        work.push_back(e.get_if<lexer::Expr::Shared>()->inner.get());
        break;
      default:
        break;
    }
  }
  return false;
}

Error byte_nfa_too_large() {
  return Error::grammar_parse(
      absl::StrCat("automaton body is too large to compile into a byte automaton (more than ",
                   kMaxLabeledByteNfaStates, " states)"));
}

}  // namespace labeled_nfa_internal

namespace {

using labeled_nfa_internal::byte_nfa_too_large;

// A resource limit met while building the byte NFA (its own budget, or a
// limit of a symbol's compile inside it), with the limit's reason.
Error byte_nfa_limit(const CompilationResourceLimit& limit) {
  return Error::grammar_parse(absl::StrCat(
      "automaton body is too large to compile into a byte automaton (", limit.message, ")"));
}

// The byte-NFA route; lexer-compiler invariants unwind to the caller.
Result<lexer::DFA> byte_route(const fa::NFA& nfa, std::span<const lexer::Expr> symbols) {
  const size_t n = nfa.states.size();
  // One byte state per input state plus the fresh start.
  if (n >= kMaxLabeledByteNfaStates) return byte_nfa_too_large();

  lexer::NFA out;
  out.states = lexer::build_states(n + 1);
  out.start = 0;
  for (uint32_t s : nfa.start_states) {
    if (s >= n)
      return Error::grammar_parse(absl::StrCat("NFA start state ", s, " is out of range"));
    out.states[0].epsilon_targets.push_back(s + 1);
  }

  // Per symbol, decided on first use: whether a repeat in it unrolls past
  // the budget, and, for a symbol with intersections or exclusions (which
  // the fragment builder cannot inline), its DFA compiled once.
  struct SymbolPlan {
    bool decided = false;
    bool too_large = false;
    std::optional<lexer::DFA> dfa;
  };
  std::vector<SymbolPlan> plans(symbols.size());
  auto plan_of = [&](size_t label) -> SymbolPlan& {
    SymbolPlan& p = plans[label];
    if (!p.decided) {
      p.decided = true;
      p.too_large = labeled_nfa_internal::has_repeat_over_byte_nfa_budget(symbols[label]);
      if (!p.too_large && expr_contains_group_op(symbols[label])) {
        p.dfa = compile_terminal_expr_dfa(symbols[label]);
        // Embedding copies byte edges only.
        check_invariant(!p.dfa->has_epsilon_transitions(),
                        "labelled NFA: symbol DFA with epsilon edges");
      }
    }
    return p;
  };

  for (size_t i = 0; i < n; ++i) {
    const fa::NFAState& st = nfa.states[i];
    const auto me = static_cast<uint32_t>(i + 1);
    if (st.is_accepting) out.states[me].finalizers.insert(0);
    for (uint32_t t : st.epsilons) {
      if (t >= n)
        return Error::grammar_parse(absl::StrCat("NFA epsilon target ", t, " is out of range"));
      out.states[me].epsilon_targets.push_back(t + 1);
    }
    for (const auto& [label, targets] : st.transitions) {
      if (label < 0)
        return Error::grammar_parse(absl::StrCat("NFA has invalid negative symbol label ", label));
      if (static_cast<size_t>(label) >= symbols.size())
        return Error::grammar_parse(absl::StrCat(
            "NFA symbol label ", label, " is out of range for ", symbols.size(), " symbols"));
      for (uint32_t t : targets) {
        if (t >= n)
          return Error::grammar_parse(absl::StrCat("NFA target state ", t, " is out of range"));
        try {
          const SymbolPlan& p = plan_of(static_cast<size_t>(label));
          if (p.too_large) return byte_nfa_too_large();
          if (p.dfa) {
            // A DFA without states accepts nothing: the edge adds no path.
            if (p.dfa->num_states() != 0)
              append_dfa_expr(*p.dfa, out, me, t + 1, kMaxLabeledByteNfaStates);
          } else {
            append_compiled_expr(symbols[static_cast<size_t>(label)], out, me, t + 1,
                                 kMaxLabeledByteNfaStates);
          }
        } catch (const CompilationResourceLimit& limit) {
          return byte_nfa_limit(limit);
        }
      }
    }
  }
  out.condense_epsilon_sccs();
  lexer::DFA dfa = out.to_minimized_dfa();
  // An automaton without accepting paths leaves no group behind.
  dfa.ensure_group_capacity(1);
  return dfa;
}

// Number of (state, label) entries over all states.
size_t label_entry_count(const fa::NFA& nfa) {
  size_t total = 0;
  for (const fa::NFAState& st : nfa.states) total += st.transitions.size();
  return total;
}

}  // namespace

Result<lexer::DFA> compile_expression_labeled_nfa_via_byte_nfa(
    const fa::NFA& nfa, std::span<const lexer::Expr> symbols) {
  return catch_internal_invariant([&] { return byte_route(nfa, symbols); });
}

Result<lexer::DFA> compile_expression_labeled_nfa(const fa::NFA& nfa,
                                                  std::span<const lexer::Expr> symbols) {
  if (nfa.start_states.empty())
    return Error::grammar_parse("expression-labelled NFA has no start state");
  return catch_internal_invariant([&]() -> Result<lexer::DFA> {
    if (nfa.states.size() >= kDirectRouteMinStates &&
        label_entry_count(nfa) >= kDirectRouteMinLabelEntries) {
      if (std::optional<Result<lexer::DFA>> direct =
              try_compile_expression_labeled_nfa_direct(nfa, symbols))
        return std::move(*direct);
    }
    return byte_route(nfa, symbols);
  });
}

}  // namespace kestrum::lexer_compiler
