// Canonical forms of exact subtraction and `lower_exact_subtractions`, the
// named-grammar rewrite of nonterminal subtraction sites into shared helper
// rules. Entries are declared in grammar/exact_subtraction.h.
#include "grammar/exact_subtraction.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <variant>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "base/invariant.h"
#include "grammar/lower_expr.h"

namespace kestrum::grammar {
namespace {

const GrammarExpr& strip_groups(const GrammarExpr& x) {
  const GrammarExpr* p = &x;
  while (const auto* g = p->get_if<GrammarExpr::Group>()) p = g->expr.get();
  return *p;
}

class Canonicalizer {
 public:
  explicit Canonicalizer(NonterminalBodyLookup body) : body_(body) {}

  Result<GrammarExpr> run(const GrammarExpr& x0) {
    if (++depth_ > kMaxCanonicalDepth) {
      return Error::grammar_parse(absl::StrCat(
          "exact alternative subtraction: rule references nest deeper than ",
          kMaxCanonicalDepth));
    }
    Result<GrammarExpr> out = step(strip_groups(x0));
    --depth_;
    return out;
  }

 private:
  Result<void> charge(size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxCanonicalNodes) {
      return Error::grammar_parse(absl::StrCat(
          "exact alternative subtraction: the expanded alternatives exceed ",
          kMaxCanonicalNodes, " expression nodes"));
    }
    return {};
  }

  Result<std::vector<GrammarExpr>> all(const std::vector<GrammarExpr>& xs) {
    std::vector<GrammarExpr> out;
    out.reserve(xs.size());
    for (const GrammarExpr& x : xs) {
      KESTRUM_TRY(GrammarExpr c, run(x));
      out.push_back(std::move(c));
    }
    return out;
  }

  Result<GrammarExpr> step(const GrammarExpr& x) {
    KESTRUM_TRY_VOID(charge(1));
    using K = GrammarExpr::Kind;
    switch (x.kind()) {
      case K::Ref: {
        const std::string& name = x.get_if<GrammarExpr::Ref>()->name;
        const GrammarExpr* body = body_(name);
        if (body == nullptr || expanding_.contains(name)) return x.clone();
        if (auto it = memo_.find(name); it != memo_.end()) {
          KESTRUM_TRY_VOID(charge(it->second.node_count()));
          return it->second.clone();
        }
        expanding_.insert(name);
        Result<GrammarExpr> c = run(*body);
        expanding_.erase(name);
        if (!c.ok()) return c;
        memo_.emplace(name, c.value().clone());
        return c;
      }
      case K::Sequence: {
        KESTRUM_TRY(auto items, all(x.get_if<GrammarExpr::Sequence>()->items));
        return GrammarExpr::sequence(std::move(items));
      }
      case K::Choice: {
        KESTRUM_TRY(auto alts, all(x.get_if<GrammarExpr::Choice>()->alternatives));
        return GrammarExpr::choice(std::move(alts));
      }
      case K::Exclude: {
        const auto* e = x.get_if<GrammarExpr::Exclude>();
        KESTRUM_TRY(GrammarExpr a, run(*e->expr));
        KESTRUM_TRY(GrammarExpr b, run(*e->exclude));
        return GrammarExpr::exclude(std::move(a), std::move(b));
      }
      case K::Intersect: {
        const auto* e = x.get_if<GrammarExpr::Intersect>();
        KESTRUM_TRY(GrammarExpr a, run(*e->expr));
        KESTRUM_TRY(GrammarExpr b, run(*e->intersect));
        return GrammarExpr::intersect(std::move(a), std::move(b));
      }
      case K::Repeat: {
        const auto* r = x.get_if<GrammarExpr::Repeat>();
        KESTRUM_TRY(GrammarExpr c, run(*r->expr));
        return GrammarExpr::repeat(std::move(c), r->quantifier);
      }
      case K::SeparatedSequence: {
        const auto* s = x.get_if<GrammarExpr::SeparatedSequence>();
        std::vector<GrammarExpr::SeparatedItem> items;
        items.reserve(s->items.size());
        for (const auto& item : s->items) {
          KESTRUM_TRY(GrammarExpr c, run(item.expr));
          items.push_back({std::move(c), item.quantifier});
        }
        KESTRUM_TRY(GrammarExpr sep, run(*s->separator));
        return GrammarExpr::separated_sequence(std::move(items), std::move(sep),
                                               s->allow_empty);
      }
      case K::ExprNFA: {
        const ExprNFA& src = *x.get_if<GrammarExpr::ExprNFA>()->nfa;
        KESTRUM_TRY(auto symbols, all(src.symbols));
        ExprNFA copy;
        copy.nfa = src.nfa;
        copy.symbols = std::move(symbols);
        copy.state_names = src.state_names;
        copy.minimized_dfa = src.minimized_dfa;
        copy.determinized = src.determinized;
        copy.direct = src.direct;
        copy.direct_regular = src.direct_regular;
        return GrammarExpr::expr_nfa(std::move(copy));
      }
      default:
        return x.clone();
    }
  }

  NonterminalBodyLookup body_;
  absl::flat_hash_set<std::string> expanding_;
  absl::flat_hash_map<std::string, GrammarExpr> memo_;
  size_t nodes_ = 0;
  size_t depth_ = 0;
};

}  // namespace

Result<GrammarExpr> canonical_exact_expr(const GrammarExpr& x, NonterminalBodyLookup body) {
  return Canonicalizer(body).run(x);
}

std::string sanitize_name_component(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // One '_' per character: UTF-8 continuation bytes add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '_');
  }
  if (out.empty()) out = "rule";
  return out;
}

namespace {

// Rule tables of the grammar as it stands; for a repeated name the last
// rule wins.
class Resolver {
 public:
  explicit Resolver(const NamedGrammar& g) {
    for (const NamedRule& r : g.rules) {
      bodies_.insert_or_assign(r.name, &r.expr);
      terminal_.insert_or_assign(r.name, r.is_terminal);
    }
  }

  const GrammarExpr* body(const std::string& name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : it->second;
  }

  // The left rule's name when `x` is a site: an Exclude whose base, behind
  // Groups, references a nonterminal rule.
  const std::string* site_lhs(const GrammarExpr& x) const {
    const auto* ex = x.get_if<GrammarExpr::Exclude>();
    if (ex == nullptr) return nullptr;
    const auto* ref = strip_groups(*ex->expr).get_if<GrammarExpr::Ref>();
    if (ref == nullptr) return nullptr;
    auto t = terminal_.find(ref->name);
    if (t == terminal_.end() || t->second) return nullptr;
    return &ref->name;
  }

  Result<GrammarExpr> canonical(const GrammarExpr& x) const {
    return canonical_exact_expr(x, [this](const std::string& name) -> const GrammarExpr* {
      auto t = terminal_.find(name);
      if (t == terminal_.end() || t->second) return nullptr;
      return body(name);
    });
  }

  // The alternatives the subtracted side names; terminal rules give their
  // bodies' alternatives too.
  Result<std::vector<GrammarExpr>> subtracted_alternatives(const GrammarExpr& x) const {
    std::vector<GrammarExpr> out;
    std::vector<const GrammarExpr*> stack{&x};
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      if (const auto* ref = e->get_if<GrammarExpr::Ref>()) {
        const GrammarExpr* b = body(ref->name);
        if (b == nullptr) {
          return Error::grammar_parse(absl::StrCat(
              "unknown rule referenced in exact alternative subtraction: ", ref->name));
        }
        for (GrammarExpr& a : top_level_alternatives(*b)) out.push_back(std::move(a));
      } else if (const auto* g = e->get_if<GrammarExpr::Group>()) {
        for (GrammarExpr& a : top_level_alternatives(*g->expr)) out.push_back(std::move(a));
      } else if (const auto* c = e->get_if<GrammarExpr::Choice>()) {
        for (auto it = c->alternatives.rbegin(); it != c->alternatives.rend(); ++it) {
          stack.push_back(&*it);
        }
      } else {
        out.push_back(e->clone());
      }
    }
    return out;
  }

  // The ascending indexes of the left rule's alternatives the site removes.
  Result<std::vector<size_t>> removed(const std::string& lhs, const GrammarExpr& site) const {
    const GrammarExpr* b = body(lhs);
    if (b == nullptr) {
      return Error::grammar_parse(absl::StrCat(
          "unknown nonterminal referenced in exact alternative subtraction: ", lhs));
    }
    std::vector<GrammarExpr> canon;
    for (const GrammarExpr& a : top_level_alternatives(*b)) {
      KESTRUM_TRY(GrammarExpr c, canonical(a));
      canon.push_back(std::move(c));
    }
    std::vector<size_t> remaining(canon.size());
    for (size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
    std::vector<size_t> out;
    KESTRUM_TRY(std::vector<GrammarExpr> subtracted,
                subtracted_alternatives(*site.get_if<GrammarExpr::Exclude>()->exclude));
    for (const GrammarExpr& x : subtracted) {
      KESTRUM_TRY(GrammarExpr cx, canonical(x));
      for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        if (canon[*it] == cx) {
          out.push_back(*it);
          remaining.erase(it);
          break;
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  absl::flat_hash_map<std::string, const GrammarExpr*> bodies_;
  absl::flat_hash_map<std::string, bool> terminal_;
};

// The children of `x` a site search enters, in order.
template <class E, class F>
void for_each_child(E& x, F&& f) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group> ||
                      std::is_same_v<T, GrammarExpr::Repeat>) {
          f(*v.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          for (auto& i : v.items) f(i);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (auto& a : v.alternatives) f(a);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
          f(*v.expr);
          f(*v.exclude);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
          f(*v.expr);
          f(*v.intersect);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          for (auto& i : v.items) f(i.expr);
          f(*v.separator);
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          for (auto& s : v.nfa->symbols) f(s);
        }
      },
      [&]() -> auto& {
        if constexpr (std::is_const_v<E>) {
          return x.variant();
        } else {
          return x.variant_mut();
        }
      }());
}

// Pre-order walk (explicit stack, children in order) calling
// `visit(node)`, which answers whether to enter the node's children.
template <class E, class F>
Result<void> walk_sites(E& root, F&& visit) {
  std::vector<E*> stack{&root};
  while (!stack.empty()) {
    E* x = stack.back();
    stack.pop_back();
    KESTRUM_TRY(bool enter, visit(*x));
    if (!enter) continue;
    const size_t mark = stack.size();
    for_each_child(*x, [&](E& c) { stack.push_back(&c); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
  return {};
}

struct LhsCollection {
  std::vector<std::vector<size_t>> removed_sets;  // distinct, first-seen order
  std::set<std::vector<size_t>> seen;
};

class NameAllocator {
 public:
  explicit NameAllocator(const NamedGrammar& g) {
    for (const NamedRule& r : g.rules) taken_.insert(r.name);
  }
  std::string alloc(const std::string& base) {
    size_t& counter = counters_[base];
    for (;;) {
      std::string candidate = counter == 0 ? base : absl::StrCat(base, "_", counter);
      ++counter;
      if (taken_.insert(candidate).second) return candidate;
    }
  }

 private:
  absl::flat_hash_set<std::string> taken_;
  absl::flat_hash_map<std::string, size_t> counters_;
};

NamedRule helper_rule(std::string name, GrammarExpr expr) {
  NamedRule r;
  r.name = std::move(name);
  r.expr = std::move(expr);
  r.is_terminal = false;
  r.is_internal = true;
  return r;
}

GrammarExpr refs_expr(const std::vector<std::string>& names) {
  if (names.size() == 1) return GrammarExpr::ref(names[0]);
  std::vector<GrammarExpr> alts;
  alts.reserve(names.size());
  for (const std::string& n : names) alts.push_back(GrammarExpr::ref(n));
  return GrammarExpr::choice(std::move(alts));
}

// Tree rules over ranges of partitions, shared by every site of one left
// rule; emitted on demand, children before parents.
class SegmentTree {
 public:
  SegmentTree(std::vector<std::string> leaves, std::string component, NameAllocator& names,
              std::vector<NamedRule>& out)
      : leaves_(std::move(leaves)), component_(std::move(component)), names_(names), out_(out) {}

  const std::string& node_ref(size_t lo, size_t hi) {
    if (hi - lo == 1) return leaves_[lo];
    if (auto it = nodes_.find({lo, hi}); it != nodes_.end()) return it->second;
    const size_t mid = lo + (hi - lo) / 2;
    std::string left = node_ref(lo, mid);
    std::string right = node_ref(mid, hi);
    std::string name = names_.alloc(absl::StrCat("__exact_sub_", component_, "_tree"));
    std::vector<GrammarExpr> alts;
    alts.push_back(GrammarExpr::ref(std::move(left)));
    alts.push_back(GrammarExpr::ref(std::move(right)));
    out_.push_back(helper_rule(name, GrammarExpr::choice(std::move(alts))));
    ++tree_rules;
    return nodes_.emplace(std::pair{lo, hi}, std::move(name)).first->second;
  }

  // Names covering [s, e) inside the range [lo, hi), canonically split.
  void cover(size_t lo, size_t hi, size_t s, size_t e, std::vector<std::string>& out) {
    if (hi <= s || e <= lo) return;
    if (s <= lo && hi <= e) {
      out.push_back(node_ref(lo, hi));
      return;
    }
    const size_t mid = lo + (hi - lo) / 2;
    cover(lo, mid, s, e, out);
    cover(mid, hi, s, e, out);
  }

  size_t size() const { return leaves_.size(); }
  size_t tree_rules = 0;

 private:
  std::vector<std::string> leaves_;
  std::string component_;
  NameAllocator& names_;
  std::vector<NamedRule>& out_;
  std::map<std::pair<size_t, size_t>, std::string> nodes_;
};

}  // namespace

Result<ExactSubtractionSummary> lower_exact_subtractions(NamedGrammar& grammar) {
  ExactSubtractionSummary summary;
  std::map<std::string, LhsCollection> sites;
  // Every site occurrence in walk order: the rewrite meets them in the same
  // order (it enters the same nodes), so nothing is resolved twice.
  std::vector<std::pair<std::string, std::vector<size_t>>> found;
  {
    const Resolver resolver(grammar);
    for (const NamedRule& r : grammar.rules) {
      if (r.is_terminal) continue;
      KESTRUM_TRY_VOID(walk_sites(r.expr, [&](const GrammarExpr& x) -> Result<bool> {
        const std::string* lhs = resolver.site_lhs(x);
        if (lhs == nullptr) return true;
        KESTRUM_TRY(std::vector<size_t> removed, resolver.removed(*lhs, x));
        ++summary.sites;
        found.emplace_back(*lhs, removed);
        LhsCollection& c = sites[*lhs];
        if (c.seen.insert(removed).second) c.removed_sets.push_back(std::move(removed));
        return false;
      }));
    }
  }
  if (summary.sites == 0) return summary;

  const Resolver resolver(grammar);
  NameAllocator names(grammar);
  std::vector<NamedRule> helpers;
  std::map<std::string, std::map<std::vector<size_t>, std::string>> result_names;
  for (const auto& [lhs, collection] : sites) {
    const GrammarExpr* body = resolver.body(lhs);
    if (body == nullptr) fail_internal_invariant("lhs rule must exist while lowering exact subtractions");
    ++summary.lhs_rules;
    const std::vector<GrammarExpr> alts = top_level_alternatives(*body);
    const std::vector<std::vector<size_t>>& sets = collection.removed_sets;
    // Alternatives that every site treats alike share one partition.
    std::map<std::vector<size_t>, size_t> partition_of;
    std::vector<std::vector<size_t>> partitions;
    for (size_t i = 0; i < alts.size(); ++i) {
      std::vector<size_t> membership;
      for (size_t k = 0; k < sets.size(); ++k) {
        if (std::binary_search(sets[k].begin(), sets[k].end(), i)) membership.push_back(k);
      }
      auto [it, fresh] = partition_of.try_emplace(std::move(membership), partitions.size());
      if (fresh) partitions.emplace_back();
      partitions[it->second].push_back(i);
    }
    const std::string component = sanitize_name_component(lhs);
    std::vector<std::string> leaves;
    for (const std::vector<size_t>& members : partitions) {
      std::string name = names.alloc(absl::StrCat("__exact_sub_", component, "_part"));
      GrammarExpr expr;
      if (members.size() == 1) {
        expr = alts[members[0]].clone();
      } else {
        std::vector<GrammarExpr> choice;
        for (size_t m : members) choice.push_back(alts[m].clone());
        expr = GrammarExpr::choice(std::move(choice));
      }
      helpers.push_back(helper_rule(name, std::move(expr)));
      leaves.push_back(std::move(name));
      ++summary.part_rules;
    }
    SegmentTree tree(std::move(leaves), component, names, helpers);
    for (const std::vector<size_t>& removed : sets) {
      std::string name = names.alloc(absl::StrCat("__exact_sub_", component, "_result"));
      std::vector<std::string> cover;
      const size_t p = partitions.size();
      for (size_t s = 0; s < p;) {
        auto kept = [&](size_t i) {
          return !std::binary_search(removed.begin(), removed.end(), partitions[i][0]);
        };
        if (!kept(s)) {
          ++s;
          continue;
        }
        size_t e = s;
        while (e < p && kept(e)) ++e;
        tree.cover(0, p, s, e, cover);
        s = e;
      }
      GrammarExpr expr = cover.empty() ? GrammarExpr::choice({}) : refs_expr(cover);
      helpers.push_back(helper_rule(name, std::move(expr)));
      result_names[lhs].emplace(removed, std::move(name));
      ++summary.result_rules;
    }
    summary.tree_rules += tree.tree_rules;
  }

  // Rewrite the sites of the rules as they were (helper rules copy the
  // alternatives from before the rewrite).
  size_t next_site = 0;
  for (NamedRule& r : grammar.rules) {
    if (r.is_terminal) continue;
    Result<void> done = walk_sites(r.expr, [&](GrammarExpr& x) -> Result<bool> {
      if (resolver.site_lhs(x) == nullptr) return true;
      const auto& [lhs, removed] = found.at(next_site++);
      x = GrammarExpr::ref(result_names.at(lhs).at(removed));
      return false;
    });
    if (!done.ok()) fail_internal_invariant("exact subtraction rewrite failed");
  }
  for (NamedRule& h : helpers) grammar.rules.push_back(std::move(h));
  return summary;
}

}  // namespace kestrum::grammar
