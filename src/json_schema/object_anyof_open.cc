// anyOf of object branches, open ones included, as one object: every
// variant reads its listed properties in order (optional ones skipped),
// then its pattern and additional members; the union is determinized
// and minimized, so variants that share leading keys share states.
// Branches with keywords this automaton does not read (count bounds,
// dependencies, key schemas, not, overlapping patterns) leave the anyOf
// to the other lowerings.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "json_schema/lower_core.h"
#include "json_schema/object_symbol_paths.h"

namespace kestrum::json_schema {

using namespace lowering;
using grammar::ExprNfaBuilder;

namespace {

constexpr const char* kSeparator = "JSON_ITEM_SEPARATOR";
// States of the variant automaton before the anyOf is left to the other
// lowerings.
constexpr size_t kMaxOpenVariantStates = 4096;

// The value of a discriminator: a one-string enum.
std::optional<std::string> singleton_string_enum_value(const Schema& s) {
  if (s.kind() != Schema::Kind::Assertions) return std::nullopt;
  const SchemaAssertions& a = s.assertions();
  if (!a.enum_values || a.enum_values->size() != 1 || !(*a.enum_values)[0].is_string()) return std::nullopt;
  return (*a.enum_values)[0].as_string();
}

bool is_json_value_ref(const std::optional<grammar::GrammarExpr>& e) {
  if (!e) return false;
  const auto* r = e->get_if<grammar::GrammarExpr::Ref>();
  return r && r->name == "json_value";
}

}  // namespace

bool LowererCore::AnyOfObjectVariant::close_allowed(size_t position) const {
  return std::none_of(items.begin() + std::ptrdiff_t(position), items.end(),
                      [](const ObjectItem& i) { return i.required; });
}

std::vector<size_t> LowererCore::AnyOfObjectVariant::legal_next(size_t position) const {
  std::vector<size_t> out;
  for (size_t j = position; j < items.size(); ++j) {
    out.push_back(j);
    if (items[j].required) break;
  }
  return out;
}

Result<bool> LowererCore::open_variant_shape_fits(const SchemaAssertions& x, const std::string& loc) {
  if (x.const_value || x.enum_values || x.array || x.string || x.number || x.not_ || !x.any_of.empty() ||
      !x.one_of.empty() || !x.all_of.empty() || !x.object)
    return false;
  if (x.types && (x.types->empty() || std::any_of(x.types->begin(), x.types->end(),
                                                  [](SchemaType t) { return t != SchemaType::Object; })))
    return false;
  const ObjectSchema& o = *x.object;
  if (o.min_properties != 0 || o.max_properties || !o.dependent_required.empty() || restricts_property_names(o))
    return false;
  if (!patterns_pairwise_disjoint(o)) return false;
  std::vector<std::string> names;
  for (const PropertySchema& p : o.properties) names.push_back(p.name);
  names.insert(names.end(), o.required.begin(), o.required.end());
  for (const PatternPropertySchema& pp : o.pattern_properties) {
    KESTRUM_TRY(bool exact, pattern_keys_exact(pp.pattern, names, loc));
    if (!exact) return false;
  }
  return true;
}

Result<std::optional<LowererCore::AnyOfObjectVariant>> LowererCore::collect_open_any_of_object_variant(
    const SchemaAssertions& x, const std::string& loc) {
  using Out = std::optional<AnyOfObjectVariant>;
  const ObjectSchema& o = *x.object;
  std::optional<ObjectSchema> synthetic;
  KESTRUM_TRY(synthetic, object_with_required_synthetic_properties(o, loc));
  const ObjectSchema& obj = synthetic ? *synthetic : o;
  AnyOfObjectVariant v;
  for (const PropertySchema& p : obj.properties) v.property_names.push_back(p.name);
  const std::set<std::string> names(v.property_names.begin(), v.property_names.end());
  for (const PropertySchema& p : obj.properties) {
    const bool required = obj.required.contains(p.name);
    std::optional<ObjectItem> item;
    KESTRUM_TRY(item, lower_property_item(p, obj.pattern_properties, required, false, false, loc));
    if (!item) {
      // A required member with no value: the variant admits no object.
      if (required) return Out();
      continue;
    }
    v.items.push_back(std::move(*item));
    v.item_enum_values.push_back(singleton_string_enum_value(p.schema));
  }
  for (const PatternPropertySchema& pp : obj.pattern_properties) {
    Lowered value;
    KESTRUM_TRY(value, lower(pp.schema));
    if (!value) continue;
    KESTRUM_TRY(GE key, pattern_key_colon_appearance(pp.pattern, names, loc));
    v.pattern_pairs.push_back(seq({std::move(key), std::move(*value)}));
  }
  if (!obj.additional_properties.is_forbidden()) {
    Lowered value = ref("json_value");
    if (obj.additional_properties.is_constrained()) {
      KESTRUM_TRY(value, lower(*obj.additional_properties.schema));
    }
    if (value) {
      std::optional<GE> key;
      KESTRUM_TRY(key, additional_key_colon(obj, v.property_names, loc));
      if (key) {
        v.additional_value = std::move(*value);
        v.additional_key = std::move(*key);
      }
    }
  }
  return Out(std::move(v));
}

Result<std::optional<LowererCore::Lowered>> LowererCore::try_lower_open_object_any_of_variants(
    const std::vector<Schema>& branches, bool object_only) {
  using Out = std::optional<Lowered>;
  if (branches.size() < 2) return Out();
  const bool profile = env_present("KESTRUM_PROFILE_COMPILE");
  Stopwatch total, step;
  KESTRUM_TRY(bool duplicate, has_duplicate_recursive_ref_branches(branches));
  if (duplicate) return Out();
  // Every branch is checked before any is lowered, so a declined anyOf
  // leaves no rules behind.
  std::vector<std::pair<SchemaAssertions, const Schema*>> flats;
  for (const Schema& b : branches) {
    // A branch that cannot be inlined (a reference cycle through allOf)
    // is left to the other lowerings.
    Result<std::optional<SchemaAssertions>> inlined = branch_assertions(b);
    if (!inlined.ok()) return Out();
    if (!*inlined) continue;  // the branch admits no value
    KESTRUM_TRY(bool fits, open_variant_shape_fits(**inlined, b.location()));
    if (!fits) return Out();
    flats.emplace_back(std::move(**inlined), &b);
  }
  const auto check_time = step.elapsed();
  step.restart();
  std::vector<AnyOfObjectVariant> variants;
  bool admits_non_objects = false;
  for (const auto& [x, b] : flats) {
    admits_non_objects = admits_non_objects || (!x.types && !object_only);
    std::optional<AnyOfObjectVariant> v;
    KESTRUM_TRY(v, collect_open_any_of_object_variant(x, b->location()));
    if (v) variants.push_back(std::move(*v));
  }
  if (variants.empty()) {
    if (!admits_non_objects) return Out(Lowered());
  }
  const auto collect_time = step.elapsed();
  step.restart();
  std::optional<GE> object;
  if (!variants.empty()) {
    KESTRUM_TRY(object, lower_open_any_of_object_variants_expr_nfa(variants, profile));
  }
  if (profile)
    DiagLine(Channel::Profile, "json_schema_open_anyof")
        .kv("branches", branches.size())
        .ms("recursive_check_ms", check_time)
        .ms("collect_ms", collect_time)
        .ms("lower_ms", step.elapsed())
        .ms("total_ms", total.elapsed())
        .kv("success", variants.empty() || object.has_value())
        .emit();
  if (!variants.empty() && !object) return Out();
  std::vector<GE> alts;
  if (object) alts.push_back(std::move(*object));
  if (admits_non_objects)
    for (const char* r : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) alts.push_back(ref(r));
  return Out(Lowered(choice(std::move(alts))));
}

Result<std::optional<LowererCore::GE>> LowererCore::lower_open_any_of_object_variants_expr_nfa(
    const std::vector<AnyOfObjectVariant>& variants, bool profile) {
  using Out = std::optional<GE>;
  const GE sep = ref(kSeparator);
  // Variants that are one open object of two required members, told apart
  // by a one-string enum on the first: a choice of the member pairs, then
  // any other keys.
  auto discriminated = [&]() -> std::optional<size_t> {
    if (variants.size() < 2 || env_present("KESTRUM_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH")) return std::nullopt;
    for (const AnyOfObjectVariant& v : variants) {
      if (!v.pattern_pairs.empty() || !is_json_value_ref(v.additional_value) || v.items.size() != 2 ||
          !v.items[0].required || !v.items[1].required || v.property_names != variants[0].property_names ||
          v.items[0].name != variants[0].items[0].name || v.items[1].name != variants[0].items[1].name)
        return std::nullopt;
    }
    std::optional<size_t> found;
    for (size_t index = 0; index < 2; ++index) {
      std::set<std::string> seen;
      bool ok = true;
      for (const AnyOfObjectVariant& v : variants) {
        const std::optional<std::string>& s = v.item_enum_values[index];
        ok = ok && s && seen.insert(*s).second;
      }
      if (!ok) continue;
      if (found) return std::nullopt;
      found = index;
    }
    return found == size_t{0} ? found : std::nullopt;
  };
  if (discriminated()) {
    std::vector<GE> bodies;
    for (const AnyOfObjectVariant& v : variants)
      bodies.push_back(seq({v.items[0].pair, v.items[1].separated_pair}));
    const GE tail = seq({sep, *variants[0].additional_key, ref("json_value")});
    const std::string name = fresh_rule_name("json_discriminator_anyof_object_body");
    add_rule(name, seq({choice(std::move(bodies)), GE::repeat(tail, grammar::Quantifier::zero_or_more())}), false);
    return Out(seq({lit("{"), ref(name), lit("}")}));
  }

  // (variant, position, a member written, other keys begun) -> state.
  // Once a pattern or additional member is read, only such members follow
  // (in any order).
  using State = std::tuple<size_t, size_t, bool, bool>;
  Stopwatch graph;
  ExprNfaBuilder b;
  const uint32_t accept = b.add_state();
  b.nfa().states[accept].is_accepting = true;
  std::map<State, uint32_t> ids;
  std::deque<State> queue;
  auto state = [&](const State& s) {
    auto [it, fresh] = ids.try_emplace(s, 0);
    if (fresh) {
      it->second = b.add_state();
      queue.push_back(s);
    }
    return it->second;
  };
  for (size_t v = 0; v < variants.size(); ++v) b.add_epsilon(0, state({v, 0, false, false}));
  while (!queue.empty()) {
    if (ids.size() > kMaxOpenVariantStates) return Out();
    const State s = queue.front();
    queue.pop_front();
    const auto [vi, p, written, dynamic] = s;
    const uint32_t from = ids.at(s);
    const AnyOfObjectVariant& v = variants[vi];
    auto path = [&](SymbolPath tail) {
      SymbolPath out;
      if (written) out.push_back(sep);
      out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
      return out;
    };
    if (!dynamic) {
      for (size_t j : v.legal_next(p)) {
        auto [k, value] = split_object_pair_symbols(v.items[j].pair);
        add_expr_nfa_symbol_path(b, from, path({std::move(k), std::move(value)}), state({vi, j + 1, true, false}));
      }
    }
    // Other keys only after every required listed member.
    if (!dynamic && !v.close_allowed(p)) continue;
    b.add_epsilon(from, accept);
    const uint32_t other = (v.pattern_pairs.empty() && !v.additional_value)
                               ? 0
                               : state({vi, v.items.size(), true, true});
    for (const GE& pair : v.pattern_pairs) {
      for (auto& [k, value] : split_object_pair_symbol_paths(pair)) {
        SymbolPath p2 = split_literal_key_symbol(std::move(k));
        p2.push_back(std::move(value));
        add_expr_nfa_symbol_path(b, from, path(std::move(p2)), other);
      }
    }
    if (v.additional_value) {
      std::vector<GE> keys;
      if (const auto* c = v.additional_key->get_if<GE::Choice>()) {
        keys = c->alternatives;
      } else {
        keys.push_back(*v.additional_key);
      }
      for (GE& k : keys) {
        SymbolPath p2 = split_literal_key_symbol(std::move(k));
        p2.push_back(*v.additional_value);
        add_expr_nfa_symbol_path(b, from, path(std::move(p2)), other);
      }
    }
  }
  const auto graph_time = graph.elapsed();
  Stopwatch determinize;
  grammar::ExprNFA nfa = std::move(b).build().into_determinized_and_minimized();
  if (profile)
    DiagLine(Channel::Profile, "json_schema_open_anyof_build")
        .ms("graph_ms", graph_time)
        .ms("determinize_minimize_ms", determinize.elapsed())
        .emit();
  return Out(register_object_body(std::move(nfa), "json_anyof_object_body"));
}

}  // namespace kestrum::json_schema
