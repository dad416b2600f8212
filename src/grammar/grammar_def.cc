// GrammarDef records: terminal id access and the structural debug text
// (type name, then the fields by name in declaration order).
#include "grammar/grammar_def.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/error.h"

namespace kestrum::grammar {
namespace {

std::string id_list(const std::vector<uint32_t>& ids) {
  return absl::StrCat("[", absl::StrJoin(ids, ", "), "]");
}

template <class K, class V, class F>
std::string map_text(const std::map<K, V>& m, F&& value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    absl::StrAppend(&out, k, ": ", value(v));
  }
  return out + "}";
}

}  // namespace

std::string Symbol::debug_string() const {
  return absl::StrCat(is_terminal() ? "Terminal(" : "Nonterminal(", id, ")");
}

std::string Rule::debug_string() const {
  std::string out = absl::StrCat("Rule { lhs: ", lhs, ", rhs: [");
  for (size_t i = 0; i < rhs.size(); ++i) {
    if (i > 0) out += ", ";
    out += rhs[i].debug_string();
  }
  return out + "] }";
}

uint32_t Terminal::id() const {
  return std::visit([](const auto& t) { return t.id; }, value);
}

std::string Terminal::debug_string() const {
  switch (kind()) {
    case Kind::Literal:
      return absl::StrCat("Literal { id: ", id(),
                          ", bytes: ", debug_quote(get_if<Literal>()->bytes), " }");
    case Kind::Pattern: {
      const auto* p = get_if<Pattern>();
      return absl::StrCat("Pattern { id: ", p->id, ", pattern: ", debug_quote(p->pattern),
                          ", utf8: ", p->utf8 ? "true" : "false", " }");
    }
    case Kind::Expr:
      return absl::StrCat("Expr { id: ", id(), ", expr: ", get_if<Expr>()->expr.debug_string(),
                          " }");
    case Kind::SpecialToken:
      return absl::StrCat("SpecialToken { id: ", id(),
                          ", token_id: ", get_if<SpecialToken>()->token_id, " }");
  }
  return {};
}

std::string DirectRegularAutomaton::debug_string() const {
  std::string out = "DirectRegularAutomaton { states: [";
  for (size_t i = 0; i < states.size(); ++i) {
    const DirectRegularState& s = states[i];
    if (i > 0) out += ", ";
    absl::StrAppend(&out, "DirectRegularState { is_accepting: ", s.is_accepting ? "true" : "false",
                    ", transitions: ", map_text(s.transitions, id_list),
                    ", epsilons: ", id_list(s.epsilons), " }");
  }
  return out + "], start_states: " + id_list(start_states) + " }";
}

std::string GrammarDef::debug_string() const {
  std::string out = "GrammarDef { rules: [";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ", ";
    out += rules[i].debug_string();
  }
  out += absl::StrCat("], start: ", start, ", terminals: [");
  for (size_t i = 0; i < terminals.size(); ++i) {
    if (i > 0) out += ", ";
    out += terminals[i].debug_string();
  }
  auto quoted = [](const std::string& s) { return debug_quote(s); };
  auto plain = [](uint32_t v) { return absl::StrCat(v); };
  absl::StrAppend(
      &out, "], nonterminal_names: ", map_text(nonterminal_names, quoted),
      ", terminal_names: ", map_text(terminal_names, quoted), ", ignore_terminal: ",
      ignore_terminal ? absl::StrCat("Some(", *ignore_terminal, ")") : "None",
      ", lexer_partitions: ", map_text(lexer_partitions, quoted),
      ", residual_isolation_classes: ", map_text(residual_isolation_classes, plain),
      ", requires_global_terminal_observation: ",
      requires_global_terminal_observation ? "true" : "false", ", direct_regular_automaton: ",
      direct_regular_automaton ? "Some(" + direct_regular_automaton->debug_string() + ")"
                               : "None",
      " }");
  return out;
}

}  // namespace kestrum::grammar
