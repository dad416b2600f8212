// Runtime reduction-length bound.
#include "compiler/reduction_length_bound.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

struct Rewriter {
  GrammarDef& grammar;
  size_t max_len;
  uint32_t next_free;
  std::vector<Rule> out;

  uint32_t fresh() { return next_free++; }

  // The prefix chain for X -> r[0..m) with m > L: P1 takes the first L
  // symbols, each further prefix the previous one and L - 1 more, and X the
  // last prefix and the rest (at most L symbols).
  void split(uint32_t x, std::vector<Symbol> r, const std::string& base) {
    const size_t l = max_len;
    size_t k = 1;
    uint32_t prefix = fresh();
    grammar.nonterminal_names.emplace(prefix, absl::StrCat(base, "__prefix_", k));
    out.push_back(Rule{prefix, std::vector<Symbol>(r.begin(), r.begin() + l)});
    size_t p = l;
    size_t q = r.size() - l;
    while (q > l - 1) {
      const uint32_t next = fresh();
      grammar.nonterminal_names.emplace(next, absl::StrCat(base, "__prefix_", k + 1));
      std::vector<Symbol> rhs{Symbol::nonterminal(prefix)};
      rhs.insert(rhs.end(), r.begin() + p, r.begin() + p + (l - 1));
      out.push_back(Rule{next, std::move(rhs)});
      prefix = next;
      p += l - 1;
      q -= l - 1;
      ++k;
    }
    std::vector<Symbol> rhs{Symbol::nonterminal(prefix)};
    rhs.insert(rhs.end(), r.begin() + p, r.end());
    out.push_back(Rule{x, std::move(rhs)});
  }

  void rewrite(Rule rule) {
    if (rule.rhs.size() <= max_len) {
      out.push_back(std::move(rule));
      return;
    }
    const uint32_t a = rule.lhs;
    std::string base;
    if (auto it = grammar.nonterminal_names.find(a); it != grammar.nonterminal_names.end())
      base = it->second;
    else
      base = absl::StrCat("N", a);

    if (rule.rhs.front() == Symbol::nonterminal(a)) {
      const uint32_t tail = fresh();
      // A stale name under a fresh id is replaced for the tail.
      grammar.nonterminal_names[tail] = absl::StrCat(base, "__tail");
      out.push_back(Rule{a, {Symbol::nonterminal(a), Symbol::nonterminal(tail)}});
      std::vector<Symbol> rest(rule.rhs.begin() + 1, rule.rhs.end());
      if (rest.size() <= max_len) {
        out.push_back(Rule{tail, std::move(rest)});
        return;
      }
      split(tail, std::move(rest), base);
      return;
    }
    split(a, std::move(rule.rhs), base);
  }
};

}  // namespace

bool bound_runtime_reduction_length(GrammarDef& grammar, size_t max_len) {
  if (max_len <= 1) return false;
  bool any_long = false;
  for (const Rule& r : grammar.rules) any_long |= r.rhs.size() > max_len;
  if (!any_long) return false;

  Rewriter rw{grammar, max_len, grammar.num_nonterminals(), {}};
  std::vector<Rule> old = std::move(grammar.rules);
  rw.out.reserve(old.size());
  for (Rule& r : old) rw.rewrite(std::move(r));
  grammar.rules = std::move(rw.out);
  return true;
}

}  // namespace kestrum::compiler
