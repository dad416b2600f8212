// Prefix-shared byte NFA builder. Entry points: deterministic_prefix::collect,
// append_prefix_shared_expressions, seq_from_parts.
#include "lexer_compiler/prefix_nfa.h"

#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "lexer_compiler/expr_dfa.h"

namespace kestrum::lexer_compiler {

namespace deterministic_prefix {

lexer::Expr collect(const lexer::Expr& expr, std::vector<DeterministicPrefixAtom>& atoms) {
  const lexer::Expr* e = &expr;
  while (const auto* s = e->get_if<lexer::Expr::Shared>()) e = s->inner.get();
  switch (e->kind()) {
    case lexer::Expr::Kind::U8Seq:
      for (uint8_t b : e->get_if<lexer::Expr::U8Seq>()->bytes)
        atoms.push_back(DeterministicPrefixAtom::byte(b));
      return lexer::Expr::epsilon();
    case lexer::Expr::Kind::U8Class:
      atoms.push_back(DeterministicPrefixAtom::cls(e->get_if<lexer::Expr::U8Class>()->set));
      return lexer::Expr::epsilon();
    case lexer::Expr::Kind::Seq: {
      const auto& items = e->get_if<lexer::Expr::Seq>()->items;
      for (size_t i = 0; i < items.size(); ++i) {
        lexer::Expr rest = collect(items[i], atoms);
        if (rest.kind() == lexer::Expr::Kind::Epsilon) continue;
        std::vector<lexer::Expr> parts;
        parts.reserve(items.size() - i);
        parts.push_back(std::move(rest));
        for (size_t j = i + 1; j < items.size(); ++j) parts.push_back(items[j]);
        return seq_from_parts(std::move(parts));
      }
      return lexer::Expr::epsilon();
    }
    default:
      return expr;
  }
}

}  // namespace deterministic_prefix

void append_prefix_shared_expressions(lexer::NFA& nfa,
                                      std::vector<std::pair<uint32_t, lexer::Expr>> exprs) {
  struct KeyHash {
    size_t operator()(const std::pair<uint32_t, DeterministicPrefixAtom>& k) const {
      return absl::HashOf(k.first, k.second);
    }
  };
  absl::flat_hash_map<std::pair<uint32_t, DeterministicPrefixAtom>, uint32_t, KeyHash> trie;
  std::vector<std::pair<uint32_t, uint32_t>> accepting;       // (state, group)
  std::vector<std::tuple<uint32_t, uint32_t, lexer::Expr>> deferred;  // (state, group, rest)
  std::vector<DeterministicPrefixAtom> atoms;

  for (auto& [group, expr] : exprs) {
    atoms.clear();
    lexer::Expr rest = deterministic_prefix::collect(expr, atoms);
    uint32_t cur = 0;
    for (const DeterministicPrefixAtom& atom : atoms) {
      auto it = trie.find(std::make_pair(cur, atom));
      if (it != trie.end()) {
        cur = it->second;
        continue;
      }
      const uint32_t next = nfa.add_state();
      // The fragment of a one-byte string or a class: one edge.
      const U8Set label = atom.as_byte() ? U8Set::from_byte(atom.as_byte()->byte)
                                         : atom.as_class()->set;
      nfa.states[cur].transitions.emplace_back(label, next);
      trie.emplace(std::make_pair(cur, atom), next);
      cur = next;
    }
    if (rest.kind() == lexer::Expr::Kind::Epsilon) {
      accepting.emplace_back(cur, group);
    } else {
      deferred.emplace_back(cur, group, std::move(rest));
    }
  }
  for (const auto& [state, group] : accepting)
    if (state < nfa.states.size()) nfa.states[state].finalizers.insert(group);
  for (auto& [state, group, rest] : deferred) {
    const uint32_t end = nfa.add_state();
    append_compiled_expr(rest, nfa, state, end);
    nfa.states[end].finalizers.insert(group);
  }
}

lexer::Expr seq_from_parts(std::vector<lexer::Expr> parts) {
  if (parts.empty()) return lexer::Expr::epsilon();
  if (parts.size() == 1) return std::move(parts[0]);
  return lexer::Expr::seq(std::move(parts));
}

}  // namespace kestrum::lexer_compiler
