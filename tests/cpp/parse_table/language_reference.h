// Brute-force languages of rule lists for the glr tests: every terminal
// string up to a length that each nonterminal derives (the least fixed
// point of the rules, truncated by length). An independent reference for
// transformations that must keep languages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "parse_table/analysis.h"

namespace kestrum::parse_table::test_support {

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

}  // namespace kestrum::parse_table::test_support
