// Objects: listed members in order, then the pairs of every other key
// (patternProperties, propertyNames, additionalProperties); property-count
// bounds by counting rules and dependentRequired by presence patterns.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "json_schema_string/key_colon.h"
#include "json_schema/lower_core.h"
#include "json_schema_string/string_pattern.h"
#include "json_schema/object_symbol_paths.h"

namespace kestrum::json_schema {

using namespace lowering;
using grammar::Quantifier;

// The key-colon terminal of keys other than `names`: a quoted key and
// the key separator as one token, so that tokens spanning the closing
// quote and the colon stay inside one terminal; the listed names are
// subtracted exactly (their written forms).
// Listed objects take their additional keys from KeyColons (json_schema_string/key_colon.h), which shares one document-wide exclusion.
std::string LowererCore::other_key_colon_terminal(const std::vector<std::string>& names) {
  std::vector<GE> excluded;
  std::string id;
  for (const std::string& n : names) {
    // Every spelling of the name: a key written with escapes is still
    // that name.
    excluded.push_back(GE::pattern(cat(string_spellings_regex(n), ": ")));
    id += json_string_text(n);
    id.push_back('\0');
  }
  auto it = other_key_terminals_.find(id);
  if (it != other_key_terminals_.end()) return it->second;
  std::string name =
      names.empty() ? std::string("JSON_KEY_COLON") : cat("JSON_OTHER_KEY_COLON_", name_base_ + other_key_terminals_.size());
  other_key_terminals_.emplace(id, name);
  GE key_colon = seq({ref(key_rule()), ref("JSON_KEY_SEPARATOR")});
  add_rule(name, names.empty() ? std::move(key_colon) : GE::exclude(std::move(key_colon), choice(std::move(excluded))),
           true);
  partitions_[name] = "json_other";
  return name;
}

// The key expression of `propertyNames` (a string schema), inside a
// terminal body; none when no key is allowed.
Result<std::optional<GE>> LowererCore::property_name_keys(const Schema& names, const std::string& loc) {
  std::optional<SchemaAssertions> a;
  KESTRUM_TRY(a, branch_assertions(names));
  if (!a) return std::optional<GE>();
  const bool only_strings = !a->object && !a->array && !a->number && !a->not_ &&
                            a->any_of.empty() && a->one_of.empty() && a->all_of.empty();
  if (!only_strings) return schema_import_error(loc, "propertyNames other than string keywords is unsupported");
  SchemaAssertions keys = *a;
  keys.types = std::vector<SchemaType>{SchemaType::String};
  if (a->types) keys.types = intersect_types(*a->types, *keys.types);
  if (keys.types->empty()) return std::optional<GE>();
  Lowered l;
  KESTRUM_TRY(l, lower_assertions(keys, loc));
  if (!l) return std::optional<GE>();
  return std::optional<GE>(std::move(*l));
}

// Whether a property name satisfies `propertyNames` (string keywords,
// as property_name_keys reads them).
Result<bool> LowererCore::name_fits(const Schema& names, const std::string& name, const std::string& loc) {
  std::optional<SchemaAssertions> a;
  KESTRUM_TRY(a, branch_assertions(names));
  if (!a) return false;
  const JsonValue v = JsonValue::string(name);
  if (a->const_value && !same_json_value(*a->const_value, v)) return false;
  if (a->enum_values && std::none_of(a->enum_values->begin(), a->enum_values->end(),
                                     [&](const JsonValue& w) { return same_json_value(v, w); }))
    return false;
  return literal_fits(*a, v, loc);
}

Result<std::optional<LowererCore::ObjectParts>> LowererCore::object_parts(const ObjectSchema& o, const std::string& loc) {
  using Out = std::optional<ObjectParts>;
  const size_t np = o.pattern_properties.size();
  if (np > 3) return schema_import_error(loc, "more than 3 patternProperties are unsupported");
  const std::string any = string_char_regex();
  std::vector<GE> pattern_keys;
  for (const PatternPropertySchema& pp : o.pattern_properties) {
    Result<std::string> body = pattern_body_regex(pp.pattern, any);
    if (!body.ok())
      return schema_import_error(loc, cat("unsupported pattern ", quoted_debug(pp.pattern), ": ",
                                          body.error().message()));
    pattern_keys.push_back(GE::pattern(cat("\"", *body, "\"")));
  }
  const bool names_restricted =
      o.property_names && o.property_names->kind() != Schema::Kind::AcceptAll;
  std::optional<GE> name_keys;
  bool no_key = false;
  if (names_restricted) {
    KESTRUM_TRY(name_keys, property_name_keys(*o.property_names, loc));
    no_key = !name_keys;
  }

  // Explicit names: listed properties in order, then required names,
  // then names the dependencies mention.
  std::vector<std::string> names;
  std::vector<const Schema*> listed;
  auto add_name = [&](const std::string& n, const Schema* s) {
    if (std::find(names.begin(), names.end(), n) != names.end()) return;
    names.push_back(n);
    listed.push_back(s);
  };
  for (const PropertySchema& p : o.properties) add_name(p.name, &p.schema);
  for (const std::string& r : o.required_order) add_name(r, nullptr);
  for (const auto& [k, deps] : o.dependent_required) {
    add_name(k, nullptr);
    for (const std::string& d : deps) add_name(d, nullptr);
  }
  ObjectParts parts;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    Member m{n, std::nullopt, o.required.contains(n)};
    bool fits = !no_key;
    if (fits && names_restricted) {
      KESTRUM_TRY(fits, name_fits(*o.property_names, n, loc));
    }
    if (fits) {
      std::vector<const Schema*> schemas;
      if (listed[i]) schemas.push_back(listed[i]);
      for (const PatternPropertySchema& pp : o.pattern_properties) {
        Result<bool> hit = property_name_matches_pattern(pp.pattern, n, regex_cache_);
        if (!hit.ok()) return framed(hit.error(), loc);
        if (*hit) schemas.push_back(&pp.schema);
      }
      Lowered value;
      if (schemas.empty()) {
        if (o.additional_properties.is_constrained()) {
          KESTRUM_TRY(value, lower(*o.additional_properties.schema));
        } else if (o.additional_properties.is_allowed()) {
          value = ref("json_value");
        }
      } else {
        Schema all = *schemas[0];
        for (size_t k = 1; k < schemas.size(); ++k) all = all_of_schema(all, *schemas[k], loc);
        KESTRUM_TRY(value, lower(all));
      }
      if (value) m.pair = seq({lit(literal_key_colon_text(n)), std::move(*value)});
    }
    if (!m.pair && m.required) return Out();
    parts.members.push_back(std::move(m));
  }
  if (no_key) return Out(std::move(parts));

  // Every other key: one alternative per set of matching patterns, so a
  // key matching several patterns takes all their schemas.
  std::vector<GE> explicit_keys;
  for (const std::string& n : names) explicit_keys.push_back(GE::pattern(string_spellings_regex(n)));
  std::vector<GE> pairs;
  for (uint32_t subset = 0; subset < (1u << np); ++subset) {
    std::vector<GE> others;
    std::vector<Schema> schemas;
    std::optional<GE> key;
    for (size_t i = 0; i < np; ++i) {
      if (subset & (1u << i)) {
        key = key ? GE::intersect(std::move(*key), pattern_keys[i]) : pattern_keys[i];
        schemas.push_back(o.pattern_properties[i].schema);
      } else {
        others.push_back(pattern_keys[i]);
      }
    }
    Lowered value;
    if (schemas.empty()) {
      if (o.additional_properties.is_forbidden()) continue;
      if (o.additional_properties.is_constrained()) {
        KESTRUM_TRY(value, lower(*o.additional_properties.schema));
      } else {
        value = ref("json_value");
      }
    } else {
      Schema all = schemas[0];
      for (size_t i = 1; i < schemas.size(); ++i) all = all_of_schema(all, schemas[i], loc);
      KESTRUM_TRY(value, lower(all));
    }
    if (!value) continue;
    std::string key_terminal;
    if (subset == 0 && !name_keys) {
      std::optional<GE> additional;
      KESTRUM_TRY(additional, additional_key_colon(o, names, loc));
      if (!additional) continue;
      pairs.push_back(seq({std::move(*additional), std::move(*value)}));
      continue;
    } else {
      GE k = ref(key_rule());
      if (name_keys) k = GE::intersect(std::move(k), *name_keys);
      if (key) k = GE::intersect(std::move(k), std::move(*key));
      std::vector<GE> excluded = std::move(others);
      excluded.insert(excluded.end(), explicit_keys.begin(), explicit_keys.end());
      if (!excluded.empty()) k = GE::exclude(std::move(k), choice(std::move(excluded)));
      const std::string key = expr_terminal("JSON_PATTERN_KEY", std::move(k), true);
      key_terminal = expr_terminal("JSON_PATTERN_KEY_COLON", seq({ref(key), ref("JSON_KEY_SEPARATOR")}));
    }
    pairs.push_back(seq({ref(key_terminal), std::move(*value)}));
  }
  if (!pairs.empty()) parts.others = choice(std::move(pairs));
  return Out(std::move(parts));
}

// The presence patterns of the members a dependency mentions: each
// pattern fixes those members present or absent and keeps every
// dependency; none when no pattern does. Without dependencies, one
// pattern that fixes nothing.
Result<std::vector<std::vector<LowererCore::Member>>> LowererCore::dependency_variants(const ObjectSchema& o,
                                                             const std::vector<Member>& members,
                                                             const std::string& loc) {
  auto index = [&](const std::string& n) {
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].name == n) return i;
    return members.size();
  };
  std::vector<size_t> free;  // optional members a dependency mentions
  for (const auto& [k, deps] : o.dependent_required) {
    std::vector<std::string> involved{k};
    involved.insert(involved.end(), deps.begin(), deps.end());
    for (const std::string& n : involved) {
      const size_t i = index(n);
      if (members[i].pair && !members[i].required &&
          std::find(free.begin(), free.end(), i) == free.end())
        free.push_back(i);
    }
  }
  if (free.size() > 12)
    return schema_import_error(loc, "dependentRequired over more than 12 optional properties is unsupported");
  std::vector<std::vector<Member>> out;
  for (uint32_t bits = 0; bits < (1u << free.size()); ++bits) {
    auto present = [&](size_t i) {
      if (!members[i].pair) return false;
      if (members[i].required) return true;
      const auto it = std::find(free.begin(), free.end(), i);
      return it == free.end() ? false : ((bits >> (it - free.begin())) & 1u) != 0;
    };
    bool ok = true;
    for (const auto& [k, deps] : o.dependent_required) {
      if (!present(index(k))) continue;
      for (const std::string& d : deps) ok = ok && present(index(d));
    }
    if (!ok) continue;
    std::vector<Member> v = members;
    for (size_t j = 0; j < free.size(); ++j) {
      if ((bits >> j) & 1u) {
        v[free[j]].required = true;
      } else {
        v[free[j]].pair.reset();
      }
    }
    out.push_back(std::move(v));
    if (out.size() > 64)
      return schema_import_error(loc, "dependentRequired with more than 64 presence patterns is unsupported");
  }
  return out;
}

// "{...}" of members in order and then other pairs, with every count of
// members within [min, max]: a rule per (member index, members so far).
Result<Lowered> LowererCore::counted_object(const std::vector<Member>& members, const std::optional<GE>& others,
                               uint64_t min, std::optional<uint64_t> max, const std::string& loc) {
  std::vector<const Member*> items;
  for (const Member& m : members)
    if (m.pair) items.push_back(&m);
  const size_t n = items.size();
  // Counts past the minimum (and past one member, for the separator)
  // behave alike when there is no maximum; and no more members than
  // there are can come before the other pairs.
  const uint64_t cap = max ? *max : std::max<uint64_t>(min, 1);
  const uint64_t top = std::min<uint64_t>(n, cap);
  counted_rules_ += (n + 1) * (top + 1);
  if ((n + 1) * (top + 1) > 20000 || counted_rules_ > kMaxCountedObjectRules)
    return Error::compilation(cat("resource limit exceeded: ", loc,
                                  ": the property-count bounds need more than ",
                                  (n + 1) * (top + 1) > 20000 ? uint64_t{20000} : kMaxCountedObjectRules,
                                  " rules"));
  const GE sep = ref("JSON_ITEM_SEPARATOR");
  const uint64_t id = counted_objects_++;
  auto clamp = [&](uint64_t c) { return max ? c : std::min(c, cap); };
  // next[c]: the rest from item i + 1 on after c members, as a rule
  // reference, or none when no count in bounds can follow.
  std::vector<std::optional<GE>> next(top + 1), here(top + 1);
  for (uint64_t c = 0; c <= top; ++c) {
    const uint64_t lo = min > c ? min - c : 0;
    const std::optional<uint64_t> hi = max ? std::optional<uint64_t>(*max - c) : std::nullopt;
    std::optional<GE> tail;
    if (!others || hi == uint64_t{0}) {
      if (lo == 0) tail = GE::eps();
    } else if (c > 0) {
      tail = GE::repeat(seq({sep, *others}), Quantifier::range(lo, hi));
    } else {
      GE body = seq({*others, GE::repeat(seq({sep, *others}),
                                         Quantifier::range(lo > 0 ? lo - 1 : 0,
                                                           hi ? std::optional(*hi - 1) : std::nullopt))});
      tail = lo == 0 ? optional(std::move(body)) : std::move(body);
    }
    if (tail) {
      const std::string name = cat("json_object_count_", id, "_", n, "_", c);
      add_rule(name, std::move(*tail), false);
      next[c] = ref(name);
    }
  }
  for (size_t i = n; i-- > 0;) {
    for (uint64_t c = 0; c <= top; ++c) {
      std::vector<GE> alts;
      if ((!max || c < *max) && clamp(c + 1) <= top && next[clamp(c + 1)]) {
        std::vector<GE> s;
        if (c > 0) s.push_back(sep);
        s.push_back(*items[i]->pair);
        s.push_back(*next[clamp(c + 1)]);
        alts.push_back(seq(std::move(s)));
      }
      if (!items[i]->required && next[c]) alts.push_back(*next[c]);
      here[c].reset();
      if (alts.empty()) continue;
      const std::string name = cat("json_object_count_", id, "_", i, "_", c);
      add_rule(name, choice(std::move(alts)), false);
      here[c] = ref(name);
    }
    std::swap(next, here);
  }
  if (!next[0]) return Lowered();
  return Lowered(seq({lit("{"), std::move(*next[0]), lit("}")}));
}

Result<Lowered> LowererCore::lower_object(const std::optional<ObjectSchema>& obj, const std::string& loc) {
  if (!obj) return Lowered(ref("json_object"));
  const ObjectSchema& o = *obj;
  if (o.max_properties && *o.max_properties < o.min_properties) return Lowered();
  std::optional<Lowered> fixed;
  KESTRUM_TRY(fixed, try_lower_fixed_object(o, loc));
  if (fixed) return std::move(*fixed);
  KESTRUM_TRY(fixed, try_lower_pattern_object(o, loc));
  if (fixed) return std::move(*fixed);
  std::optional<ObjectParts> parts;
  KESTRUM_TRY(parts, object_parts(o, loc));
  if (!parts) return Lowered();
  std::vector<std::vector<Member>> variants;
  KESTRUM_TRY(variants, dependency_variants(o, parts->members, loc));
  const bool counted = o.min_properties > 0 || o.max_properties.has_value();
  std::vector<GE> alts;
  for (const std::vector<Member>& members : variants) {
    const bool fixed_members = std::none_of(members.begin(), members.end(),
                                            [](const Member& m) { return m.pair && !m.required; });
    if (counted && !fixed_members) {
      Lowered l;
      KESTRUM_TRY(l, counted_object(members, parts->others, o.min_properties, o.max_properties, loc));
      if (l) alts.push_back(std::move(*l));
      continue;
    }
    std::vector<GE::SeparatedItem> items;
    for (const Member& m : members) {
      if (!m.pair) continue;
      items.push_back({*m.pair, m.required ? std::nullopt : std::optional(Quantifier::optional())});
    }
    const uint64_t f = items.size();
    if (counted) {
      // Every member is present: the other pairs carry the bounds.
      if (o.max_properties && *o.max_properties < f) continue;
      const uint64_t lo = o.min_properties > f ? o.min_properties - f : 0;
      const std::optional<uint64_t> hi =
          o.max_properties ? std::optional<uint64_t>(*o.max_properties - f) : std::nullopt;
      if (!parts->others && lo > 0) continue;
      if (parts->others && hi != uint64_t{0})
        items.push_back({*parts->others, Quantifier::range(lo, hi)});
    } else if (parts->others) {
      items.push_back({*parts->others, Quantifier::zero_or_more()});
    }
    if (items.empty()) {
      alts.push_back(seq({lit("{"), lit("}")}));
      continue;
    }
    GE body = GE::separated_sequence(std::move(items), ref("JSON_ITEM_SEPARATOR"), true);
    alts.push_back(seq({lit("{"), std::move(body), lit("}")}));
  }
  if (alts.empty()) return Lowered();
  return Lowered(choice(std::move(alts)));
}

Result<std::optional<ObjectSchema>> LowererCore::object_with_required_synthetic_properties(const ObjectSchema& o,
                                                                                           const std::string& loc) {
  auto listed = [&](const std::string& n) { return o.find_property(n) != nullptr; };
  if (std::all_of(o.required_order.begin(), o.required_order.end(), listed) &&
      std::all_of(o.required.begin(), o.required.end(), listed))
    return std::optional<ObjectSchema>();
  ObjectSchema copy = o;
  std::set<std::string> names;
  for (const PropertySchema& p : o.properties) names.insert(p.name);
  std::vector<std::string> order = o.required_order;
  for (const std::string& r : o.required)
    if (std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
  for (const std::string& n : order) {
    if (names.contains(n)) continue;
    std::optional<Schema> schema;
    for (const PatternPropertySchema& pp : o.pattern_properties) {
      Result<bool> hit = property_name_matches_pattern(pp.pattern, n, regex_cache_);
      if (!hit.ok()) return framed(hit.error(), loc);
      if (*hit) schema = schema ? all_of_schema(*schema, pp.schema, loc) : pp.schema;
    }
    if (!schema) {
      if (o.additional_properties.is_forbidden()) {
        schema = Schema::reject_all(cat("<required:", n, ":unsatisfiable>"));
      } else if (o.additional_properties.is_constrained()) {
        schema = *o.additional_properties.schema;
      } else {
        schema = Schema::accept_all(cat("<required:", n, ">"));
      }
    }
    copy.properties.push_back(PropertySchema{n, std::move(*schema)});
    names.insert(n);
  }
  return std::optional<ObjectSchema>(std::move(copy));
}

Schema LowererCore::pattern_schema_for_property(const Schema& property, const Schema& pattern) {
  if (property.kind() != Schema::Kind::Assertions || pattern.kind() != Schema::Kind::Assertions) return pattern;
  const SchemaAssertions& p = property.assertions();
  const SchemaAssertions& q = pattern.assertions();
  if (!p.types || p.types->size() != 1) return pattern;
  const SchemaType t = (*p.types)[0];
  if (t != SchemaType::Number && t != SchemaType::Integer) return pattern;
  if (q.types || !q.number || q.const_value || q.enum_values || q.object || q.array || q.string ||
      !q.all_of.empty() || !q.any_of.empty() || !q.one_of.empty())
    return pattern;
  SchemaAssertions typed = q;
  typed.types = std::vector<SchemaType>{t};
  return Schema::assertions(pattern.location(), std::move(typed));
}

Result<std::optional<ObjectItem>> LowererCore::lower_property_item(const PropertySchema& p,
                                                                   const std::vector<PatternPropertySchema>& patterns,
                                                                   bool required, bool in_at_least_one_group,
                                                                   bool in_at_most_one_group, const std::string& loc,
                                                                   std::optional<GE>* string_value) {
  // Every pattern that matches the name applies to the listed property
  // too, in document order.
  std::optional<Schema> merged;
  for (const PatternPropertySchema& pp : patterns) {
    Result<bool> hit = property_name_matches_pattern(pp.pattern, p.name, regex_cache_);
    if (!hit.ok()) return framed(hit.error(), loc);
    if (!*hit) continue;
    const Schema base = merged ? *merged : p.schema;
    merged = all_of_schema(base, pattern_schema_for_property(base, pp.schema), loc);
  }
  std::optional<MemberPairs> member;
  KESTRUM_TRY(member, lower_member_pairs(p.name, merged ? *merged : p.schema, loc, string_value));
  if (!member) return std::optional<ObjectItem>();
  ObjectItem item;
  item.name = p.name;
  item.pair = std::move(member->pair);
  item.separated_pair = std::move(member->separated_pair);
  item.required = required;
  item.in_at_least_one_group = in_at_least_one_group;
  item.in_at_most_one_group = in_at_most_one_group;
  return std::optional<ObjectItem>(std::move(item));
}

Result<std::optional<Lowered>> LowererCore::try_lower_fixed_object(const ObjectSchema& o, const std::string& loc,
                                                                   const std::set<std::string>* at_least_one_group,
                                                                   const std::set<std::string>* at_most_one_group,
                                                                   bool exactly_one) {
  using Out = std::optional<Lowered>;
  if (!config_.fixed_object_automata) return Out();
  // Pattern keys and key schemas other than one pattern take the pattern
  // or the general lowering.
  if (!o.pattern_properties.empty()) return Out();
  std::optional<std::string> names_pattern;
  if (restricts_property_names(o)) {
    KESTRUM_TRY(names_pattern, property_names_pattern(*o.property_names));
    if (!names_pattern) return Out();
  }
  std::optional<ObjectSchema> synthetic;
  KESTRUM_TRY(synthetic, object_with_required_synthetic_properties(o, loc));
  const ObjectSchema& obj = synthetic ? *synthetic : o;
  if (obj.properties.empty()) return Out();
  const uint64_t r = obj.required.size();
  const uint64_t p = obj.properties.size();
  const bool closed = obj.additional_properties.is_forbidden();
  const bool grouped = at_least_one_group || at_most_one_group;
  if (obj.max_properties && (*obj.max_properties < obj.min_properties || *obj.max_properties < r))
    return Out(Lowered());
  // Property-count bounds this form keeps exactly: a maximum equal to the
  // required count (only the required members), one more than it on a
  // closed object (at most one optional member), or one no closed object
  // can exceed; a minimum the required members meet, or one more than
  // them on a closed object (at least one optional member). Other bounds,
  // and any bound beside a presence group, take the counting rules of the
  // general lowering.
  bool only_required = false, at_most_one_optional = false, at_least_one_optional = false;
  if (obj.max_properties) {
    const uint64_t m = *obj.max_properties;
    if (!grouped) {
      only_required = m == r;
      at_most_one_optional = closed && m < p && m == r + 1;
    }
    if (!only_required && !at_most_one_optional && !(closed && m >= p)) return Out();
  }
  if (obj.min_properties > r) {
    at_least_one_optional = !grouped && closed && obj.min_properties == r + 1 && p > r;
    if (!at_least_one_optional) return Out();
  }
  const bool flags = only_required || at_most_one_optional || at_least_one_optional;
  if (names_pattern) {
    std::vector<std::string> listed;
    for (const PropertySchema& prop : obj.properties) listed.push_back(prop.name);
    KESTRUM_TRY(bool inside, names_inside_key_pattern(*names_pattern, listed, loc));
    if (!inside) return Out();
  }
  if (!obj.dependent_required.empty() && (grouped || flags || !closed || p > 12)) return Out();

  std::vector<ObjectItem> items;
  std::vector<std::string> names;
  bool at_least_member = false, at_most_member = false;
  for (const PropertySchema& prop : obj.properties) {
    names.push_back(prop.name);
    const bool required = obj.required.contains(prop.name);
    if (only_required && !required) continue;
    std::optional<ObjectItem> item;
    const bool in_at_least =
        at_least_one_group ? at_least_one_group->contains(prop.name) : !required && at_least_one_optional;
    const bool in_at_most =
        at_most_one_group ? at_most_one_group->contains(prop.name) : !required && at_most_one_optional;
    KESTRUM_TRY(item, lower_property_item(prop, obj.pattern_properties, required, in_at_least, in_at_most, loc));
    if (!item) {
      // A required member that admits no value: no object does.
      if (required) return Out(Lowered());
      continue;
    }
    at_least_member = at_least_member || item->in_at_least_one_group;
    at_most_member = at_most_member || item->in_at_most_one_group;
    items.push_back(std::move(*item));
  }
  // A member of a group must appear, and none can.
  const bool at_least_one = at_least_one_group || at_least_one_optional;
  if ((at_least_one && !at_least_member) || (exactly_one && !at_most_member)) return Out(Lowered());

  if (!obj.dependent_required.empty()) {
    KESTRUM_TRY(GE body, lower_fixed_object_body_exprnfa_with_property_dependencies(items, obj.dependent_required));
    return Out(Lowered(std::move(body)));
  }

  std::optional<GE> additional_pair;
  if (!only_required && !closed) {
    Lowered value = ref("json_value");
    if (obj.additional_properties.is_constrained()) {
      KESTRUM_TRY(value, lower(*obj.additional_properties.schema));
    }
    if (value) {
      std::optional<GE> key;
      if (names_pattern) {
        KESTRUM_TRY(GE k, pattern_key_colon_appearance(*names_pattern, std::set<std::string>(names.begin(), names.end()),
                                                       loc));
        key = std::move(k);
      } else {
        KESTRUM_TRY(key, additional_key_colon(obj, names, loc));
      }
      if (key) additional_pair = seq({std::move(*key), std::move(*value)});
    }
  }
  // Large open objects of optional members with an additional schema:
  // prefix rules instead of one automaton.
  if (!grouped && !flags && obj.required.empty() && obj.additional_properties.is_constrained() && additional_pair &&
      p >= kLargeOpenObjectProperties)
    return Out(Lowered(lower_large_optional_open_object_fused_prefix_chain(items, *additional_pair)));
  // Closed objects with very long strings: prefix rules keep each string
  // out of one large member automaton.
  if (!grouped && closed && !at_least_one_optional && !at_most_one_optional &&
      std::any_of(obj.properties.begin(), obj.properties.end(),
                  [](const PropertySchema& prop) { return schema_has_huge_bounded_string(prop.schema); }))
    return Out(Lowered(lower_large_closed_object_prefix_chain(items)));
  KESTRUM_TRY(GE body, lower_fixed_object_body_exprnfa(items, std::move(additional_pair), at_least_one, exactly_one));
  return Out(Lowered(std::move(body)));
}

}  // namespace kestrum::json_schema
