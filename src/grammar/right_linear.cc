// Right-linear compression and macro discovery; see
// grammar/right_linear.h.
#include "grammar/right_linear.h"

#include <algorithm>
#include <deque>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::grammar {
namespace {

// Compilation descends this deep at most; a deeper body is treated as not
// right-linear (the grammar stays as it is), so no input exhausts the stack.
constexpr size_t kMaxCompileDepth = 512;

std::vector<std::string> sorted(const NameSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Calls f(child) for every child that reference walks enter.
template <class F>
void for_each_ref_child(const GrammarExpr& x, F&& f) {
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

template <class F>
void walk_refs(const GrammarExpr& root, F&& on_ref) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    if (const auto* r = x->get_if<GrammarExpr::Ref>()) on_ref(r->name);
    for_each_ref_child(*x, [&](const GrammarExpr& c) { stack.push_back(&c); });
  }
}

std::optional<ExpandedMacro> expand_at(const GrammarExpr& x, const NameSet& terminals,
                                       const MacroMap& macros, size_t depth) {
  // Every level adds a node: deeper than the node limit cannot fit.
  if (depth > kMaxMacroNodes) return std::nullopt;
  using K = GrammarExpr::Kind;
  auto fits = [](size_t n) { return n <= kMaxMacroNodes; };
  switch (x.kind()) {
    case K::Ref: {
      const std::string& n = x.get_if<GrammarExpr::Ref>()->name;
      if (terminals.contains(n)) return ExpandedMacro{x.clone(), 1};
      if (auto it = macros.find(n); it != macros.end()) {
        return ExpandedMacro{it->second.expansion.clone(), it->second.node_count};
      }
      return std::nullopt;
    }
    case K::SeparatedSequence:
    case K::ExprNFA:
      return std::nullopt;
    case K::Group: {
      auto in = expand_at(*x.get_if<GrammarExpr::Group>()->expr, terminals, macros, depth + 1);
      if (!in || !fits(in->node_count + 1)) return std::nullopt;
      return ExpandedMacro{GrammarExpr::group(std::move(in->expansion)), in->node_count + 1};
    }
    case K::Repeat: {
      const auto* r = x.get_if<GrammarExpr::Repeat>();
      auto in = expand_at(*r->expr, terminals, macros, depth + 1);
      if (!in || !fits(in->node_count + 1)) return std::nullopt;
      return ExpandedMacro{GrammarExpr::repeat(std::move(in->expansion), r->quantifier),
                           in->node_count + 1};
    }
    case K::Sequence:
    case K::Choice: {
      const auto& xs = x.kind() == K::Sequence ? x.get_if<GrammarExpr::Sequence>()->items
                                               : x.get_if<GrammarExpr::Choice>()->alternatives;
      size_t count = 1;
      std::vector<GrammarExpr> out;
      for (const GrammarExpr& e : xs) {
        auto in = expand_at(e, terminals, macros, depth + 1);
        if (!in) return std::nullopt;
        count += in->node_count;
        if (!fits(count)) return std::nullopt;
        out.push_back(std::move(in->expansion));
      }
      return ExpandedMacro{x.kind() == K::Sequence ? GrammarExpr::sequence(std::move(out))
                                                   : GrammarExpr::choice(std::move(out)),
                           count};
    }
    case K::Exclude:
    case K::Intersect: {
      const bool ex = x.kind() == K::Exclude;
      const GrammarExpr& l = ex ? *x.get_if<GrammarExpr::Exclude>()->expr
                                : *x.get_if<GrammarExpr::Intersect>()->expr;
      const GrammarExpr& r = ex ? *x.get_if<GrammarExpr::Exclude>()->exclude
                                : *x.get_if<GrammarExpr::Intersect>()->intersect;
      auto a = expand_at(l, terminals, macros, depth + 1);
      if (!a) return std::nullopt;
      auto b = expand_at(r, terminals, macros, depth + 1);
      if (!b) return std::nullopt;
      const size_t count = 1 + a->node_count + b->node_count;
      if (!fits(count)) return std::nullopt;
      return ExpandedMacro{ex ? GrammarExpr::exclude(std::move(a->expansion), std::move(b->expansion))
                              : GrammarExpr::intersect(std::move(a->expansion),
                                                       std::move(b->expansion)),
                           count};
    }
    default:
      return ExpandedMacro{x.clone(), 1};
  }
}

}  // namespace

NameSet nonterminal_dependencies(const GrammarExpr& x, const NameSet& terminals) {
  NameSet out;
  walk_refs(x, [&](const std::string& n) {
    if (!terminals.contains(n)) out.insert(n);
  });
  return out;
}

void referenced_names(const GrammarExpr& x, NameSet& out) {
  walk_refs(x, [&](const std::string& n) { out.insert(n); });
}

std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& x,
                                                      const NameSet& terminals,
                                                      const MacroMap& macros) {
  return expand_at(x, terminals, macros, 0);
}

MacroMap discover_macros(const RuleMap& rules, const NameSet& terminals,
                         const std::vector<std::string>& parser_names, const std::string& start) {
  NameSet candidates;
  for (const std::string& n : parser_names) {
    if (n != start) candidates.insert(n);
  }
  absl::flat_hash_map<std::string, size_t> in_degree;
  absl::flat_hash_map<std::string, std::vector<std::string>> dependents;
  for (const std::string& c : candidates) {
    NameSet deps;
    if (auto it = rules.find(c); it != rules.end()) {
      deps = nonterminal_dependencies(it->second->expr, terminals);
    }
    in_degree[c] = deps.size();
    for (const std::string& d : deps) dependents[d].push_back(c);
  }
  for (auto& [name, list] : dependents) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::deque<std::string> queue;
  for (const std::string& c : sorted(candidates)) {
    if (in_degree[c] == 0) queue.push_back(c);
  }
  MacroMap macros;
  while (!queue.empty()) {
    const std::string name = std::move(queue.front());
    queue.pop_front();
    auto rule = rules.find(name);
    if (rule == rules.end()) continue;
    std::optional<ExpandedMacro> m = expand_with_known_macros(rule->second->expr, terminals, macros);
    if (!m) continue;
    macros.emplace(name, std::move(*m));
    if (auto d = dependents.find(name); d != dependents.end()) {
      for (const std::string& dep : d->second) {
        if (--in_degree[dep] == 0) queue.push_back(dep);
      }
    }
  }
  return macros;
}

GrammarExpr rewrite_macros(const GrammarExpr& x, const NameSet& terminals, const MacroMap& macros) {
  // Copy, then replace macro references in place (explicit stack; a
  // replaced node is not entered).
  GrammarExpr out = x.clone();
  std::vector<GrammarExpr*> stack{&out};
  while (!stack.empty()) {
    GrammarExpr* e = stack.back();
    stack.pop_back();
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
            if (terminals.contains(v.name)) return;
            if (auto it = macros.find(v.name); it != macros.end()) {
              *e = it->second.expansion.clone();
            }
          } else if constexpr (std::is_same_v<T, GrammarExpr::Group> ||
                               std::is_same_v<T, GrammarExpr::Repeat>) {
            stack.push_back(v.expr.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
            for (auto& i : v.items) stack.push_back(&i);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
            for (auto& a : v.alternatives) stack.push_back(&a);
          } else if constexpr (std::is_same_v<T, GrammarExpr::Exclude>) {
            stack.push_back(v.expr.get());
            stack.push_back(v.exclude.get());
          } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
            stack.push_back(v.expr.get());
            stack.push_back(v.intersect.get());
          }
        },
        e->variant_mut());
  }
  return out;
}

// ---- RightLinearBuilder.

std::optional<RightLinearBuilder> RightLinearBuilder::create(const NameSet& region,
                                                             const std::string& start) {
  if (!region.contains(start)) return std::nullopt;
  RightLinearBuilder b(region);
  b.rule_states_.emplace(start, 0);
  for (const std::string& n : sorted(region)) {
    if (n == start) continue;
    b.rule_states_.emplace(n, b.nfa_builder_.add_state());
  }
  b.accept_state_ = b.nfa_builder_.add_state();
  b.nfa_builder_.nfa().states[b.accept_state_].is_accepting = true;
  return b;
}

uint32_t RightLinearBuilder::state_of(const std::string& name) const {
  auto it = rule_states_.find(name);
  if (it == rule_states_.end()) fail_internal_invariant("right-linear region name without a state");
  return it->second;
}

bool RightLinearBuilder::has_parser_ref(const GrammarExpr& root) const {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    switch (x->kind()) {
      case GrammarExpr::Kind::Ref:
        if (region_->contains(x->get_if<GrammarExpr::Ref>()->name)) return true;
        break;
      case GrammarExpr::Kind::SeparatedSequence:
      case GrammarExpr::Kind::ExprNFA:
        return true;
      default:
        for_each_ref_child(*x, [&](const GrammarExpr& c) { stack.push_back(&c); });
    }
  }
  return false;
}

bool RightLinearBuilder::compile(const GrammarExpr& x, uint32_t from, uint32_t to) {
  return compile_at(x, from, to, 0);
}

bool RightLinearBuilder::compile_at(const GrammarExpr& x, uint32_t from, uint32_t to,
                                    size_t depth) {
  if (depth > kMaxCompileDepth) return false;
  if (!has_parser_ref(x)) {
    if (x.kind() == GrammarExpr::Kind::Eps) {
      nfa_builder_.add_epsilon(from, to);
    } else {
      nfa_builder_.add_transition(from, x.clone(), to);
    }
    return true;
  }
  switch (x.kind()) {
    case GrammarExpr::Kind::Ref:
      if (to != accept_state_) return false;
      nfa_builder_.add_epsilon(from, state_of(x.get_if<GrammarExpr::Ref>()->name));
      return true;
    case GrammarExpr::Kind::Group:
      return compile_at(*x.get_if<GrammarExpr::Group>()->expr, from, to, depth + 1);
    case GrammarExpr::Kind::Sequence: {
      const auto& items = x.get_if<GrammarExpr::Sequence>()->items;
      uint32_t cur = from;
      for (size_t i = 0; i < items.size(); ++i) {
        const uint32_t next = i + 1 == items.size() ? to : nfa_builder_.add_state();
        if (!compile_at(items[i], cur, next, depth + 1)) return false;
        cur = next;
      }
      return true;
    }
    case GrammarExpr::Kind::Choice:
      for (const GrammarExpr& a : x.get_if<GrammarExpr::Choice>()->alternatives) {
        if (!compile_at(a, from, to, depth + 1)) return false;
      }
      return true;
    case GrammarExpr::Kind::Repeat: {
      const auto* r = x.get_if<GrammarExpr::Repeat>();
      if (r->quantifier.kind != Quantifier::Kind::Optional) return false;
      nfa_builder_.add_epsilon(from, to);
      return compile_at(*r->expr, from, to, depth + 1);
    }
    default:
      return false;
  }
}

ExprNFA RightLinearBuilder::finish(bool direct_regular) && {
  ExprNFA n = std::move(nfa_builder_).build();
  n.direct = true;
  n.direct_regular = direct_regular;
  return n;
}

// ---- Entries.

namespace {

bool has_lexer_settings(const NamedGrammar& g) {
  return g.ignore.has_value() || g.catch_all_lexer_partition.has_value() ||
         !g.terminal_lexer_partitions.empty() || !g.literal_lexer_partitions.empty();
}

struct Tables {
  RuleMap rules;
  NameSet terminals;
  std::vector<std::string> parser_names;
  MacroMap macros;
};

Tables build_tables(const NamedGrammar& g) {
  Tables t;
  for (const NamedRule& r : g.rules) {
    t.rules.insert_or_assign(r.name, &r);
    if (r.is_terminal) {
      t.terminals.insert(r.name);
    } else {
      t.parser_names.push_back(r.name);
    }
  }
  t.macros = discover_macros(t.rules, t.terminals, t.parser_names, g.start);
  return t;
}

// A name with several nonterminal rules: the tables see only its last rule,
// so compressing would drop the others. Such grammars are left alone.
bool has_repeated_parser_names(const std::vector<std::string>& parser_names) {
  NameSet seen;
  for (const std::string& n : parser_names) {
    if (!seen.insert(n).second) return true;
  }
  return false;
}

bool profile_env() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

bool partial_compression(NamedGrammar& g) {
  if (has_lexer_settings(g)) return false;
  const Tables t = build_tables(g);
  if (has_repeated_parser_names(t.parser_names)) return false;
  auto start_rule = t.rules.find(g.start);
  if (start_rule == t.rules.end()) return false;
  const auto* choice = start_rule->second->expr.get_if<GrammarExpr::Choice>();
  if (choice == nullptr || choice->alternatives.empty()) return false;

  struct Found {
    std::string region_name;
    size_t alternative = 0;
    size_t compressed = 0;
    ExprNFA nfa;
  };
  std::optional<Found> found;
  for (size_t i = 0; i < choice->alternatives.size() && !found; ++i) {
    const GrammarExpr alt = rewrite_macros(choice->alternatives[i], t.terminals, t.macros);
    std::deque<std::string> queue;
    for (std::string& n : sorted(nonterminal_dependencies(alt, t.terminals))) queue.push_back(std::move(n));
    NameSet visited;
    bool gave_up = false;
    while (!queue.empty()) {
      const std::string name = std::move(queue.front());
      queue.pop_front();
      if (t.macros.contains(name) || !visited.insert(name).second) continue;
      auto rule = t.rules.find(name);
      if (rule == t.rules.end()) {
        gave_up = true;
        break;
      }
      const GrammarExpr body = rewrite_macros(rule->second->expr, t.terminals, t.macros);
      for (std::string& n : sorted(nonterminal_dependencies(body, t.terminals))) {
        queue.push_back(std::move(n));
      }
    }
    if (gave_up || visited.size() < kRightLinearMinRules) continue;
    std::string region_name;
    for (size_t n = 0;; ++n) {
      region_name = absl::StrCat("__kestrum_regular_region_", n);
      if (!t.rules.contains(region_name)) break;
    }
    NameSet region = visited;
    region.insert(region_name);
    std::optional<RightLinearBuilder> b = RightLinearBuilder::create(region, region_name);
    if (!b || !b->compile(alt, 0, b->accept_state())) continue;
    bool ok = true;
    for (const std::string& name : sorted(visited)) {
      auto rule = t.rules.find(name);
      if (rule == t.rules.end() ||
          !b->compile(rewrite_macros(rule->second->expr, t.terminals, t.macros), b->state_of(name),
                      b->accept_state())) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    found = Found{region_name, i, visited.size(), std::move(*b).finish(false)};
  }
  if (!found) return false;

  // The tables read the start name's only nonterminal rule; edit that one.
  NamedRule* start = nullptr;
  for (NamedRule& r : g.rules) {
    if (!r.is_terminal && r.name == g.start) start = &r;
  }
  if (start == nullptr) fail_internal_invariant("start rule vanished during partial right-linear compression");
  auto* alts = start->expr.get_if<GrammarExpr::Choice>();
  if (alts == nullptr || found->alternative >= alts->alternatives.size()) {
    fail_internal_invariant("start rule is no longer a choice during partial right-linear compression");
  }
  alts->alternatives[found->alternative] = GrammarExpr::ref(found->region_name);
  g.rules.push_back(NamedRule{found->region_name, GrammarExpr::expr_nfa(std::move(found->nfa)),
                              false, true});
  retain_reachable_rules(g);
  if (profile_env()) {
    size_t remaining = 0;
    for (const NamedRule& r : g.rules) remaining += !r.is_terminal;
    DiagLine(Channel::Profile, "right_linear_partial_compression")
        .kv("selected", true)
        .kv("compressed_rules", found->compressed)
        .kv("remaining_parser_rules", remaining)
        .emit();
  }
  return true;
}

}  // namespace

bool compress_right_linear_grammar_impl(NamedGrammar& g, size_t min_parser_rules, bool profile) {
  if (has_lexer_settings(g)) return false;
  size_t parser_rules = 0;
  for (const NamedRule& r : g.rules) parser_rules += !r.is_terminal;
  if (parser_rules < min_parser_rules) return false;
  const Tables t = build_tables(g);
  if (has_repeated_parser_names(t.parser_names)) return false;
  NameSet region;
  for (const std::string& n : t.parser_names) {
    if (!t.macros.contains(n)) region.insert(n);
  }
  std::optional<RightLinearBuilder> b = RightLinearBuilder::create(region, g.start);
  if (!b) return false;
  for (const std::string& name : sorted(region)) {
    auto rule = t.rules.find(name);
    if (rule == t.rules.end()) return false;
    if (!b->compile(rewrite_macros(rule->second->expr, t.terminals, t.macros), b->state_of(name),
                    b->accept_state())) {
      return false;
    }
  }
  ExprNFA nfa = std::move(*b).finish(true);
  size_t transitions = 0;
  for (const auto& s : nfa.nfa.states) {
    transitions += s.epsilons.size();
    for (const auto& [label, targets] : s.transitions) transitions += targets.size();
  }
  const size_t nfa_states = nfa.nfa.states.size();
  const size_t input_rules = g.rules.size();
  const size_t macro_count = t.macros.size();
  std::erase_if(g.rules, [](const NamedRule& r) { return !r.is_terminal; });
  g.rules.push_back(NamedRule{g.start, GrammarExpr::expr_nfa(std::move(nfa)), false, false});
  if (profile && profile_env()) {
    DiagLine(Channel::Profile, "right_linear_compression")
        .kv("selected", true)
        .kv("input_rules", input_rules)
        .kv("parser_rules", parser_rules)
        .kv("macros", macro_count)
        .kv("nfa_states", nfa_states)
        .kv("nfa_transitions", transitions)
        .emit();
  }
  return true;
}

bool compress_large_right_linear_grammar(NamedGrammar& g) {
  if (std::optional<std::string> forced = env_normalized("KESTRUM_GLR_TABLE_CONSTRUCTION")) {
    for (const char* w : {"lalr", "legacy", "row-bisim", "legacy-row-bisim", "core-lac"}) {
      if (*forced == w) return false;
    }
  }
  if (env_true_only("KESTRUM_DISABLE_RIGHT_LINEAR_COMPRESSION")) return false;
  if (compress_right_linear_grammar_impl(g, kRightLinearMinRules, true)) return true;
  return partial_compression(g);
}

void retain_reachable_rules(NamedGrammar& g) {
  absl::flat_hash_map<std::string, const GrammarExpr*> bodies;
  for (const NamedRule& r : g.rules) bodies.insert_or_assign(r.name, &r.expr);
  NameSet visited;
  std::deque<std::string> queue{g.start};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(name).second) continue;
    auto it = bodies.find(name);
    if (it == bodies.end()) continue;
    NameSet refs;
    referenced_names(*it->second, refs);
    for (std::string& n : sorted(refs)) queue.push_back(std::move(n));
  }
  std::erase_if(g.rules, [&](const NamedRule& r) { return !visited.contains(r.name); });
}

}  // namespace kestrum::grammar
