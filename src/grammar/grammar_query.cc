// Read-only queries of the flat grammar and its terminals: nonterminal
// count, start nullability, terminal nullability and display names.
#include <deque>
#include <set>

#include "absl/strings/str_cat.h"
#include "base/utf8.h"
#include "grammar/grammar_def.h"
#include "lexer/regex_parse.h"

namespace kestrum::grammar {
namespace {


}  // namespace

std::string Terminal::name() const {
  switch (kind()) {
    case Kind::Literal:
      return utf8_lossy(get_if<Literal>()->bytes);
    case Kind::Pattern:
      return get_if<Pattern>()->pattern;
    case Kind::Expr:
      return get_if<Expr>()->expr.debug_string();
    case Kind::SpecialToken:
      return absl::StrCat("@token(", get_if<SpecialToken>()->token_id, ")");
  }
  return {};
}

bool Terminal::is_nullable() const {
  switch (kind()) {
    case Kind::Literal:
      return get_if<Literal>()->bytes.empty();
    case Kind::Pattern: {
      const auto* p = get_if<Pattern>();
      return lexer::parse_regex(p->pattern, p->utf8).is_nullable();
    }
    case Kind::Expr:
      return get_if<Expr>()->expr.is_nullable();
    case Kind::SpecialToken:
      return false;
  }
  return false;
}

uint32_t GrammarDef::num_nonterminals() const {
  if (rules.empty()) return 0;
  uint32_t max_id = 0;
  for (const Rule& r : rules) {
    max_id = std::max(max_id, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) max_id = std::max(max_id, s.id);
  }
  // An id of 0xFFFFFFFF would wrap; such a grammar breaks the dense-id
  // invariant anyway, so the count saturates instead.
  return max_id == UINT32_MAX ? UINT32_MAX : max_id + 1;
}

std::string GrammarDef::terminal_display_name(uint32_t terminal_id) const {
  if (auto it = terminal_names.find(terminal_id); it != terminal_names.end()) return it->second;
  for (const Terminal& t : terminals)
    if (t.id() == terminal_id) return t.name();
  return absl::StrCat("T", terminal_id);
}

bool GrammarDef::start_is_nullable() const {
  std::set<uint32_t> nullable_terminals;
  for (const Terminal& t : terminals)
    if (t.is_nullable()) nullable_terminals.insert(t.id());

  // The direct-regular automaton first: an accepting state reachable over
  // epsilon edges and nullable terminals answers at once.
  if (direct_regular_automaton) {
    const auto& dra = *direct_regular_automaton;
    std::deque<uint32_t> queue;
    std::set<uint32_t> visited;
    for (uint32_t s : dra.start_states)
      if (visited.insert(s).second) queue.push_back(s);
    while (!queue.empty()) {
      const uint32_t s = queue.front();
      queue.pop_front();
      if (s >= dra.states.size()) continue;
      const DirectRegularState& st = dra.states[s];
      if (st.is_accepting) return true;
      for (uint32_t t : st.epsilons)
        if (visited.insert(t).second) queue.push_back(t);
      for (const auto& [term, targets] : st.transitions) {
        if (!nullable_terminals.contains(term)) continue;
        for (uint32_t t : targets)
          if (visited.insert(t).second) queue.push_back(t);
      }
    }
  }

  // Productions: a counter of outstanding nonterminal occurrences per
  // rule; a rule with a non-nullable terminal stays blocked.
  constexpr int64_t kBlocked = -1;
  std::vector<int64_t> counter(rules.size(), kBlocked);
  std::map<uint32_t, std::vector<size_t>> users;  // nonterminal -> rules
  std::set<uint32_t> nullable;
  std::deque<uint32_t> queue;
  for (size_t ri = 0; ri < rules.size(); ++ri) {
    const Rule& r = rules[ri];
    int64_t count = 0;
    bool blocked = false;
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) {
        users[s.id].push_back(ri);
        ++count;
      } else if (!nullable_terminals.contains(s.id)) {
        blocked = true;
        break;
      }
    }
    if (blocked) continue;
    counter[ri] = count;
    if (count == 0 && nullable.insert(r.lhs).second) queue.push_back(r.lhs);
  }
  while (!queue.empty()) {
    const uint32_t nt = queue.front();
    queue.pop_front();
    auto it = users.find(nt);
    if (it == users.end()) continue;
    for (size_t ri : it->second) {
      if (counter[ri] == kBlocked || counter[ri] == 0) continue;
      if (--counter[ri] == 0 && nullable.insert(rules[ri].lhs).second)
        queue.push_back(rules[ri].lhs);
    }
  }
  return nullable.contains(start);
}

}  // namespace kestrum::grammar
