// Parser-backend access: the queries that read the parser from whichever
// place holds it (the native template parser, or the retained LR table),
// the guard that stops a run-time read of an LR table that is not there,
// the dynamic compile's backend choice, and the special-token terminals of
// a flat grammar. Entry points: constraint.h ("Parser-backend access").
#include <algorithm>

#include "base/env.h"
#include "constraint/constraint.h"

namespace kestrum::constraint {

const parse_table::GLRTable& Constraint::retained_lr_table() const {
  if (!table.table) fail_internal_invariant(kLrRuntimeAccessForbidden);
  return *table.table;
}

const BitSet* Constraint::parser_advance_row(std::uint32_t state) const {
  if (template_parser) {
    if (template_parser->composition) return nullptr;
    if (state < template_parser->possible.size()) return &template_parser->possible[state];
    return nullptr;
  }
  const parse_table::GLRTable& t = retained_lr_table();
  if (t.advance.size() == t.num_states && state < t.advance.size()) return &t.advance[state];
  return nullptr;
}

bool Constraint::parser_advance_row_intersects(std::uint32_t state, const BitSet& terminals) const {
  if (template_parser) {
    if (template_parser->composition)
      return state < template_parser->state_count && !terminals.is_empty();
    if (state >= template_parser->possible.size()) return false;
    return !template_parser->possible[state].is_disjoint(terminals);
  }
  const parse_table::GLRTable& t = retained_lr_table();
  if (t.advance.size() == t.num_states && state < t.advance.size())
    return !t.advance[state].is_disjoint(terminals);
  if (state < t.action.size()) {
    bool hit = false;
    t.action[state].for_each_key([&](std::uint32_t key) {
      if (hit) return;
      if (key != parse_table::kEofTerminal && key >= t.num_terminals) return;
      const std::uint64_t bit = key == parse_table::kEofTerminal ? std::uint64_t{t.num_terminals} : key;
      if (terminals.contains(bit)) hit = true;
    });
    if (hit) return true;
  }
  return false;
}

bool Constraint::parser_has_controls() const {
  if (template_parser)
    return template_parser->composition &&
           template_parser->composition->control_start < template_parser->composition->program_count;
  return !retained_lr_table().control_terminals.empty();
}

std::set<std::uint32_t> Constraint::parser_control_terminals() const {
  if (template_parser) {
    if (!template_parser->link_grammar) return {};
    return template_parser->link_grammar->control_terminals;
  }
  return retained_lr_table().control_terminals;
}

bool Constraint::parser_is_control_terminal(std::uint32_t terminal) const {
  if (template_parser)
    return template_parser->link_grammar &&
           template_parser->link_grammar->control_terminals.count(terminal) > 0;
  return retained_lr_table().control_terminals.count(terminal) > 0;
}

DynamicParserBackend ordinary_dynamic() {
  std::optional<std::string> raw = env_raw("KESTRUM_DYNAMIC_TEMPLATE_DFA");
  if (!raw || !normalize_env_value(*raw)) return DynamicParserBackend::OrdinaryDynamic;
  // Trimmed of white space, compared with its letter case.
  const char* ws = " \t\n\r\f\v";
  const std::size_t b = raw->find_first_not_of(ws);
  if (b == std::string::npos) return DynamicParserBackend::OrdinaryDynamic;
  const std::string v = raw->substr(b, raw->find_last_not_of(ws) - b + 1);
  if (v == "1" || v == "on" || v == "yes" || v == "true") return DynamicParserBackend::TemplateDfa;
  return DynamicParserBackend::OrdinaryDynamic;
}

std::vector<SpecialTokenTerminal> collect_special_token_terminals(
    std::span<const grammar::Terminal> terminals) {
  std::vector<SpecialTokenTerminal> out;
  for (const grammar::Terminal& t : terminals)
    if (const auto* st = t.get_if<grammar::Terminal::SpecialToken>())
      out.push_back(SpecialTokenTerminal{st->id, st->token_id});
  std::stable_sort(out.begin(), out.end(), [](const SpecialTokenTerminal& a, const SpecialTokenTerminal& b) {
    return std::pair(a.token_id, a.terminal_id) < std::pair(b.token_id, b.terminal_id);
  });
  return out;
}

}  // namespace kestrum::constraint
