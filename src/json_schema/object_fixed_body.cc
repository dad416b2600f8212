// Fixed-object bodies: the members of an object with listed properties as
// one expression automaton, in schema order, each at most once, with
// optional groups (at least one / at most one member), trailing
// additional members, or the subsets property dependencies allow. The
// automaton is determinized and minimized and becomes one rule.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "json_schema/fragments.h"
#include "json_schema_string/key_colon.h"
#include "json_schema/lower_core.h"
#include "json_schema/object_symbol_paths.h"

namespace kestrum::json_schema {

using namespace lowering;
using grammar::ExprNFA;
using grammar::ExprNfaBuilder;

namespace {

constexpr const char* kSeparator = "JSON_ITEM_SEPARATOR";
constexpr size_t kMaxDependencyItems = 12;

GE separated(const GE& member) { return seq({ref(kSeparator), member}); }

// The per-call symbol table of the plain builder: equal expressions share
// one id, ids numbered in order of first appearance.
class TemplateSymbols {
 public:
  Result<int32_t> intern(const GE& e) {
    auto it = ids_.find(e);
    if (it != ids_.end()) return it->second;
    if (symbols_.size() >= size_t(INT32_MAX))
      return Error::internal_invariant("fixed-object expression symbol table exceeded i32 labels");
    const int32_t id = int32_t(symbols_.size());
    symbols_.push_back(e);
    ids_.emplace(e, id);
    return id;
  }
  const std::vector<GE>& symbols() const { return symbols_; }

 private:
  std::vector<GE> symbols_;
  absl::flat_hash_map<GE, int32_t, grammar::GrammarExprHash> ids_;
};

}  // namespace

GE LowererCore::register_object_body(ExprNFA nfa, const char* body_rule) {
  // Regular expressions are read by the lexer: each raw one on an edge
  // becomes a terminal.
  hoist_raw_regexes_out_of_expr_nfa_symbols(nfa, [&](GE regex) {
    std::string terminal = fresh_rule_name("json_fa_regex_symbol");
    add_rule(terminal, std::move(regex), true);
    partitions_[terminal] = "json_other";
    return terminal;
  });
  const std::string name = fresh_rule_name(body_rule);
  add_rule(name, GE::expr_nfa(std::move(nfa)), false);
  return seq({lit("{"), ref(name), lit("}")});
}

Result<GE> LowererCore::lower_fixed_object_body_exprnfa(const std::vector<ObjectItem>& items,
                                                       std::optional<GE> additional_pair, bool at_least_one,
                                                       bool exactly_one) {
  const bool grouped = std::any_of(items.begin(), items.end(), [](const ObjectItem& i) {
    return i.in_at_least_one_group || i.in_at_most_one_group;
  });
  if (!grouped) return lower_fixed_object_body_exprnfa_without_group(items, std::move(additional_pair));
  // S(p, m): position p, m a mask of "a member written" (4), "an
  // at-least-one member written" (2), "an at-most-one member written" (1).
  const size_t n = items.size();
  ExprNfaBuilder b;
  for (size_t i = 1; i < 8 * (n + 1); ++i) b.add_state();
  auto state = [](size_t p, uint32_t m) { return uint32_t(8 * p + m); };
  for (size_t p = 0; p < n; ++p) {
    const ObjectItem& it = items[p];
    const GE later = separated(it.pair);
    for (uint32_t m = 0; m < 8; ++m) {
      if (!it.required) b.add_epsilon(state(p, m), state(p + 1, m));
      if (it.in_at_most_one_group && (m & 1)) continue;
      const uint32_t to = m | 4 | (it.in_at_least_one_group ? 2 : 0) | (it.in_at_most_one_group ? 1 : 0);
      b.add_transition(state(p, m), (m & 4) ? later : it.pair, state(p + 1, to));
    }
  }
  auto satisfied = [&](uint32_t m) { return (!at_least_one || (m & 2)) && (!exactly_one || (m & 1)); };
  for (uint32_t m = 0; m < 8; ++m) b.nfa().states[state(n, m)].is_accepting = satisfied(m);
  if (additional_pair) {
    const GE later = separated(*additional_pair);
    for (uint32_t g = 0; g < 4; ++g) {
      const uint32_t x = b.add_state();
      b.nfa().states[x].is_accepting = satisfied(g);
      b.add_transition(state(n, g), *additional_pair, x);
      b.add_transition(state(n, g | 4), later, x);
      b.add_transition(x, later, x);
    }
  }
  return register_object_body(std::move(b).build().into_determinized_and_minimized());
}

Result<GE> LowererCore::lower_fixed_object_body_exprnfa_without_group(const std::vector<ObjectItem>& items,
                                                                     std::optional<GE> additional_pair) {
  const size_t n = items.size();
  std::vector<std::array<GE, 2>> kv;
  kv.reserve(n);
  for (const ObjectItem& it : items) kv.push_back(split_object_pair_symbols(it.pair));
  const GE sep = ref(kSeparator);

  // The shape of the object: only automata built by the direct
  // construction below are labelled by template ids, so only they are
  // cached and reused with another object's symbols.
  TemplateSymbols table;
  FixedObjectTemplateKey key;
  if (!additional_pair) {
    for (size_t i = 0; i < n; ++i) {
      KESTRUM_TRY(int32_t k, table.intern(kv[i][0]));
      KESTRUM_TRY(int32_t v, table.intern(kv[i][1]));
      KESTRUM_TRY(int32_t s, table.intern(sep));
      key.template_ids.insert(key.template_ids.end(), {k, v, s, k, v});
      key.required.push_back(items[i].required ? 1 : 0);
    }
    auto hit = fixed_object_templates_.find(key);
    if (hit != fixed_object_templates_.end()) {
      ExprNFA nfa = hit->second;
      nfa.symbols = table.symbols();
      return register_object_body(std::move(nfa));
    }
  }

  ExprNfaBuilder b;
  if (additional_pair) {
    // Epsilon construction: S(p, 0) nothing written yet, S(p, 1) a member
    // written; T(p) just after a separator when additional members may
    // follow a left-out optional one.
    const bool any_optional = std::any_of(items.begin(), items.end(), [](const ObjectItem& i) { return !i.required; });
    const bool chain = any_optional;
    std::vector<uint32_t> s0(n + 1), s1(n + 1), t(chain ? n + 1 : 0);
    s0[0] = 0;
    for (size_t p = 0; p <= n; ++p) {
      if (p > 0) s0[p] = b.add_state();
      s1[p] = b.add_state();
      if (chain) t[p] = b.add_state();
    }
    for (size_t p = 0; p < n; ++p) {
      const auto& [k, v] = kv[p];
      if (!items[p].required) {
        b.add_epsilon(s0[p], s0[p + 1]);
        b.add_epsilon(s1[p], s1[p + 1]);
        if (chain) b.add_epsilon(t[p], t[p + 1]);
      }
      add_expr_nfa_symbol_path(b, s0[p], {k, v}, s1[p + 1]);
      if (chain) {
        b.add_transition(s1[p], sep, t[p]);
        add_expr_nfa_symbol_path(b, t[p], {k, v}, s1[p + 1]);
      } else {
        add_expr_nfa_symbol_path(b, s1[p], {sep, k, v}, s1[p + 1]);
      }
    }
    b.nfa().states[s0[n]].is_accepting = true;
    b.nfa().states[s1[n]].is_accepting = true;
    const auto [ak, av] = split_object_pair_symbols(*additional_pair);
    const uint32_t x = b.add_state();
    b.nfa().states[x].is_accepting = true;
    add_expr_nfa_symbol_path(b, s0[n], {ak, av}, x);
    if (chain) {
      b.add_transition(s1[n], sep, t[n]);
      add_expr_nfa_symbol_path(b, t[n], {ak, av}, x);
      const uint32_t after = b.add_state();
      b.add_transition(x, sep, after);
      add_expr_nfa_symbol_path(b, after, {ak, av}, x);
    } else {
      add_expr_nfa_symbol_path(b, s1[n], {sep, ak, av}, x);
      add_expr_nfa_symbol_path(b, x, {sep, ak, av}, x);
    }
    return register_object_body(std::move(b).build().into_determinized_and_minimized());
  }

  // Direct construction, labels = template ids: A(p) nothing written yet,
  // B(p) a member written; every optional run is spelled out as edges to
  // each item that may come next.
  for (const GE& s : table.symbols()) b.add_symbol(s);
  std::vector<uint32_t> a(n + 1), bw(n + 1);
  a[0] = 0;
  for (size_t p = 0; p <= n; ++p) {
    if (p > 0) a[p] = b.add_state();
    bw[p] = b.add_state();
  }
  std::vector<size_t> next(n + 1, n);
  for (size_t p = n; p-- > 0;) next[p] = items[p].required ? p : next[p + 1];
  for (size_t p = 0; p <= n; ++p) {
    size_t last = next[p];
    if (next[p] == n) {
      b.nfa().states[a[p]].is_accepting = true;
      b.nfa().states[bw[p]].is_accepting = true;
      if (n == 0) continue;
      last = n - 1;
    }
    if (p == n) continue;
    for (size_t j = p; j <= last; ++j) {
      const uint32_t m = b.add_state();
      b.add_labeled_transition(a[p], key.template_ids[5 * j], m);
      b.add_labeled_transition(m, key.template_ids[5 * j + 1], bw[j + 1]);
    }
    const uint32_t q = b.add_state();
    b.add_labeled_transition(bw[p], key.template_ids[5 * p + 2], q);
    for (size_t j = p; j <= last; ++j) {
      const uint32_t m = b.add_state();
      b.add_labeled_transition(q, key.template_ids[5 * j], m);
      b.add_labeled_transition(m, key.template_ids[5 * j + 1], bw[j + 1]);
    }
  }
  ExprNFA nfa = std::move(b).build().into_determinized_and_minimized();
  fixed_object_templates_.emplace(std::move(key), nfa);
  return register_object_body(std::move(nfa));
}

GE LowererCore::lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                    const GE& additional) {
  const size_t n = items.size();
  const std::vector<std::string> prefix = object_prefix_rules(items, "json_open_object_prefix");
  const std::string free = open_object_free_rule(additional);
  std::vector<GE> body;
  bool rest_optional = true;
  for (size_t i = 0; i < n; ++i) rest_optional = rest_optional && !items[i].required;
  if (rest_optional) {
    body.push_back(GE::eps());
    body.push_back(ref(free));
  }
  // Ending with member k: every item after it optional.
  std::vector<bool> tail_optional(n + 1, true);
  for (size_t k = n; k-- > 0;) tail_optional[k] = tail_optional[k + 1] && !items[k].required;
  for (size_t k = 0; k < n; ++k) {
    if (!tail_optional[k + 1]) continue;
    body.push_back(ref(prefix[k]));
    body.push_back(seq({ref(prefix[k]), ref(kSeparator), ref(free)}));
  }
  return seq({lit("{"), choice(std::move(body)), lit("}")});
}

Result<GE> LowererCore::lower_fixed_object_body_exprnfa_with_property_dependencies(
    const std::vector<ObjectItem>& items, const std::map<std::string, std::set<std::string>>& dependencies) {
  const size_t n = items.size();
  if (n > kMaxDependencyItems)
    return Error::grammar_parse(cat("property dependencies support at most ", kMaxDependencyItems,
                                    " fixed properties"));
  std::map<std::string, size_t> index;
  std::vector<std::array<GE, 2>> kv;
  uint32_t required = 0;
  for (size_t i = 0; i < n; ++i) {
    index[items[i].name] = i;
    kv.push_back(split_object_pair_symbols(items[i].pair));
    if (items[i].required) required |= 1u << i;
  }
  std::vector<uint32_t> need(n, 0);
  uint32_t forbidden = 0;
  for (const auto& [trigger, names] : dependencies) {
    auto t = index.find(trigger);
    if (t == index.end()) continue;
    for (const std::string& d : names) {
      auto j = index.find(d);
      if (j == index.end()) {
        forbidden |= 1u << t->second;
      } else {
        need[t->second] |= 1u << j->second;
      }
    }
  }
  // E(p, s) nothing written yet, W(p, s) a member written, s a subset of
  // the first p items.
  ExprNfaBuilder b;
  std::vector<std::vector<uint32_t>> e(n + 1), w(n + 1);
  for (size_t p = 0; p <= n; ++p) {
    e[p].resize(size_t{1} << p);
    w[p].resize(size_t{1} << p);
    for (size_t s = 0; s < e[p].size(); ++s) {
      e[p][s] = p == 0 ? 0 : b.add_state();
      w[p][s] = b.add_state();
    }
  }
  const GE sep = ref(kSeparator);
  for (size_t p = 0; p < n; ++p) {
    const auto& [k, v] = kv[p];
    for (size_t s = 0; s < e[p].size(); ++s) {
      if (!items[p].required) {
        b.add_epsilon(e[p][s], e[p + 1][s]);
        b.add_epsilon(w[p][s], w[p + 1][s]);
      }
      const size_t with = s | (size_t{1} << p);
      add_expr_nfa_symbol_path(b, e[p][s], {k, v}, w[p + 1][with]);
      add_expr_nfa_symbol_path(b, w[p][s], {sep, k, v}, w[p + 1][with]);
    }
  }
  for (size_t s = 0; s < e[n].size(); ++s) {
    bool ok = (s & required) == required && (s & forbidden) == 0;
    for (size_t i = 0; i < n && ok; ++i)
      if ((s >> i) & 1) ok = (s & need[i]) == need[i];
    b.nfa().states[e[n][s]].is_accepting = ok;
    b.nfa().states[w[n][s]].is_accepting = ok;
  }
  return register_object_body(std::move(b).build().into_determinized_and_minimized());
}

namespace {

// The value of a discriminator: a string schema whose only keyword is a
// one-string enum.
std::optional<std::string> plain_singleton_string_enum_value(const Schema& s) {
  if (s.kind() != Schema::Kind::Assertions) return std::nullopt;
  const SchemaAssertions& a = s.assertions();
  if (a.const_value || a.object || a.array || a.number || a.not_ || !a.any_of.empty() || !a.one_of.empty() ||
      !a.all_of.empty() || !a.types || a.types->empty() || !a.enum_values || a.enum_values->size() != 1 ||
      !(*a.enum_values)[0].is_string())
    return std::nullopt;
  for (SchemaType t : *a.types)
    if (t != SchemaType::String) return std::nullopt;
  if (a.string && !(*a.string == StringSchema{})) return std::nullopt;
  return (*a.enum_values)[0].as_string();
}

}  // namespace

Result<std::optional<Lowered>> LowererCore::try_lower_ordered_string_discriminator_any_of(
    const std::vector<Schema>& branches) {
  using Out = std::optional<Lowered>;
  if (branches.size() < 2) return Out();
  std::string discriminator, payload;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, const Schema*>> pairs;
  for (const Schema& b : branches) {
    if (b.kind() != Schema::Kind::Assertions) return Out();
    const SchemaAssertions& a = b.assertions();
    if (a.const_value || a.enum_values || a.not_ || a.array || a.string || a.number || !a.any_of.empty() ||
        !a.one_of.empty() || !a.all_of.empty() || !a.types || a.types->empty() || !a.object)
      return Out();
    for (SchemaType t : *a.types)
      if (t != SchemaType::Object) return Out();
    const ObjectSchema& o = *a.object;
    if (o.max_properties || o.min_properties != 0 || !o.additional_properties.is_forbidden() ||
        !o.pattern_properties.empty() || o.property_names || !o.dependent_required.empty())
      return Out();
    if (o.properties.size() != 2 || o.required.size() != 2 || !o.required.contains(o.properties[0].name) ||
        !o.required.contains(o.properties[1].name))
      return Out();
    std::optional<std::string> value = plain_singleton_string_enum_value(o.properties[0].schema);
    if (!value) return Out();
    if (pairs.empty()) {
      discriminator = o.properties[0].name;
      payload = o.properties[1].name;
    } else if (o.properties[0].name != discriminator || o.properties[1].name != payload) {
      return Out();
    }
    if (!seen.insert(*value).second) return Out();
    pairs.emplace_back(*value, &o.properties[1].schema);
  }
  std::vector<const Schema*> payload_schemas;
  payload_schemas.reserve(pairs.size());
  for (const auto& pr : pairs) payload_schemas.push_back(pr.second);
  std::vector<Lowered> payloads;
  KESTRUM_TRY(payloads, lower_discriminator_payloads(payload_schemas));
  ExprNfaBuilder b;
  const uint32_t accept = b.add_state();
  b.nfa().states[accept].is_accepting = true;
  const uint32_t key = b.add_state();
  b.add_transition(0, lit(literal_key_colon_text(discriminator)), key);
  const GE payload_key = lit(cat(", ", literal_key_colon_text(payload)));
  bool any = false;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // A payload that admits no value leaves its branch out.
    if (!payloads[i]) continue;
    any = true;
    const uint32_t s = b.add_state();
    b.add_transition(key, lit(json_string_text(pairs[i].first)), s);
    add_expr_nfa_symbol_path(b, s, {payload_key, std::move(*payloads[i])}, accept);
  }
  if (!any) return Out(Lowered());
  return Out(Lowered(register_object_body(std::move(b).build().into_determinized_and_minimized(),
                                          "json_anyof_object_body")));
}

namespace {

// The exact identity of a value schema: a reference by its text, a
// one-string enum by the string; none otherwise.
std::optional<std::string> exact_property_value_identity(const Schema& s) {
  if (s.is_ref()) return cat("ref:", s.ref_text());
  if (s.kind() != Schema::Kind::Assertions) return std::nullopt;
  const SchemaAssertions& a = s.assertions();
  if (a.const_value || a.object || a.array || a.string || a.number || a.not_ || !a.any_of.empty() ||
      !a.one_of.empty() || !a.all_of.empty() || !a.enum_values || a.enum_values->size() != 1 ||
      !(*a.enum_values)[0].is_string())
    return std::nullopt;
  if (a.types && std::any_of(a.types->begin(), a.types->end(), [](SchemaType t) { return t != SchemaType::String; }))
    return std::nullopt;
  return cat("string:", json_string_text((*a.enum_values)[0].as_string()));
}

bool same_value(const Schema& a, const Schema& b) {
  const std::optional<std::string> x = exact_property_value_identity(a), y = exact_property_value_identity(b);
  return x && y ? *x == *y : same_schema_shape(a, b);
}

}  // namespace

std::optional<ExprNFA> LowererCore::merged_closed_any_of_automaton(
    const std::vector<AnyOfObjectVariant>& variants, const std::vector<std::vector<const Schema*>>& schemas) {
  // Worth it only when some property of the first variant is in every
  // other one with the same value.
  const auto& first = variants[0].items;
  bool shareable = false;
  for (size_t i = 0; i < first.size() && !shareable; ++i) {
    shareable = true;
    for (size_t v = 1; v < variants.size() && shareable; ++v) {
      bool found = false;
      for (size_t j = 0; j < variants[v].items.size() && !found; ++j)
        found = variants[v].items[j].name == first[i].name && same_value(*schemas[v][j], *schemas[0][i]);
      shareable = found;
    }
  }
  if (!shareable) return std::nullopt;
  // (cursors (variant, position), a member written) -> state.
  using Cursors = std::vector<std::pair<size_t, size_t>>;
  using State = std::pair<Cursors, bool>;
  ExprNfaBuilder b;
  const uint32_t accept = b.add_state();
  b.nfa().states[accept].is_accepting = true;
  std::map<State, uint32_t> ids;
  std::deque<State> queue;
  auto state = [&](State s) {
    auto [it, fresh] = ids.try_emplace(s, 0);
    if (fresh) {
      it->second = b.add_state();
      queue.push_back(std::move(s));
    }
    return it->second;
  };
  Cursors start;
  for (size_t v = 0; v < variants.size(); ++v) start.emplace_back(v, 0);
  b.add_epsilon(0, state({start, false}));
  while (!queue.empty()) {
    if (ids.size() > kMaxObjectVariantStates) return std::nullopt;
    const State s = queue.front();
    queue.pop_front();
    const uint32_t from = ids.at(s);
    const auto& [cursors, written] = s;
    auto add = [&](const ObjectItem& item, uint32_t to) { add_member_symbol_path(b, from, written, item.pair, to); };
    std::set<std::string> keys;
    bool close = false;
    for (const auto& [v, p] : cursors) {
      for (size_t j : variants[v].legal_next(p)) keys.insert(variants[v].items[j].name);
      close = close || variants[v].close_allowed(p);
    }
    if (close) b.add_epsilon(from, accept);
    for (const std::string& key : keys) {
      // Every cursor reads the key with the same value: one edge.
      Cursors next;
      bool shared = true;
      for (const auto& [v, p] : cursors) {
        std::optional<size_t> j = variants[v].next_index(p, key);
        if (!j || (!next.empty() && !same_value(*schemas[v][*j], *schemas[next[0].first][next[0].second - 1]))) {
          shared = false;
          break;
        }
        next.emplace_back(v, *j + 1);
      }
      if (shared && next.size() >= 2) {
        const ObjectItem& item = variants[next[0].first].items[next[0].second - 1];
        add(item, state({std::move(next), true}));
        continue;
      }
      for (const auto& [v, p] : cursors)
        if (std::optional<size_t> j = variants[v].next_index(p, key))
          add(variants[v].items[*j], state({Cursors{{v, *j + 1}}, true}));
    }
  }
  return std::move(b).build().into_determinized_and_minimized();
}

Result<bool> LowererCore::schema_transitively_refs(const Schema& root, const Schema* target) {
  std::set<const Schema*> visited;
  std::vector<const Schema*> todo{&root};
  while (!todo.empty()) {
    const Schema* s = todo.back();
    todo.pop_back();
    if (s->is_ref()) {
      KESTRUM_TRY(const Schema* t, follow_refs(*s));
      if (t == target) return true;
      if (visited.insert(t).second) todo.push_back(t);
      continue;
    }
    if (s->kind() != Schema::Kind::Assertions) continue;
    // Pushed in reverse so that the parts are searched in order; key
    // schemas are not values and are not searched.
    std::vector<const Schema*> parts;
    append_child_schemas(s->assertions(), false, parts);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  return false;
}

Result<bool> LowererCore::has_duplicate_recursive_ref_branches(const std::vector<Schema>& branches) {
  std::set<const Schema*> seen;
  for (const Schema& b : branches) {
    if (!b.is_ref()) continue;
    KESTRUM_TRY(const Schema* target, follow_refs(b));
    if (seen.insert(target).second) continue;
    KESTRUM_TRY(bool recursive, schema_transitively_refs(*target, target));
    if (recursive) return true;
  }
  return false;
}

Result<std::optional<Lowered>> LowererCore::try_lower_closed_object_any_of_variants(
    const std::vector<Schema>& branches, bool object_only) {
  using Out = std::optional<Lowered>;
  if (branches.size() < 2) return Out();
  // Timed only when the profile line is written.
  const bool profile = branches.size() >= 32 && (env_present("KESTRUM_PROFILE_COMPILE") ||
                                                 env_present("KESTRUM_PROFILE_COMPILE_SUMMARY"));
  Stopwatch total;
  KESTRUM_TRY(bool duplicate, has_duplicate_recursive_ref_branches(branches));
  if (duplicate) return Out();
  // The variants' flattened keywords; a branch that is not a closed object
  // with listed properties, or that bounds or keys its members in ways
  // the variant automaton does not read, leaves the anyOf to the general
  // lowering.
  Stopwatch step;
  double property_lower_ms = 0, schema_clone_ms = 0, identity_ms = 0;
  std::vector<SchemaAssertions> flat;
  bool admits_non_objects = false;
  for (const Schema& b : branches) {
    Result<std::optional<SchemaAssertions>> a = branch_assertions(b);
    if (!a.ok() || !*a) return Out();
    const SchemaAssertions& x = **a;
    if (x.const_value || x.enum_values || x.array || x.string || x.number || x.not_ || !x.any_of.empty() ||
        !x.one_of.empty() || !x.all_of.empty() || !x.object)
      return Out();
    if (x.types && (x.types->empty() || std::any_of(x.types->begin(), x.types->end(),
                                                    [](SchemaType t) { return t != SchemaType::Object; })))
      return Out();
    const ObjectSchema& o = *x.object;
    if (!o.additional_properties.is_forbidden() || !o.pattern_properties.empty() || o.properties.empty() ||
        !o.dependent_required.empty() || (o.property_names && o.property_names->kind() != Schema::Kind::AcceptAll))
      return Out();
    for (const std::string& r : o.required)
      if (!o.find_property(r)) return Out();
    if (o.min_properties > o.required.size() || (o.max_properties && *o.max_properties < o.properties.size()))
      return Out();
    admits_non_objects = admits_non_objects || !x.types;
    flat.push_back(std::move(**a));
  }
  admits_non_objects = admits_non_objects && !object_only;
  std::vector<AnyOfObjectVariant> variants;
  std::vector<std::vector<const Schema*>> schemas;  // the items' schemas, in `flat`
  for (const SchemaAssertions& x : flat) {
    AnyOfObjectVariant v;
    std::vector<const Schema*> item_schemas;
    bool possible = true;
    for (const PropertySchema& p : x.object->properties) {
      const bool required = x.object->required.contains(p.name);
      std::optional<ObjectItem> item;
      Stopwatch lowering;
      KESTRUM_TRY(item, lower_property_item(p, {}, required, false, false, p.schema.location()));
      if (profile) property_lower_ms += lowering.elapsed_ms();
      if (!item) {
        // A required member with no value: the variant admits no object.
        possible = possible && !required;
        continue;
      }
      v.items.push_back(std::move(*item));
      Stopwatch cloning;
      item_schemas.push_back(&p.schema);
      if (profile) schema_clone_ms += cloning.elapsed_ms();
    }
    if (possible) {
      variants.push_back(std::move(v));
      schemas.push_back(std::move(item_schemas));
    }
  }
  const double collect_ms = step.elapsed_ms();
  const size_t variant_count = variants.size();
  step.restart();
  auto report = [&](bool outcome) {
    if (!profile) return;
    DiagLine(Channel::Profile, "json_schema_closed_anyof")
        .kv("branches", branches.size())
        .kv("variants", variant_count)
        .kv("outcome", outcome)
        .ms("collect_ms", collect_ms)
        .ms("property_lower_ms", property_lower_ms)
        .ms("identity_ms", identity_ms)
        .ms("schema_clone_ms", schema_clone_ms)
        .ms("nfa_build_ms", step.elapsed_ms())
        .ms("elapsed_ms", total.elapsed_ms())
        .emit();
  };
  std::vector<GE> alts;
  if (variants.size() >= 2) {
    Stopwatch identity;
    std::optional<ExprNFA> merged = merged_closed_any_of_automaton(variants, schemas);
    if (profile) identity_ms += identity.elapsed_ms();
    if (merged) {
      alts.push_back(register_object_body(std::move(*merged), "json_anyof_object_body"));
      variants.clear();
    }
  }
  if (!variants.empty()) {
    // Each variant on its own: the open-variant automaton without pattern
    // or other keys.
    std::optional<ExprNFA> nfa =
        any_of_object_variant_nfa(variants, std::vector<std::optional<size_t>>(variants.size()));
    if (!nfa) {
      report(false);
      return Out();
    }
    alts.push_back(register_object_body(std::move(*nfa).into_determinized_and_minimized(), "json_anyof_object_body"));
  }
  if (admits_non_objects)
    for (const char* r : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) alts.push_back(ref(r));
  report(true);
  if (alts.empty()) return Out(Lowered());
  return Out(Lowered(choice(std::move(alts))));
}

}  // namespace kestrum::json_schema
