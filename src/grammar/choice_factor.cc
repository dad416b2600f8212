// Choice factoring; see grammar/choice_factor.h. Entry:
// factor_named_grammar; ChoiceFactorer is the state of one call.
#include "grammar/choice_factor.h"

#include <chrono>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::grammar {
namespace {

// Factoring descends this deep into a body at most; deeper parts are kept
// as written (the language is the same either way), so bodies of any depth
// are safe to factor.
constexpr size_t kMaxFactorDepth = 256;

// Calls f(child) for every child of `x` that reference and feature searches
// enter.
template <class F>
void for_each_child(const GrammarExpr& x, F&& f) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group> ||
                      std::is_same_v<T, GrammarExpr::Repeat>) {
          f(*v.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          for (const auto& i : v.items) f(i);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (const auto& a : v.alternatives) f(a);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
          f(*v.expr);
          f(*v.exclude);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
          f(*v.expr);
          f(*v.intersect);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          for (const auto& i : v.items) f(i.expr);
          f(*v.separator);
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          for (const auto& s : v.nfa->symbols) f(s);
        }
      },
      x.variant());
}

// Whether `pred` holds for some node of `x` (explicit stack).
template <class P>
bool any_node(const GrammarExpr& x, P&& pred) {
  std::vector<const GrammarExpr*> stack{&x};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (pred(*e)) return true;
    for_each_child(*e, [&](const GrammarExpr& c) { stack.push_back(&c); });
  }
  return false;
}

void collect_refs(const GrammarExpr& x, std::vector<std::string>& out) {
  any_node(x, [&](const GrammarExpr& e) {
    if (const auto* r = e.get_if<GrammarExpr::Ref>()) out.push_back(r->name);
    return false;
  });
}

struct RuleEntry {
  std::string name;
  bool is_terminal = false;
  bool is_internal = false;
};

struct ListHash {
  size_t operator()(const std::vector<GrammarExpr>& v) const {
    size_t h = v.size();
    for (const GrammarExpr& e : v) h = h * 1000003u ^ GrammarExprHash{}(e);
    return h;
  }
};

class ChoiceFactorer {
 public:
  std::vector<RuleEntry> rule_order;
  std::vector<NamedRule> out_rules;
  absl::flat_hash_map<std::string, GrammarExpr> rule_map;
  absl::flat_hash_set<std::string> terminal_names;
  absl::flat_hash_set<std::string> recursive_names;
  absl::flat_hash_set<std::string> out_names;
  absl::flat_hash_map<std::vector<GrammarExpr>, std::string, ListHash> helper_cache;

  bool is_safe_alternative(const GrammarExpr& x) const {
    if (recursive_names.empty()) return true;
    return !any_node(x, [&](const GrammarExpr& e) {
      const auto* r = e.get_if<GrammarExpr::Ref>();
      return r != nullptr && recursive_names.contains(r->name);
    });
  }

  std::string create_helper_rule(std::vector<GrammarExpr> alts, const std::string& base) {
    if (auto it = helper_cache.find(alts); it != helper_cache.end()) return it->second;
    const std::string first = absl::StrCat("__", base);
    std::string name = first;
    for (int32_t counter = 1; rule_map.contains(name) || out_names.contains(name); ++counter) {
      name = absl::StrCat(first, "_", counter);
    }
    GrammarExpr body = alts.size() == 1 ? alts[0].clone() : GrammarExpr::choice(alts);
    out_rules.push_back(NamedRule{name, std::move(body), false, false});
    out_names.insert(name);
    helper_cache.emplace(std::move(alts), name);
    return name;
  }

  GrammarExpr factor_expr(const GrammarExpr& x, const std::string& rule, size_t depth) {
    if (depth >= kMaxFactorDepth) return x.clone();
    switch (x.kind()) {
      case GrammarExpr::Kind::Sequence: {
        std::vector<GrammarExpr> items;
        for (const GrammarExpr& i : x.get_if<GrammarExpr::Sequence>()->items) {
          items.push_back(factor_expr(i, rule, depth + 1));
        }
        return GrammarExpr::sequence(std::move(items));
      }
      case GrammarExpr::Kind::Choice: {
        const auto& alts = x.get_if<GrammarExpr::Choice>()->alternatives;
        if (alts.size() < 2) return x.clone();
        return factor_choice(alts, rule);
      }
      case GrammarExpr::Kind::Exclude: {
        const auto* e = x.get_if<GrammarExpr::Exclude>();
        GrammarExpr base = factor_expr(*e->expr, rule, depth + 1);
        GrammarExpr ex = factor_expr(*e->exclude, rule, depth + 1);
        return GrammarExpr::exclude(std::move(base), std::move(ex));
      }
      case GrammarExpr::Kind::Repeat: {
        const auto* r = x.get_if<GrammarExpr::Repeat>();
        return GrammarExpr::repeat(factor_expr(*r->expr, rule, depth + 1), r->quantifier);
      }
      default:
        return x.clone();
    }
  }

  GrammarExpr factor_choice(const std::vector<GrammarExpr>& alts, const std::string& rule) {
    std::vector<const GrammarExpr*> safe, other;
    for (const GrammarExpr& a : alts) (is_safe_alternative(a) ? safe : other).push_back(&a);
    std::vector<GrammarExpr> out;
    if (safe.size() >= 2) {
      std::vector<GrammarExpr> list;
      for (const GrammarExpr* a : safe) list.push_back(a->clone());
      out.push_back(GrammarExpr::ref(create_helper_rule(std::move(list), absl::StrCat(rule, "_safe"))));
    } else if (safe.size() == 1) {
      out.push_back(safe[0]->clone());
    }
    // Groups by tail, in order of the tail's first appearance.
    std::vector<std::pair<GrammarExpr, std::vector<GrammarExpr>>> groups;
    absl::flat_hash_map<GrammarExpr, size_t, GrammarExprHash> group_of;
    std::vector<const GrammarExpr*> rest;
    for (const GrammarExpr* a : other) {
      std::optional<std::pair<GrammarExpr, GrammarExpr>> kt = extract_tail_pattern(*a);
      if (!kt || !is_safe_alternative(kt->first)) {
        rest.push_back(a);
        continue;
      }
      auto [it, fresh] = group_of.try_emplace(kt->second, groups.size());
      if (fresh) groups.emplace_back(std::move(kt->second), std::vector<GrammarExpr>{});
      groups[it->second].second.push_back(std::move(kt->first));
    }
    for (auto& [tail, keys] : groups) {
      GrammarExpr head;
      if (keys.size() >= 2) {
        head = GrammarExpr::ref(create_helper_rule(std::move(keys), absl::StrCat(rule, "_keys")));
      } else {
        if (keys.empty()) fail_internal_invariant("single head should exist");
        const GrammarExpr* inner = &keys[0];
        while (const auto* g = inner->get_if<GrammarExpr::Group>()) inner = g->expr.get();
        const auto* seq = inner->get_if<GrammarExpr::Sequence>();
        const bool compound = (seq != nullptr && seq->items.size() > 2) ||
                              inner->kind() == GrammarExpr::Kind::Choice ||
                              inner->kind() == GrammarExpr::Kind::Exclude ||
                              inner->kind() == GrammarExpr::Kind::Repeat;
        if (compound) {
          std::vector<GrammarExpr> one;
          one.push_back(std::move(keys[0]));
          head = GrammarExpr::ref(create_helper_rule(std::move(one), absl::StrCat(rule, "_key")));
        } else {
          head = std::move(keys[0]);
        }
      }
      std::vector<GrammarExpr> items;
      items.push_back(std::move(head));
      items.push_back(GrammarExpr::literal(":"));
      items.push_back(std::move(tail));
      out.push_back(GrammarExpr::sequence(std::move(items)));
    }
    for (const GrammarExpr* a : rest) out.push_back(a->clone());
    if (out.size() == 1) return std::move(out[0]);
    return GrammarExpr::choice(std::move(out));
  }

  // (key, tail) of `key ":" Ref`-shaped sequences.
  static std::optional<std::pair<GrammarExpr, GrammarExpr>> extract_tail_pattern(
      const GrammarExpr& x) {
    const auto* seq = x.get_if<GrammarExpr::Sequence>();
    if (seq == nullptr || seq->items.size() < 3) return std::nullopt;
    const size_t n = seq->items.size();
    const auto* colon = seq->items[n - 2].get_if<GrammarExpr::Literal>();
    if (colon == nullptr || colon->bytes != ":") return std::nullopt;
    if (seq->items[n - 1].kind() != GrammarExpr::Kind::Ref) return std::nullopt;
    GrammarExpr key;
    if (n == 3) {
      key = seq->items[0].clone();
    } else {
      std::vector<GrammarExpr> head(seq->items.begin(), seq->items.end() - 2);
      key = GrammarExpr::sequence(std::move(head));
    }
    return std::pair{std::move(key), seq->items[n - 1].clone()};
  }
};

bool factor_candidate_name(const std::string& name) { return !name.empty() && name[0] == '_'; }

}  // namespace

bool contains_regex_features(const GrammarExpr& x) {
  return any_node(x, [](const GrammarExpr& e) {
    switch (e.kind()) {
      case GrammarExpr::Kind::CharClass:
      case GrammarExpr::Kind::Pattern:
      case GrammarExpr::Kind::LexerDfa:
      case GrammarExpr::Kind::AnyByte:
        return true;
      default:
        return false;
    }
  });
}

bool factoring_is_provably_noop(const std::vector<NamedRule>& rules) {
  absl::flat_hash_set<std::string_view> names;
  for (const NamedRule& r : rules) {
    if (!names.insert(r.name).second) return false;
    if (!r.is_terminal && factor_candidate_name(r.name) && !contains_regex_features(r.expr)) {
      return false;
    }
  }
  return true;
}

NamedGrammar factor_named_grammar(NamedGrammar grammar) {
  const bool profile = env_present("KESTRUM_PROFILE_NAMED_FACTORING");
  const auto t0 = std::chrono::steady_clock::now();
  auto print = [&](size_t in, size_t out, bool fast) {
    if (!profile) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    DiagLine(Channel::Profile, "named_factoring")
        .kv("input_rules", in)
        .kv("output_rules", out)
        .kv("fast_path", fast)
        .kv("elapsed_ms", ms)
        .emit();
  };
  if (factoring_is_provably_noop(grammar.rules)) {
    print(grammar.rules.size(), grammar.rules.size(), true);
    return grammar;
  }
  ChoiceFactorer f;
  const size_t input_rules = grammar.rules.size();
  for (NamedRule& r : grammar.rules) {
    if (r.is_terminal) f.terminal_names.insert(r.name);
    auto it = f.rule_map.find(r.name);
    if (it == f.rule_map.end()) {
      f.rule_order.push_back({r.name, r.is_terminal, r.is_internal});
      f.rule_map.emplace(r.name, std::move(r.expr));
      continue;
    }
    std::vector<GrammarExpr> alts;
    if (auto* c = it->second.get_if<GrammarExpr::Choice>()) {
      alts = std::move(c->alternatives);
    } else {
      alts.push_back(std::move(it->second));
    }
    alts.push_back(std::move(r.expr));
    it->second = GrammarExpr::choice(std::move(alts));
  }
  // Names that reach themselves through references.
  absl::flat_hash_map<std::string, std::vector<std::string>> deps;
  for (const auto& [name, body] : f.rule_map) collect_refs(body, deps[name]);
  for (const RuleEntry& e : f.rule_order) {
    absl::flat_hash_set<std::string> visited{e.name};
    std::vector<const std::string*> stack{&e.name};
    bool recursive = false;
    while (!stack.empty() && !recursive) {
      const std::string* n = stack.back();
      stack.pop_back();
      auto d = deps.find(*n);
      if (d == deps.end()) continue;
      for (const std::string& m : d->second) {
        if (m == e.name) {
          recursive = true;
          break;
        }
        if (visited.insert(m).second) stack.push_back(&m);
      }
    }
    if (recursive) f.recursive_names.insert(e.name);
  }
  for (const RuleEntry& e : f.rule_order) {
    auto it = f.rule_map.find(e.name);
    if (it == f.rule_map.end()) fail_internal_invariant("rule order and rule map should stay aligned");
    GrammarExpr body;
    if (factor_candidate_name(e.name) && !f.terminal_names.contains(e.name) &&
        !contains_regex_features(it->second)) {
      body = f.factor_expr(it->second, e.name, 0);
    } else {
      body = it->second.clone();
    }
    f.out_rules.push_back(NamedRule{e.name, std::move(body), e.is_terminal, e.is_internal});
    f.out_names.insert(e.name);
  }
  print(input_rules, f.out_rules.size(), false);
  grammar.rules = std::move(f.out_rules);
  return grammar;
}

}  // namespace kestrum::grammar
