// Brute-force languages of rule lists: every terminal string up to a length
// that each nonterminal derives (the least fixed point of the rules,
// truncated by length). An independent reference for transformations that
// must keep languages (grammar transforms, front ends, table builders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <optional>
#include <string>

#include "grammar/grammar_def.h"

namespace kestrum::test_support {

using grammar::Rule;
using grammar::Symbol;

using Str = std::vector<std::uint32_t>;

// Every terminal string of length <= max_len that each nonterminal derives.
inline std::map<std::uint32_t, std::set<Str>> languages(const std::vector<Rule>& rules,
                                                 std::size_t max_len) {
  std::map<std::uint32_t, std::set<Str>> lang;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      std::set<Str> cur = {Str{}};
      for (const Symbol& s : r.rhs) {
        std::set<Str> next;
        if (s.is_terminal()) {
          for (const Str& c : cur)
            if (c.size() < max_len) {
              Str d = c;
              d.push_back(s.id);
              next.insert(d);
            }
        } else if (auto it = lang.find(s.id); it != lang.end()) {
          for (const Str& c : cur)
            for (const Str& e : it->second)
              if (c.size() + e.size() <= max_len) {
                Str d = c;
                d.insert(d.end(), e.begin(), e.end());
                next.insert(d);
              }
        }
        cur = std::move(next);
        if (cur.empty()) break;
      }
      for (const Str& c : cur) changed |= lang[r.lhs].insert(c).second;
    }
  }
  return lang;
}

// The byte strings of length <= max_bytes that the start nonterminal of `g`
// derives, reading each terminal as its literal bytes. None when a terminal
// is not a non-empty literal (the byte language is then not this simple
// concatenation). A direct-regular automaton, when present, is ignored.
inline std::optional<std::set<std::string>> literal_language(const grammar::GrammarDef& g,
                                                             std::size_t max_bytes) {
  std::vector<std::string> bytes(g.terminals.size());
  for (const grammar::Terminal& t : g.terminals) {
    const auto* lit = t.get_if<grammar::Terminal::Literal>();
    if (lit == nullptr || lit->bytes.empty() || t.id() >= bytes.size()) return std::nullopt;
    bytes[t.id()] = lit->bytes;
  }
  // Every terminal is at least one byte: strings of up to max_bytes
  // terminals cover every byte string of up to max_bytes bytes.
  std::set<std::string> out;
  const auto lang = languages(g.rules, max_bytes);
  auto it = lang.find(g.start);
  if (it == lang.end()) return out;
  for (const Str& s : it->second) {
    std::string text;
    for (std::uint32_t t : s) text += bytes[t];
    if (text.size() <= max_bytes) out.insert(std::move(text));
  }
  return out;
}

}  // namespace kestrum::test_support
