// Objects whose keys are not all listed: pattern members, keys limited by
// a propertyNames pattern, objects of pair lists only, and the prefix
// chains and key trie of large objects. Each form here keeps the schema's
// language exactly; where it cannot (overlapping patterns, count bounds
// beside listed members, key schemas other than one pattern,
// dependencies) it declines and the general member lowering takes the
// object.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json_schema/lower_core.h"
#include "json_schema/object_symbol_paths.h"
#include "json_schema_string/overlap.h"
#include "json_schema_string/string_pattern.h"

namespace kestrum::json_schema {

using namespace lowering;
using grammar::ExprNfaBuilder;
using grammar::Quantifier;

namespace {

constexpr const char* kSeparator = "JSON_ITEM_SEPARATOR";
// Listed properties from which open objects take the prefix-rule forms,
// and closed pattern objects the key trie.
constexpr uint64_t kLargeOpenObjectProperties = 16;
constexpr uint64_t kLargeClosedPatternObjectProperties = 64;
// A string bound from which a closed object's members take prefix rules
// (each long string kept out of one big member automaton).
constexpr uint64_t kHugeStringMaxLength = 9999;

}  // namespace

Result<std::optional<std::string>> LowererCore::property_names_pattern(const Schema& names) {
  using Out = std::optional<std::string>;
  KESTRUM_TRY(const Schema* s, follow_refs(names));
  if (s->kind() != Schema::Kind::Assertions) return Out();
  const SchemaAssertions& a = s->assertions();
  if (a.const_value || a.enum_values || a.object || a.array || a.number || a.not_ || !a.any_of.empty() ||
      !a.one_of.empty() || !a.all_of.empty())
    return Out();
  if (a.types && (a.types->empty() || std::any_of(a.types->begin(), a.types->end(),
                                                  [](SchemaType t) { return t != SchemaType::String; })))
    return Out();
  if (!a.string || !a.string->pattern || a.string->min_length != 0 || a.string->max_length || a.string->format)
    return Out();
  return Out(*a.string->pattern);
}

Result<bool> LowererCore::pattern_keys_exact(const std::string& pattern, const std::vector<std::string>& names,
                                             const std::string& loc) {
  // A listed name the document scan missed would be lexed by the shared
  // pattern terminal as well.
  for (const std::string& n : names) {
    Result<bool> hit = property_name_matches_pattern(pattern, n, regex_cache_);
    if (!hit.ok()) return framed(hit.error(), loc);
    if (*hit && !is_document_key_name(n)) return false;
  }
  return true;
}

bool LowererCore::patterns_pairwise_disjoint(const ObjectSchema& o) {
  for (size_t i = 0; i < o.pattern_properties.size(); ++i) {
    for (size_t j = i + 1; j < o.pattern_properties.size(); ++j) {
      Result<ParsedPattern> pi = parse_pattern(o.pattern_properties[i].pattern);
      Result<ParsedPattern> pj = parse_pattern(o.pattern_properties[j].pattern);
      if (!pi.ok() || !pj.ok() || pattern_overlap(*pi, *pj) != PatternOverlap::Disjoint) return false;
    }
  }
  return true;
}

Result<bool> LowererCore::names_inside_key_pattern(const std::string& pattern, const std::vector<std::string>& names,
                                                   const std::string& loc) {
  // A listed name outside the key pattern cannot appear at all: the
  // general lowering leaves it out.
  for (const std::string& n : names) {
    Result<bool> hit = property_name_matches_pattern(pattern, n, regex_cache_);
    if (!hit.ok()) return framed(hit.error(), loc);
    if (!*hit) return false;
  }
  return pattern_keys_exact(pattern, names, loc);
}

GE LowererCore::dynamic_pair_list_body(const GE& pair, uint64_t min, std::optional<uint64_t> max) {
  const GE tail = seq({ref(kSeparator), pair});
  GE s;
  if (max) {
    if (*max == 0) return GE::eps();
    s = seq({pair, GE::repeat(tail, Quantifier::range(min > 0 ? min - 1 : 0, *max - 1))});
  } else {
    std::vector<GE> parts{pair};
    for (uint64_t i = 1; i < min; ++i) parts.push_back(tail);
    parts.push_back(GE::repeat(tail, Quantifier::zero_or_more()));
    s = seq(std::move(parts));
  }
  return min >= 1 ? std::move(s) : choice({GE::eps(), std::move(s)});
}

bool LowererCore::schema_has_huge_bounded_string(const Schema& schema) {
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (s->kind() != Schema::Kind::Assertions) continue;
    const SchemaAssertions& a = s->assertions();
    if (a.string && a.string->max_length && *a.string->max_length > kHugeStringMaxLength) return true;
    for (const std::vector<Schema>* list : {&a.all_of, &a.one_of, &a.any_of})
      for (auto it = list->rbegin(); it != list->rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

std::vector<std::string> LowererCore::object_prefix_rules(std::span<const ObjectItem> items,
                                                          const std::string& prefix) {
  const size_t n = items.size();
  std::vector<std::string> rules(n);
  for (size_t k = 0; k < n; ++k) {
    std::vector<GE> alts;
    bool open_run = true;  // items before k all optional: k may come first
    for (size_t i = 0; i < k; ++i) open_run = open_run && !items[i].required;
    if (open_run) alts.push_back(items[k].pair);
    // After member j: every item between j and k optional.
    std::vector<GE> after;
    bool between = true;
    for (size_t j = k; j-- > 0;) {
      if (between) after.push_back(seq({ref(rules[j]), items[k].separated_pair}));
      between = between && !items[j].required;
    }
    alts.insert(alts.end(), std::make_move_iterator(after.rbegin()), std::make_move_iterator(after.rend()));
    rules[k] = fresh_rule_name(prefix);
    add_rule(rules[k], choice(std::move(alts)), false);
  }
  return rules;
}

std::string LowererCore::open_object_free_rule(const GE& additional) {
  std::string free = fresh_rule_name("json_open_object_free_nonempty");
  add_rule(free, seq({additional, GE::repeat(seq({ref(kSeparator), additional}), Quantifier::zero_or_more())}),
           false);
  return free;
}

GE LowererCore::lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items) {
  const std::vector<std::string> prefix = object_prefix_rules(items, "json_closed_object_prefix");
  const size_t n = items.size();
  std::vector<bool> tail_optional(n + 1, true);
  for (size_t k = n; k-- > 0;) tail_optional[k] = tail_optional[k + 1] && !items[k].required;
  std::vector<GE> body;
  if (tail_optional[0]) body.push_back(GE::eps());
  for (size_t k = 0; k < n; ++k)
    if (tail_optional[k + 1]) body.push_back(ref(prefix[k]));
  return seq({lit("{"), choice(std::move(body)), lit("}")});
}

GE LowererCore::lower_required_prefix_large_optional_open_object_fused_prefix_chain(
    const std::vector<ObjectItem>& items, size_t k, const GE& additional) {
  std::vector<GE> req;
  for (size_t i = 0; i < k; ++i) req.push_back(i == 0 ? items[i].pair : items[i].separated_pair);
  const GE required = req.empty() ? GE::eps() : req.size() == 1 ? std::move(req[0]) : seq(std::move(req));
  // The members after the required run, all optional: O_t ends with
  // optional member t.
  const std::vector<std::string> optional_rules =
      object_prefix_rules(std::span<const ObjectItem>(items).subspan(k), "json_open_object_prefix");
  const std::string free = open_object_free_rule(additional);
  std::vector<GE> tail{ref(free)};
  for (const std::string& o : optional_rules) {
    tail.push_back(ref(o));
    tail.push_back(seq({ref(o), ref(kSeparator), ref(free)}));
  }
  GE body = choice({required, seq({required, ref(kSeparator), choice(std::move(tail))})});
  return seq({lit("{"), std::move(body), lit("}")});
}

Result<GE> LowererCore::lower_large_closed_pattern_object_key_trie(const std::vector<ObjectItem>& items,
                                                                   const std::vector<GE>& dynamic_pairs) {
  const size_t n = items.size();
  const bool any_optional = std::any_of(items.begin(), items.end(), [](const ObjectItem& i) { return !i.required; });
  std::vector<SymbolPath> item_paths;
  for (const ObjectItem& it : items) {
    auto [k, v] = split_object_pair_symbols(it.pair);
    item_paths.push_back(object_pair_path_symbols(std::move(k), std::move(v)));
  }
  std::vector<SymbolPath> dynamic_paths;
  for (const GE& d : dynamic_pairs) {
    for (auto& [k, v] : split_object_pair_symbol_paths(d)) {
      SymbolPath p = split_literal_key_symbol(std::move(k));
      p.push_back(std::move(v));
      dynamic_paths.push_back(std::move(p));
    }
  }
  // A(i): no member written; B(i): a member written; C(i): a separator
  // read, a member of position i or later follows.
  ExprNfaBuilder b;
  std::vector<uint32_t> a(n + 1), w(n + 1), c;
  for (size_t i = 0; i <= n; ++i) {
    a[i] = i == 0 ? 0 : b.add_state();
    w[i] = b.add_state();
    if (any_optional) c.push_back(b.add_state());
  }
  const GE sep = ref(kSeparator);
  for (size_t i = 0; i < n; ++i) {
    if (!items[i].required) {
      b.add_epsilon(a[i], a[i + 1]);
      b.add_epsilon(w[i], w[i + 1]);
      if (any_optional) b.add_epsilon(c[i], c[i + 1]);
    }
    add_expr_nfa_symbol_path(b, a[i], item_paths[i], w[i + 1]);
    if (any_optional) {
      b.add_transition(w[i], sep, c[i]);
      add_expr_nfa_symbol_path(b, c[i], item_paths[i], w[i + 1]);
    } else {
      SymbolPath p{sep};
      p.insert(p.end(), item_paths[i].begin(), item_paths[i].end());
      add_expr_nfa_symbol_path(b, w[i], std::move(p), w[i + 1]);
    }
  }
  const uint32_t f = b.add_state();
  b.nfa().states[a[n]].is_accepting = true;
  b.nfa().states[w[n]].is_accepting = true;
  b.nfa().states[f].is_accepting = true;
  std::optional<uint32_t> g;
  for (const SymbolPath& d : dynamic_paths) {
    add_expr_nfa_symbol_path(b, a[n], d, f);
    if (any_optional) {
      if (!g) {
        g = b.add_state();
        b.add_transition(w[n], sep, c[n]);
        b.add_transition(f, sep, *g);
      }
      add_expr_nfa_symbol_path(b, c[n], d, f);
      add_expr_nfa_symbol_path(b, *g, d, f);
    } else {
      SymbolPath p{sep};
      p.insert(p.end(), d.begin(), d.end());
      add_expr_nfa_symbol_path(b, w[n], p, f);
      add_expr_nfa_symbol_path(b, f, std::move(p), f);
    }
  }
  return register_object_body(std::move(b).build().into_determinized_and_minimized(), "json_closed_object_body");
}

Result<std::optional<LowererCore::Lowered>> LowererCore::try_lower_pattern_map_pair_list_object(
    const ObjectSchema& o, const std::string& loc) {
  using Out = std::optional<Lowered>;
  if (!o.required.empty() || !o.properties.empty() || o.pattern_properties.size() != 1 ||
      !o.additional_properties.is_forbidden())
    return Out();
  const PatternPropertySchema& pp = o.pattern_properties[0];
  if (pp.schema.kind() != Schema::Kind::Assertions) return Out();
  const SchemaAssertions& a = pp.schema.assertions();
  if (a.any_of.size() < 2 || a.types || a.const_value || a.enum_values || a.object || a.array || a.string ||
      a.number || !a.one_of.empty() || !a.all_of.empty() || a.not_)
    return Out();
  std::optional<Lowered> value;
  KESTRUM_TRY(value, try_lower_open_object_any_of_variants(a.any_of, false));
  if (!value) return Out();
  KESTRUM_TRY(GE key, pattern_key_colon_appearance(pp.pattern, {}, loc));
  // A pattern value no object meets: only the empty object is left.
  if (!*value) return Out(o.min_properties == 0 ? Lowered(seq({lit("{"), lit("}")})) : Lowered());
  const std::string pair = fresh_rule_name("json_pattern_map_pair");
  add_rule(pair, seq({std::move(key), std::move(**value)}), false);
  const uint64_t min = o.min_properties;
  GE body;
  if (o.max_properties || min > 1) {
    // Counts past one are kept exactly by the bounded repeat.
    body = dynamic_pair_list_body(ref(pair), min, o.max_properties);
  } else {
    const std::string list = fresh_rule_name("json_pattern_map_list");
    add_rule(list, choice({ref(pair), seq({ref(list), ref(kSeparator), ref(pair)})}), false);
    body = min == 0 ? choice({GE::eps(), ref(list)}) : ref(list);
  }
  const std::string name = fresh_rule_name("json_pattern_map_body");
  add_rule(name, std::move(body), false);
  return Out(Lowered(seq({lit("{"), ref(name), lit("}")})));
}

Result<std::optional<LowererCore::Lowered>> LowererCore::try_lower_pattern_object(const ObjectSchema& o,
                                                                                  const std::string& loc) {
  using Out = std::optional<Lowered>;
  if (!config_.fixed_object_automata) return Out();
  const bool has_patterns = !o.pattern_properties.empty();
  // Listed members without patterns are the fixed-object forms' (which
  // declined); dependencies take the presence patterns of the general
  // lowering.
  if ((!has_patterns && !o.properties.empty()) || !o.dependent_required.empty()) return Out();
  const bool names_restricted = restricts_property_names(o);
  // propertyNames beside patterns is the general lowering's.
  if ((has_patterns && names_restricted) || !patterns_pairwise_disjoint(o)) return Out();
  std::optional<std::string> names_pattern;
  if (names_restricted) {
    KESTRUM_TRY(names_pattern, property_names_pattern(*o.property_names));
    if (!names_pattern) return Out();
  }
  const bool closed = o.additional_properties.is_forbidden();
  if (!has_patterns && !names_restricted && o.required.empty() && o.min_properties == 0 && !o.max_properties &&
      o.additional_properties.is_allowed() && !o.additional_properties.is_constrained())
    return Out(Lowered(ref("json_object")));

  std::optional<ObjectSchema> synthetic;
  KESTRUM_TRY(synthetic, object_with_required_synthetic_properties(o, loc));
  const ObjectSchema& obj = synthetic ? *synthetic : o;
  const uint64_t r = obj.required.size();
  if (obj.max_properties && (*obj.max_properties < obj.min_properties || *obj.max_properties < r))
    return Out(Lowered());
  std::vector<std::string> names;
  for (const PropertySchema& p : obj.properties) names.push_back(p.name);
  const std::set<std::string> fixed(names.begin(), names.end());
  if (names_pattern) {
    KESTRUM_TRY(bool inside, names_inside_key_pattern(*names_pattern, names, loc));
    if (!inside) return Out();
  }
  for (const PatternPropertySchema& pp : obj.pattern_properties) {
    KESTRUM_TRY(bool exact, pattern_keys_exact(pp.pattern, names, loc));
    if (!exact) return Out();
  }
  // Count bounds beside listed members take the counting rules.
  if (!obj.properties.empty() && (obj.min_properties > r || obj.max_properties)) return Out();

  {
    std::optional<Lowered> map;
    KESTRUM_TRY(map, try_lower_pattern_map_pair_list_object(obj, loc));
    if (map) return Out(std::move(*map));
  }

  std::vector<ObjectItem> items;
  for (const PropertySchema& prop : obj.properties) {
    const bool required = obj.required.contains(prop.name);
    std::optional<ObjectItem> item;
    KESTRUM_TRY(item, lower_property_item(prop, obj.pattern_properties, required, false, false, loc));
    if (!item) {
      if (required) return Out(Lowered());
      continue;
    }
    items.push_back(std::move(*item));
  }
  std::vector<GE> dynamic;
  for (const PatternPropertySchema& pp : obj.pattern_properties) {
    Lowered value;
    KESTRUM_TRY(value, lower(pp.schema));
    if (!value) continue;  // keys of this pattern cannot appear
    KESTRUM_TRY(GE key, pattern_key_colon_appearance(pp.pattern, fixed, loc));
    dynamic.push_back(seq({std::move(key), std::move(*value)}));
  }
  if (!closed) {
    Lowered value = ref("json_value");
    if (obj.additional_properties.is_constrained()) {
      KESTRUM_TRY(value, lower(*obj.additional_properties.schema));
    }
    if (value) {
      std::optional<GE> key;
      if (names_pattern) {
        KESTRUM_TRY(GE k, pattern_key_colon_appearance(*names_pattern, fixed, loc));
        key = std::move(k);
      } else {
        KESTRUM_TRY(key, additional_key_colon(obj, names, loc));
      }
      if (key) dynamic.push_back(seq({std::move(*key), std::move(*value)}));
    }
  }

  if (items.empty()) {
    if (dynamic.empty()) return Out(obj.min_properties == 0 ? Lowered(seq({lit("{"), lit("}")})) : Lowered());
    return Out(Lowered(seq({lit("{"), dynamic_pair_list_body(choice(std::move(dynamic)), obj.min_properties,
                                                              obj.max_properties),
                            lit("}")})));
  }
  const uint64_t p = obj.properties.size();
  if (!dynamic.empty()) {
    if (obj.required.empty() && !closed && p >= kLargeOpenObjectProperties)
      return Out(Lowered(lower_large_optional_open_object_fused_prefix_chain(items, choice(dynamic))));
    size_t k = 0;
    while (k < items.size() && items[k].required) ++k;
    const bool required_run = std::none_of(items.begin() + k, items.end(), [](const ObjectItem& i) { return i.required; });
    if (k > 0 && required_run && !closed && (items.size() - k) + dynamic.size() >= kLargeOpenObjectProperties)
      return Out(Lowered(lower_required_prefix_large_optional_open_object_fused_prefix_chain(items, k, choice(dynamic))));
    if (obj.required.empty() && closed && p >= kLargeClosedPatternObjectProperties) {
      KESTRUM_TRY(GE trie, lower_large_closed_pattern_object_key_trie(items, dynamic));
      return Out(Lowered(std::move(trie)));
    }
  }
  std::vector<GE::SeparatedItem> seq_items;
  for (const ObjectItem& it : items)
    seq_items.push_back({it.pair, it.required ? std::nullopt : std::optional(Quantifier::optional())});
  if (!dynamic.empty()) seq_items.push_back({choice(std::move(dynamic)), Quantifier::zero_or_more()});
  GE body = GE::separated_sequence(std::move(seq_items), ref(kSeparator), true);
  return Out(Lowered(seq({lit("{"), std::move(body), lit("}")})));
}

}  // namespace kestrum::json_schema
