// Unused-terminal compaction and terminal name remapping.
#include "compiler/terminal_compaction.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "base/invariant.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Terminal;

// What makes two terminals interchangeable. Points into the grammar, which
// is not changed while keys live.
struct TerminalKey {
  const Terminal* terminal;
  bool is_ignore;
  const std::string* partition;  // null: none
  std::optional<uint32_t> residual_class;
};

bool same_content(const Terminal& a, const Terminal& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Terminal::Kind::Literal:
      return a.get_if<Terminal::Literal>()->bytes == b.get_if<Terminal::Literal>()->bytes;
    case Terminal::Kind::Pattern: {
      const auto* pa = a.get_if<Terminal::Pattern>();
      const auto* pb = b.get_if<Terminal::Pattern>();
      return pa->pattern == pb->pattern && pa->utf8 == pb->utf8;
    }
    case Terminal::Kind::Expr:
      return a.get_if<Terminal::Expr>()->expr == b.get_if<Terminal::Expr>()->expr;
    case Terminal::Kind::SpecialToken:
      return a.get_if<Terminal::SpecialToken>()->token_id ==
             b.get_if<Terminal::SpecialToken>()->token_id;
  }
  return false;
}

size_t content_hash(const Terminal& t) {
  const auto kind = static_cast<uint8_t>(t.kind());
  switch (t.kind()) {
    case Terminal::Kind::Literal:
      return absl::HashOf(kind, t.get_if<Terminal::Literal>()->bytes);
    case Terminal::Kind::Pattern: {
      const auto* p = t.get_if<Terminal::Pattern>();
      return absl::HashOf(kind, p->pattern, p->utf8);
    }
    case Terminal::Kind::Expr:
      return absl::HashOf(kind, t.get_if<Terminal::Expr>()->expr);
    case Terminal::Kind::SpecialToken:
      return absl::HashOf(kind, t.get_if<Terminal::SpecialToken>()->token_id);
  }
  return 0;
}

struct TerminalKeyHash {
  size_t operator()(const TerminalKey& k) const {
    return absl::HashOf(content_hash(*k.terminal), k.is_ignore,
                        k.partition ? std::optional<std::string_view>(*k.partition)
                                    : std::optional<std::string_view>(),
                        k.residual_class);
  }
};

struct TerminalKeyEq {
  bool operator()(const TerminalKey& a, const TerminalKey& b) const {
    if (a.is_ignore != b.is_ignore || a.residual_class != b.residual_class) return false;
    if ((a.partition == nullptr) != (b.partition == nullptr)) return false;
    if (a.partition && *a.partition != *b.partition) return false;
    return same_content(*a.terminal, *b.terminal);
  }
};

TerminalKey key_of(const GrammarDef& g, uint32_t position) {
  TerminalKey k{&g.terminals[position], g.ignore_terminal == position, nullptr, std::nullopt};
  if (auto it = g.lexer_partitions.find(position); it != g.lexer_partitions.end())
    k.partition = &it->second;
  if (auto it = g.residual_isolation_classes.find(position);
      it != g.residual_isolation_classes.end())
    k.residual_class = it->second;
  return k;
}

// Step 1: marks every referenced terminal, refusing ids outside the list.
std::vector<bool> used_terminals(const GrammarDef& g) {
  const size_t n = g.terminals.size();
  std::vector<bool> used(n, false);
  for (const grammar::Rule& r : g.rules)
    for (const grammar::Symbol& s : r.rhs) {
      if (!s.is_terminal()) continue;
      if (s.id >= n)
        fail_internal_invariant(absl::StrCat(
            "terminal id ", s.id, " referenced by a rule but missing from grammar.terminals"));
      used[s.id] = true;
    }
  if (g.ignore_terminal) {
    if (*g.ignore_terminal >= n)
      fail_internal_invariant(absl::StrCat("ignore terminal id ", *g.ignore_terminal,
                                           " missing from grammar.terminals"));
    used[*g.ignore_terminal] = true;
  }
  if (g.direct_regular_automaton)
    for (const auto& state : g.direct_regular_automaton->states)
      for (const auto& [t, targets] : state.transitions) {
        if (t >= n)
          fail_internal_invariant(absl::StrCat("direct regular terminal id ", t,
                                               " missing from grammar.terminals"));
        used[t] = true;
      }
  return used;
}

bool already_compact(const GrammarDef& g, const std::vector<bool>& used) {
  for (size_t p = 0; p < g.terminals.size(); ++p)
    if (!used[p] || g.terminals[p].id() != p) return false;
  absl::flat_hash_map<TerminalKey, uint32_t, TerminalKeyHash, TerminalKeyEq> seen;
  seen.reserve(g.terminals.size());
  for (uint32_t p = 0; p < g.terminals.size(); ++p)
    if (!seen.emplace(key_of(g, p), p).second) return false;
  return true;
}

void set_terminal_id(Terminal& t, uint32_t id) {
  std::visit([id](auto& v) { v.id = id; }, t.value);
}

// Rebuilds an id-keyed map through the renumbering; two entries landing on
// one new id must agree (the identity key guarantees it).
template <class V, class Describe>
std::map<uint32_t, V> remap_keyed(const std::map<uint32_t, V>& old,
                                  const std::map<uint32_t, uint32_t>& renumbering,
                                  Describe&& describe_conflict) {
  std::map<uint32_t, V> out;
  for (const auto& [old_id, value] : old) {
    auto it = renumbering.find(old_id);
    if (it == renumbering.end()) continue;
    auto [slot, inserted] = out.emplace(it->second, value);
    if (!inserted && slot->second != value)
      fail_internal_invariant(describe_conflict(slot->second, value));
  }
  return out;
}

}  // namespace

std::map<uint32_t, std::string> remap_terminal_names(
    const std::map<uint32_t, std::string>& names,
    const std::map<uint32_t, uint32_t>& renumbering) {
  std::map<uint32_t, std::string> out;
  // Names are visited by ascending old id, so assigning over an existing
  // entry leaves the name of the largest old id of each group.
  for (const auto& [old_id, name] : names)
    if (auto it = renumbering.find(old_id); it != renumbering.end())
      out[it->second] = name;
  return out;
}

bool compact_unused_terminals(GrammarDef& grammar) {
  const std::vector<bool> used = used_terminals(grammar);
  if (already_compact(grammar, used)) return false;

  // Step 3: new numbering over the used positions, first occurrence wins.
  std::map<uint32_t, uint32_t> renumbering;
  std::vector<Terminal> kept;
  {
    absl::flat_hash_map<TerminalKey, uint32_t, TerminalKeyHash, TerminalKeyEq> ids;
    for (uint32_t p = 0; p < grammar.terminals.size(); ++p) {
      if (!used[p]) continue;
      auto [it, inserted] = ids.emplace(key_of(grammar, p), static_cast<uint32_t>(kept.size()));
      if (inserted) {
        kept.push_back(grammar.terminals[p]);
        set_terminal_id(kept.back(), it->second);
      }
      renumbering.emplace(p, it->second);
    }
  }
  auto new_id = [&](uint32_t old_id, const char* missing) {
    auto it = renumbering.find(old_id);
    if (it == renumbering.end()) fail_internal_invariant(missing);
    return it->second;
  };

  for (grammar::Rule& r : grammar.rules)
    for (grammar::Symbol& s : r.rhs)
      if (s.is_terminal())
        s.id = new_id(s.id, "used terminal must have been assigned a compacted id");

  if (grammar.direct_regular_automaton) {
    for (auto& state : grammar.direct_regular_automaton->states) {
      std::map<uint32_t, std::vector<uint32_t>> old = std::move(state.transitions);
      state.transitions.clear();
      for (auto& [t, targets] : old) {
        auto& dst = state.transitions[new_id(
            t, "direct regular terminal must have been assigned a compacted id")];
        dst.insert(dst.end(), targets.begin(), targets.end());
      }
      for (auto& [t, targets] : state.transitions) {
        if (targets.size() < 2) continue;
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      }
    }
  }

  grammar.terminals = std::move(kept);
  if (grammar.ignore_terminal)
    grammar.ignore_terminal = new_id(*grammar.ignore_terminal,
                                     "used terminal must have been assigned a compacted id");
  grammar.terminal_names = remap_terminal_names(grammar.terminal_names, renumbering);
  grammar.lexer_partitions = remap_keyed(
      grammar.lexer_partitions, renumbering, [](const std::string& a, const std::string& b) {
        return absl::StrCat("terminal compaction merged terminals from distinct lexer partitions ",
                            a, " and ", b);
      });
  grammar.residual_isolation_classes = remap_keyed(
      grammar.residual_isolation_classes, renumbering, [](uint32_t a, uint32_t b) {
        return absl::StrCat("terminal compaction merged distinct residual isolation classes ", a,
                            " and ", b);
      });
  return true;
}

}  // namespace kestrum::compiler
