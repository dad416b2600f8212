// Brute-force languages of named grammars for the grammar tests: every
// terminal string up to a length that each named rule derives, computed
// over the expression trees (a least fixed point, truncated by length), and
// the same over flat rules; plus a random named-grammar generator. Tokens
// are one character each: a literal "x" is the token of "'x'", a terminal
// rule the token of its name. An independent reference for the lowering,
// the transforms and the front ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_expr.h"
#include "gtest/gtest.h"

namespace kestrum::grammar::grammar_test {

using GE = GrammarExpr;

inline GE lit(std::string s) { return GE::literal(std::move(s)); }
inline GE ref(std::string s) { return GE::ref(std::move(s)); }
inline GE seq(std::vector<GE> v) { return GE::sequence(std::move(v)); }
inline GE alt(std::vector<GE> v) { return GE::choice(std::move(v)); }
inline GE rep(GE x, Quantifier q) { return GE::repeat(std::move(x), q); }
inline NamedRule nt(std::string name, GE e) {
  return NamedRule{std::move(name), std::move(e), false, false};
}
inline NamedRule term(std::string name, GE e, bool internal = false) {
  return NamedRule{std::move(name), std::move(e), true, internal};
}
inline NamedGrammar make_grammar(std::vector<NamedRule> rules, std::string start) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}


// A terminal string, one character per token (see tok()).
using Str = std::string;
using Lang = std::set<Str>;

// The one-character code of a token name.
inline char tok(const std::string& name) {
  static std::map<std::string, char> codes;
  auto [it, inserted] = codes.try_emplace(name, static_cast<char>('A' + codes.size()));
  return it->second;
}

inline Lang concat(const Lang& a, const Lang& b, size_t max_len) {
  std::vector<std::vector<const Str*>> by_len(max_len + 1);
  for (const Str& y : b)
    if (y.size() <= max_len) by_len[y.size()].push_back(&y);
  Lang out;
  for (const Str& x : a) {
    if (x.size() > max_len) continue;
    for (size_t n = 0; n + x.size() <= max_len; ++n)
      for (const Str* y : by_len[n]) out.insert(x + *y);
  }
  return out;
}

inline Lang unite(Lang a, const Lang& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Terminal strings of the named grammar: literals are tokens "'a'",
// terminal rules are tokens named by the rule.
class NamedLanguage {
 public:
  NamedLanguage(const NamedGrammar& g, size_t max_len) : g_(g), max_len_(max_len) {
    for (const NamedRule& r : g.rules)
      if (r.is_terminal) terminal_rules_.insert(r.name);
    for (;;) {
      std::map<std::string, Lang> next;
      for (const NamedRule& r : g.rules) {
        if (r.is_terminal) continue;
        next[r.name] = unite(next[r.name], eval(r.expr));
      }
      if (next == langs_) break;
      langs_ = std::move(next);
    }
  }
  const std::map<std::string, Lang>& langs() const { return langs_; }

 private:
  Lang power(const Lang& c, uint64_t lo, std::optional<uint64_t> hi) {
    if (hi && *hi < lo) return {};
    Lang acc{Str{}};
    for (uint64_t i = 0; i < lo; ++i) {
      Lang n = concat(acc, c, max_len_);
      if (n == acc) break;
      acc = std::move(n);
    }
    Lang out = acc;
    for (uint64_t i = lo; !hi || i < *hi; ++i) {
      acc = concat(acc, c, max_len_);
      Lang n = unite(out, acc);
      if (n == out) break;
      out = std::move(n);
    }
    return out;
  }

  Lang eval(const GE& x) {
    using K = GE::Kind;
    switch (x.kind()) {
      case K::Ref: {
        const std::string& n = x.get_if<GE::Ref>()->name;
        if (terminal_rules_.contains(n)) return {Str(1, tok(n))};
        auto it = langs_.find(n);
        return it == langs_.end() ? Lang{} : it->second;
      }
      case K::Group:
        return eval(*x.get_if<GE::Group>()->expr);
      case K::Sequence: {
        Lang acc{Str{}};
        for (const GE& i : x.get_if<GE::Sequence>()->items) acc = concat(acc, eval(i), max_len_);
        return acc;
      }
      case K::Choice: {
        Lang acc;
        for (const GE& a : x.get_if<GE::Choice>()->alternatives) acc = unite(acc, eval(a));
        return acc;
      }
      case K::Eps:
        return {Str{}};
      case K::Literal:
        return {Str(1, tok("'" + x.get_if<GE::Literal>()->bytes + "'"))};
      case K::Repeat: {
        const auto* r = x.get_if<GE::Repeat>();
        Lang c = eval(*r->expr);
        switch (r->quantifier.kind) {
          case Quantifier::Kind::Optional:
            return power(c, 0, 1);
          case Quantifier::Kind::ZeroOrMore:
            return power(c, 0, std::nullopt);
          case Quantifier::Kind::OneOrMore:
            return power(c, 1, std::nullopt);
          case Quantifier::Kind::Range:
            return power(c, r->quantifier.min, r->quantifier.max);
        }
        return {};
      }
      case K::SeparatedSequence:
        return eval_sepseq(*x.get_if<GE::SeparatedSequence>());
      case K::ExprNFA:
        return eval_nfa(*x.get_if<GE::ExprNFA>()->nfa);
      default:
        ADD_FAILURE() << "unsupported in the reference: " << x.debug_string();
        return {};
    }
  }

  // The strings spelled from a start state to an accepting one: a fixpoint
  // over per-state languages (epsilon edges included).
  Lang eval_nfa(const ExprNFA& n) {
    std::vector<Lang> at(n.nfa.states.size());
    std::vector<Lang> label(n.symbols.size());
    for (size_t i = 0; i < n.symbols.size(); ++i) label[i] = eval(n.symbols[i]);
    for (uint32_t s : n.nfa.start_states)
      if (s < at.size()) at[s].insert(Str{});
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t q = 0; q < at.size(); ++q) {
        const Lang from = at[q];
        auto add = [&](uint32_t t, const Lang& l) {
          if (t >= at.size()) return;
          for (const Str& x : l) changed |= at[t].insert(x).second;
        };
        for (uint32_t t : n.nfa.states[q].epsilons) add(t, from);
        for (const auto& [lab, targets] : n.nfa.states[q].transitions) {
          if (lab < 0 || static_cast<size_t>(lab) >= label.size()) continue;
          const Lang l = concat(from, label[static_cast<size_t>(lab)], max_len_);
          for (uint32_t t : targets) add(t, l);
        }
      }
    }
    Lang out;
    for (size_t q = 0; q < at.size(); ++q)
      if (n.nfa.states[q].is_accepting) out = unite(out, at[q]);
    return out;
  }

  // Item occurrences are non-empty strings of the item; an item whose
  // expression can be empty may also be absent; one separator between
  // consecutive occurrences.
  Lang eval_sepseq(const GE::SeparatedSequence& s) {
    const Lang sep = eval(*s.separator);
    std::set<std::pair<Str, bool>> states{{Str{}, false}};
    for (const auto& item : s.items) {
      Lang occ = eval(item.expr);
      const bool nullable = occ.contains(Str{});
      occ.erase(Str{});
      std::set<uint64_t> counts;
      uint64_t lo = 1, hi = max_len_;
      bool zero = nullable;
      if (!item.quantifier) {
        hi = 1;
      } else {
        const Quantifier& q = *item.quantifier;
        zero = zero || q.allows_zero();
        if (q.kind == Quantifier::Kind::Optional) hi = 1;
        if (q.kind == Quantifier::Kind::Range) {
          lo = std::max<uint64_t>(q.min, 1);
          if (q.max) hi = std::min<uint64_t>(*q.max, max_len_);
        }
      }
      if (zero) counts.insert(0);
      for (uint64_t k = lo; k <= hi; ++k) counts.insert(k);
      std::set<std::pair<Str, bool>> next;
      std::set<std::pair<Str, bool>> cur = states;
      uint64_t k = 0;
      for (;;) {
        if (counts.contains(k)) next.insert(cur.begin(), cur.end());
        if (k >= hi || cur.empty()) break;
        std::set<std::pair<Str, bool>> more;
        for (const auto& [str, any] : cur) {
          for (const Str& o : occ) {
            Lang pre = any ? concat({str}, sep, max_len_) : Lang{str};
            for (const Str& p : pre) {
              if (p.size() + o.size() > max_len_) continue;
              more.insert({p + o, true});
            }
          }
        }
        cur = std::move(more);
        ++k;
      }
      states = std::move(next);
    }
    Lang out;
    for (const auto& [str, any] : states)
      if (any || s.allow_empty) out.insert(str);
    return out;
  }

  const NamedGrammar& g_;
  size_t max_len_;
  std::set<std::string> terminal_rules_;
  std::map<std::string, Lang> langs_;
};

// Terminal strings of every flat nonterminal.
inline std::map<uint32_t, Lang> flat_languages(const GrammarDef& d, size_t max_len) {
  std::vector<char> token(d.terminals.size());
  for (size_t i = 0; i < d.terminals.size(); ++i) {
    if (const auto* l = d.terminals[i].get_if<Terminal::Literal>()) {
      token[i] = tok("'" + l->bytes + "'");
    } else {
      token[i] = tok(d.terminal_names.at(static_cast<uint32_t>(i)));
    }
  }
  std::map<uint32_t, Lang> langs;
  for (;;) {
    std::map<uint32_t, Lang> next;
    for (const Rule& r : d.rules) {
      Lang acc{Str{}};
      for (Symbol s : r.rhs) {
        static const Lang kNone;
        auto it = langs.find(s.id);
        acc = concat(acc,
                     s.is_terminal() ? Lang{Str(1, token[s.id])}
                                     : (it == langs.end() ? kNone : it->second),
                     max_len);
        if (acc.empty()) break;
      }
      next[r.lhs] = unite(next[r.lhs], acc);
    }
    if (next == langs) return langs;
    langs = std::move(next);
  }
}

// The token of every terminal of a flat grammar, as flat_languages reads
// them: a literal by its bytes, any other terminal by its name.
inline std::vector<char> flat_tokens(const GrammarDef& d) {
  std::vector<char> token(d.terminals.size());
  for (size_t i = 0; i < d.terminals.size(); ++i) {
    if (const auto* l = d.terminals[i].get_if<Terminal::Literal>()) {
      token[i] = tok("'" + l->bytes + "'");
    } else {
      token[i] = tok(d.terminal_names.at(static_cast<uint32_t>(i)));
    }
  }
  return token;
}

// The strings of the direct-regular automaton of `d` (which must have one).
inline Lang direct_regular_language(const GrammarDef& d, size_t max_len) {
  const std::vector<char> token = flat_tokens(d);
  const DirectRegularAutomaton& a = *d.direct_regular_automaton;
  std::vector<Lang> at(a.states.size());
  for (uint32_t s : a.start_states) at[s].insert(Str{});
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t q = 0; q < at.size(); ++q) {
      const Lang from = at[q];
      for (uint32_t t : a.states[q].epsilons)
        for (const Str& x : from) changed |= at[t].insert(x).second;
      for (const auto& [term, targets] : a.states[q].transitions)
        for (const Str& x : from)
          if (x.size() < max_len)
            for (uint32_t t : targets) changed |= at[t].insert(x + token[term]).second;
    }
  }
  Lang out;
  for (size_t q = 0; q < at.size(); ++q)
    if (a.states[q].is_accepting) out = unite(out, at[q]);
  return out;
}

class RandomGrammar {
 public:
  // Rules `{prefix}0` .. `{prefix}{rules - 1}`, start `{prefix}0`, and the
  // terminal rules TA and TB.
  explicit RandomGrammar(uint32_t seed, size_t rules, std::string prefix = "R")
      : rng_(seed), n_rules_(rules), prefix_(std::move(prefix)) {}

  NamedGrammar build() {
    std::vector<NamedRule> rules;
    for (size_t i = 0; i < n_rules_; ++i) rules.push_back(nt(name(i), expr(3)));
    if (pick(3) == 0) rules.push_back(nt(name(pick(n_rules_)), expr(2)));  // a repeated name
    rules.push_back(term("TA", lit("x")));
    rules.push_back(term("TB", alt({lit("y"), lit("yy")})));
    return make_grammar(std::move(rules), name(0));
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string name(size_t i) const { return absl::StrCat(prefix_, i); }

  std::optional<Quantifier> quantifier(bool allow_none) {
    switch (pick(allow_none ? 6 : 5)) {
      case 0: return Quantifier::optional();
      case 1: return Quantifier::zero_or_more();
      case 2: return Quantifier::one_or_more();
      case 3: {
        uint64_t lo = pick(4);
        return Quantifier::range(lo, lo + pick(3));
      }
      case 4: {
        uint64_t lo = pick(3);
        return Quantifier::range(lo, std::nullopt);
      }
      default: return std::nullopt;
    }
  }

  GE leaf() {
    switch (pick(7)) {
      case 0: return lit("a");
      case 1: return lit("b");
      case 2: return ref("TA");
      case 3: return ref("TB");
      case 4: return GE::eps();
      default: return ref(name(pick(n_rules_)));
    }
  }

  GE expr(int depth) {
    if (depth == 0) return leaf();
    switch (pick(8)) {
      case 0:
      case 1: {
        std::vector<GE> v;
        for (size_t i = pick(4); i > 0; --i) v.push_back(expr(depth - 1));
        return seq(std::move(v));
      }
      case 2: {
        std::vector<GE> v;
        for (size_t i = pick(4); i > 0; --i) v.push_back(expr(depth - 1));
        return alt(std::move(v));
      }
      case 3:
        return GE::group(expr(depth - 1));
      case 4:
        return rep(expr(depth - 1), *quantifier(false));
      case 5: {
        std::vector<GE::SeparatedItem> items;
        for (size_t i = pick(4); i > 0; --i) items.push_back({expr(depth - 1), quantifier(true)});
        return GE::separated_sequence(std::move(items), pick(2) ? lit(",") : ref("TA"),
                                      pick(2) == 0);
      }
      default:
        return leaf();
    }
  }

  std::mt19937 rng_;
  size_t n_rules_;
  std::string prefix_;
};

}  // namespace kestrum::grammar::grammar_test
