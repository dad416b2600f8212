// anyOf of object branches, open ones included, as one object: every
// variant reads its listed properties in order (optional ones skipped),
// then its pattern and additional members; the union is determinized
// and minimized, so variants that share leading keys share states. A
// variant open to everything and requiring nothing follows the one open
// variant that requires string members (its shadow owner) and does not
// end where that owner's object may end.
// Branches with keywords this automaton does not read (count bounds,
// dependencies, key schemas, not, overlapping patterns) leave the anyOf
// to the other lowerings.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "json_schema/lower_core.h"
#include "json_schema/object_symbol_paths.h"
#include "json_schema/string_lower.h"

namespace kestrum::json_schema {

using namespace lowering;
using grammar::ExprNfaBuilder;

namespace {

constexpr const char* kSeparator = "JSON_ITEM_SEPARATOR";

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

bool AnyOfObjectVariant::close_allowed(size_t position) const {
  return std::none_of(items.begin() + std::ptrdiff_t(position), items.end(),
                      [](const ObjectItem& i) { return i.required; });
}

std::vector<size_t> AnyOfObjectVariant::legal_next(size_t position) const {
  std::vector<size_t> out;
  for (size_t j = position; j < items.size(); ++j) {
    out.push_back(j);
    if (items[j].required) break;
  }
  return out;
}

std::optional<size_t> AnyOfObjectVariant::next_index(size_t position, const std::string& name) const {
  for (size_t j = position; j < items.size(); ++j) {
    if (items[j].name == name) return j;
    if (items[j].required) break;
  }
  return std::nullopt;
}

bool AnyOfObjectVariant::lists(const std::string& name) const {
  return std::find(property_names.begin(), property_names.end(), name) != property_names.end();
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

Result<std::optional<AnyOfObjectVariant>> LowererCore::collect_open_any_of_object_variant(
    const SchemaAssertions& x, const std::string& loc) {
  using Out = std::optional<AnyOfObjectVariant>;
  const ObjectSchema& o = *x.object;
  std::optional<ObjectSchema> synthetic;
  KESTRUM_TRY(synthetic, object_with_required_synthetic_properties(o, loc));
  const ObjectSchema& obj = synthetic ? *synthetic : o;
  AnyOfObjectVariant v;
  for (const PropertySchema& p : obj.properties) v.property_names.push_back(p.name);
  const std::set<std::string> names(v.property_names.begin(), v.property_names.end());
  // Only variants open to any other key, without patterns (with patterns
  // a value is not the property's schema alone) and requiring a member can
  // be followed as shadow owners: the others need no string values.
  const bool may_own = obj.pattern_properties.empty() && !obj.additional_properties.is_forbidden() &&
                       !obj.additional_properties.is_constrained() && !obj.required.empty();
  for (const PropertySchema& p : obj.properties) {
    const bool required = obj.required.contains(p.name);
    // A string-only value that is one terminal: the values it rejects are
    // spelled by the shadow-owner tracking (as a terminal that excludes it,
    // so a value built from several terminals, such as a chunked long
    // string, is not spelled). The member lowering gives the value on its
    // own; where it does not lower on its own, the item is not spelled.
    std::optional<GE> value;
    std::optional<ObjectItem> item;
    KESTRUM_TRY(item, lower_property_item(p, obj.pattern_properties, required, false, false, loc,
                                          may_own ? &value : nullptr));
    if (!item) {
      // A required member with no value: the variant admits no object.
      if (required) return Out();
      continue;
    }
    v.items.push_back(std::move(*item));
    v.item_enum_values.push_back(singleton_string_enum_value(p.schema));
    std::optional<GE> string_value;
    const GE::Ref* r = value ? value->get_if<GE::Ref>() : nullptr;
    if (r && is_string_terminal_ref(r->name)) string_value = std::move(*value);
    v.item_string_values.push_back(std::move(string_value));
  }
  v.has_patterns = !obj.pattern_properties.empty();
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
  const bool any_variant = !variants.empty();
  if (any_variant) {
    KESTRUM_TRY(object, lower_open_any_of_object_variants_expr_nfa(std::move(variants), profile));
  }
  if (profile)
    DiagLine(Channel::Profile, "json_schema_open_anyof")
        .kv("branches", branches.size())
        .ms("recursive_check_ms", check_time)
        .ms("collect_ms", collect_time)
        .ms("lower_ms", step.elapsed())
        .ms("total_ms", total.elapsed())
        .kv("success", !any_variant || object.has_value())
        .emit();
  if (any_variant && !object) return Out();
  std::vector<GE> alts;
  if (object) alts.push_back(std::move(*object));
  if (admits_non_objects)
    for (const char* r : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) alts.push_back(ref(r));
  return Out(Lowered(choice(std::move(alts))));
}

std::optional<size_t> select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants, size_t i) {
  auto open_plain = [](const AnyOfObjectVariant& v) {
    return !v.has_patterns && is_json_value_ref(v.additional_value);
  };
  const AnyOfObjectVariant& free = variants[i];
  if (!open_plain(free) || !free.close_allowed(0)) return std::nullopt;
  std::optional<size_t> owner;
  for (size_t j = 0; j < variants.size(); ++j) {
    const AnyOfObjectVariant& o = variants[j];
    if (j == i || !open_plain(o) || o.close_allowed(0)) continue;
    bool spelled = true;
    for (size_t k = 0; k < o.items.size(); ++k)
      spelled = spelled && (!o.items[k].required || o.item_string_values[k].has_value());
    if (!spelled) continue;
    if (owner) return std::nullopt;
    owner = j;
  }
  return owner;
}

namespace {

// How a free variant's path stands to its owner: no owner; no longer
// followed; the members read so far are exactly an owner object up to a
// listed position (`Pending`) or one that has taken other keys and may end
// (`Complete`).
enum class Tracking : uint8_t { Untracked, Detached, Pending, Complete };

struct VariantState {
  size_t variant = 0;
  size_t position = 0;  // the next listed item that may follow
  bool written = false;  // a member was read: the next needs a separator
  bool others = false;   // a pattern or other member was read
  Tracking tracking = Tracking::Untracked;
  size_t owner_position = 0;  // Pending: the owner's next item; else 0
  friend auto operator<=>(const VariantState&, const VariantState&) = default;
};

bool value_is_any(const ObjectItem& item) { return is_json_value_ref(split_object_pair_symbols(item.pair)[1]); }

}  // namespace

std::optional<grammar::ExprNFA> any_of_object_variant_nfa(const std::vector<AnyOfObjectVariant>& variants,
                                                          const std::vector<std::optional<size_t>>& owners) {
  const GE sep = ref(kSeparator);
  ExprNfaBuilder b;
  const uint32_t accept = b.add_state();
  b.nfa().states[accept].is_accepting = true;
  std::map<VariantState, uint32_t> ids;
  std::deque<VariantState> queue;
  auto state = [&](const VariantState& s) {
    auto [it, fresh] = ids.try_emplace(s, 0);
    if (fresh) {
      it->second = b.add_state();
      queue.push_back(s);
    }
    return it->second;
  };
  for (size_t v = 0; v < variants.size(); ++v) {
    VariantState s{.variant = v};
    if (owners[v]) s.tracking = Tracking::Pending;
    b.add_epsilon(0, state(s));
  }
  while (!queue.empty()) {
    if (ids.size() > kMaxObjectVariantStates) return std::nullopt;
    const VariantState s = queue.front();
    queue.pop_front();
    const uint32_t from = ids.at(s);
    const AnyOfObjectVariant& v = variants[s.variant];
    const bool tracked = s.tracking == Tracking::Pending || s.tracking == Tracking::Complete;
    const AnyOfObjectVariant* owner = tracked ? &variants[*owners[s.variant]] : nullptr;
    const bool pending = s.tracking == Tracking::Pending;
    auto add = [&](const GE& member, const VariantState& to) {
      add_member_symbol_path(b, from, s.written, member, state(to));
    };
    auto with_tracking = [&](VariantState t, Tracking tracking, size_t owner_position = 0) {
      t.tracking = tracking;
      t.owner_position = owner_position;
      return t;
    };
    // The owner has read the members so far as other keys and may end:
    // further keys it does not list keep it so.
    const bool owner_takes_others =
        tracked && is_json_value_ref(owner->additional_value) &&
        (s.tracking == Tracking::Complete || owner->close_allowed(s.owner_position));

    if (!s.others) {
      for (size_t j : v.legal_next(s.position)) {
        const ObjectItem& item = v.items[j];
        const VariantState next{s.variant, j + 1, true, false, s.tracking, 0};
        if (!tracked) {
          add(item.pair, next);
          continue;
        }
        if (!value_is_any(item)) {
          add(item.pair, with_tracking(next, Tracking::Detached));
          continue;
        }
        if (std::optional<size_t> m = pending ? owner->next_index(s.owner_position, item.name) : std::nullopt) {
          // The owner reads this key next. Tracking goes on only for values
          // the owner accepts too: the others leave it.
          const ObjectItem& theirs = owner->items[*m];
          if (value_is_any(theirs)) {
            add(item.pair, with_tracking(next, Tracking::Pending, *m + 1));
          } else if (owner->owner_residual_pairs[*m]) {
            add(theirs.pair, with_tracking(next, Tracking::Pending, *m + 1));
            add(*owner->owner_residual_pairs[*m], with_tracking(next, Tracking::Detached));
          } else {
            add(item.pair, with_tracking(next, Tracking::Detached));
          }
          continue;
        }
        const bool other_key = !owner->lists(item.name) && owner_takes_others;
        add(item.pair, other_key ? with_tracking(next, Tracking::Complete, 0) : with_tracking(next, Tracking::Detached));
      }
    }
    // Other keys only after every required listed member.
    if (!s.others && !v.close_allowed(s.position)) continue;
    // A followed owner that may end here accepts this object already.
    const bool closes = !tracked || (pending && !owner->close_allowed(s.owner_position));
    if (closes) b.add_epsilon(from, accept);
    if (v.pattern_pairs.empty() && !v.additional_value) continue;
    const VariantState other{s.variant, v.items.size(), true, true, s.tracking, 0};
    // A pattern or other member: its key-colon cut into its parts.
    auto add_other = [&](GE key, GE value, const VariantState& to) {
      SymbolPath path;
      if (s.written) path.push_back(sep);
      SymbolPath parts = split_literal_key_symbol(std::move(key));
      path.insert(path.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
      path.push_back(std::move(value));
      add_expr_nfa_symbol_path(b, from, std::move(path), state(to));
    };
    // Only untracked variants have patterns (a free variant has none).
    for (const GE& pair : v.pattern_pairs)
      for (auto& [k, value] : split_object_pair_symbol_paths(pair)) add_other(std::move(k), std::move(value), other);
    if (!v.additional_value) continue;
    const VariantState any_other = !tracked                 ? other
                                   : owner_takes_others     ? with_tracking(other, Tracking::Complete)
                                                            : with_tracking(other, Tracking::Detached);
    if (const auto* c = v.additional_key->get_if<GE::Choice>()) {
      for (const GE& k : c->alternatives) add_other(k, *v.additional_value, any_other);
    } else {
      add_other(*v.additional_key, *v.additional_value, any_other);
    }
    if (!tracked) continue;
    // Owner keys this variant does not list, read as its other keys.
    const VariantState detached = with_tracking(other, Tracking::Detached);
    auto leave = [&](size_t name_index) {
      add(seq({owner->owner_key_colons[name_index], *v.additional_value}), detached);
    };
    std::set<std::string> offered;
    if (pending) {
      for (size_t j : owner->legal_next(s.owner_position)) {
        const ObjectItem& theirs = owner->items[j];
        if (v.lists(theirs.name)) continue;
        offered.insert(theirs.name);
        if (owner->owner_residual_pairs[j]) {
          add(theirs.pair, with_tracking(other, Tracking::Pending, j + 1));
          add(*owner->owner_residual_pairs[j], detached);
        } else {
          const size_t n = size_t(std::find(owner->property_names.begin(), owner->property_names.end(), theirs.name) -
                                  owner->property_names.begin());
          leave(n);
        }
      }
    }
    // Where other keys keep the owner complete, an owner key read that way
    // is not the owner's: such a path leaves the tracking too.
    if (owner_takes_others)
      for (size_t n = 0; n < owner->property_names.size(); ++n)
        if (!v.lists(owner->property_names[n]) && !offered.contains(owner->property_names[n])) leave(n);
  }
  return std::move(b).build();
}

GE LowererCore::invalid_residual_value_for_owner(const GE& string_value) {
  const GE non_string =
      choice({ref("JSON_NULL"), ref("JSON_BOOL"), ref("JSON_NUMBER"), ref("json_object"), ref("json_array")});
  const auto* r = string_value.get_if<GE::Ref>();
  if (r && r->name == "JSON_STRING") return non_string;
  return choice({non_string, ref(expr_terminal("JSON_STRING_EXCEPT", GE::exclude(ref("JSON_STRING"), string_value)))});
}

Result<std::optional<LowererCore::GE>> LowererCore::lower_open_any_of_object_variants_expr_nfa(
    std::vector<AnyOfObjectVariant> variants, bool profile) {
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

  Stopwatch graph;
  std::vector<std::optional<size_t>> owners(variants.size());
  for (size_t i = 0; i < variants.size(); ++i) owners[i] = select_shadow_owner_for_variant(variants, i);
  // The owners' members alone: key-colons and the values their strings
  // reject.
  for (const std::optional<size_t>& o : owners) {
    if (!o || !variants[*o].owner_key_colons.empty()) continue;
    AnyOfObjectVariant& owner = variants[*o];
    for (const std::string& name : owner.property_names)
      owner.owner_key_colons.push_back(strings().lower_literal_key_colon_with_prefix("", name));
    for (size_t k = 0; k < owner.items.size(); ++k) {
      std::optional<GE> residual;
      if (const std::optional<GE>& value = owner.item_string_values[k])
        residual = seq({strings().lower_literal_key_colon_with_prefix("", owner.items[k].name),
                        invalid_residual_value_for_owner(*value)});
      owner.owner_residual_pairs.push_back(std::move(residual));
    }
  }
  std::optional<grammar::ExprNFA> built = any_of_object_variant_nfa(variants, owners);
  if (!built) return Out();
  const auto graph_time = graph.elapsed();
  Stopwatch determinize;
  grammar::ExprNFA nfa = std::move(*built).into_determinized_and_minimized();
  if (profile)
    DiagLine(Channel::Profile, "json_schema_open_anyof_build")
        .ms("graph_ms", graph_time)
        .ms("determinize_minimize_ms", determinize.elapsed())
        .emit();
  return Out(register_object_body(std::move(nfa), "json_anyof_object_body"));
}

}  // namespace kestrum::json_schema
