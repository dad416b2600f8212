// Combinators: allOf merged into one assertion set (objects key by key,
// arrays element by element, patterns and multiples as intersections),
// anyOf as a choice of its branches with the siblings merged in, and the
// forms of `not` that have an exact expression.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/env.h"
#include "json_schema/lower_core.h"

namespace kestrum::json_schema {

using namespace lowering;
using grammar::Quantifier;

namespace {

// Subsumption through nested properties and references stops proving
// past this depth (it answers "not proven").
constexpr uint32_t kMaxSubsumptionDepth = 64;
// Most anyOf branches compared pairwise for pruning.
constexpr size_t kMaxPrunedBranches = 256;

bool object_only_types(const std::optional<std::vector<SchemaType>>& types) {
  return types && !types->empty() &&
         std::all_of(types->begin(), types->end(), [](SchemaType t) { return t == SchemaType::Object; });
}

// An assertion set that only constrains objects: an object group and
// nothing else, a type list absent or naming only object.
bool object_branch_assertions(const SchemaAssertions& a) {
  return a.object && !a.const_value && !a.enum_values && !a.array && !a.string && !a.number && !a.not_ &&
         a.any_of.empty() && a.one_of.empty() && a.all_of.empty() && (!a.types || object_only_types(a.types));
}

bool pure_any_of(const SchemaAssertions& a) {
  return !a.any_of.empty() && !a.types && !a.const_value && !a.enum_values && !a.object && !a.array &&
         !a.string && !a.number && a.one_of.empty() && a.all_of.empty() && !a.not_;
}

// The string group of a set that admits strings only, under string
// keywords only.
const StringSchema* broad_string_assertions(const SchemaAssertions& a) {
  if (a.const_value || a.enum_values || a.object || a.array || a.number || a.not_ || !a.any_of.empty() ||
      !a.one_of.empty() || !a.all_of.empty() || !a.types || !a.string)
    return nullptr;
  for (SchemaType t : *a.types)
    if (t != SchemaType::String) return nullptr;
  return a.types->empty() ? nullptr : &*a.string;
}

// Every string value a set admits, when it lists them all.
std::optional<std::vector<JsonValue>> string_literal_values(const SchemaAssertions& a) {
  if (a.object || a.array || a.number || a.not_ || !a.any_of.empty() || !a.one_of.empty() || !a.all_of.empty())
    return std::nullopt;
  if (a.types && std::any_of(a.types->begin(), a.types->end(), [](SchemaType t) { return t != SchemaType::String; }))
    return std::nullopt;
  if (a.const_value) {
    if (!a.const_value->is_string()) return std::nullopt;
    return std::vector<JsonValue>{*a.const_value};
  }
  if (!a.enum_values) return std::nullopt;
  for (const JsonValue& v : *a.enum_values)
    if (!v.is_string()) return std::nullopt;
  return *a.enum_values;
}

// A plain open object: no required names, bounds, dependencies, patterns
// or key schema, additional properties allowed.
bool plain_open_object(const ObjectSchema& o) {
  return o.required.empty() && o.required_order.empty() && o.dependent_required.empty() && o.min_properties == 0 &&
         !o.max_properties && o.pattern_properties.empty() &&
         (!o.property_names || o.property_names->kind() == Schema::Kind::AcceptAll) &&
         o.additional_properties.is_allowed();
}

// No keyword beside the listed ones narrows the object (no key schema,
// count bounds or dependencies).
bool no_count_or_key_keywords(const ObjectSchema& o) {
  return o.dependent_required.empty() && o.min_properties == 0 && !o.max_properties &&
         (!o.property_names || o.property_names->kind() == Schema::Kind::AcceptAll);
}

bool accepts_any_value(const Schema& s) {
  return s.kind() == Schema::Kind::AcceptAll ||
         (s.kind() == Schema::Kind::Assertions && s.assertions().is_empty());
}

// A branch that accepts every JSON object: an open object whose listed
// properties take any value. (Branches that each leave some name
// unlisted do not cover the objects: {"a": 1, "b": 1} fails both
// {properties a: string} and {properties b: string}.)
bool accepts_every_object(const Schema& s) {
  if (s.kind() != Schema::Kind::Assertions) return s.kind() == Schema::Kind::AcceptAll;
  const SchemaAssertions& a = s.assertions();
  if (!object_branch_assertions(a) || !plain_open_object(*a.object)) return false;
  return std::all_of(a.object->properties.begin(), a.object->properties.end(),
                     [](const PropertySchema& p) { return accepts_any_value(p.schema); });
}

std::string subsumption_key(const Schema& s) {
  if (s.is_ref()) return cat("ref:", s.ref_text());
  return cat("node:", absl::StrFormat("%p", static_cast<const void*>(&s)));
}

}  // namespace

// The assertions of a branch with its own allOf merged in; none when it
// admits no value. References are inlined (a cycle of inlining is
// refused).
Result<std::optional<SchemaAssertions>> LowererCore::branch_assertions(const Schema& s) {
  switch (s.kind()) {
    case Schema::Kind::AcceptAll:
      return std::optional<SchemaAssertions>(SchemaAssertions{});
    case Schema::Kind::RejectAll:
      return std::optional<SchemaAssertions>();
    case Schema::Kind::Ref: {
      KESTRUM_TRY(const Schema* target, follow_refs(s));
      if (!inlining_.insert(target).second)
        return schema_import_error(s.location(),
                                   "a recursive $ref inside allOf or anyOf beside other "
                                   "keywords is unsupported");
      Result<std::optional<SchemaAssertions>> r = branch_assertions(*target);
      inlining_.erase(target);
      return r;
    }
    case Schema::Kind::Assertions:
      break;
  }
  return flatten(s.assertions(), s.location());
}

Result<std::optional<SchemaAssertions>> LowererCore::flatten(const SchemaAssertions& a,
                                                const std::string& loc) {
  if (a.all_of.empty()) return std::optional<SchemaAssertions>(a);
  SchemaAssertions acc = a;
  acc.all_of.clear();
  for (const Schema& b : a.all_of) {
    std::optional<SchemaAssertions> ba;
    KESTRUM_TRY(ba, branch_assertions(b));
    if (!ba) return std::optional<SchemaAssertions>();
    std::optional<SchemaAssertions> merged;
    KESTRUM_TRY(merged, merge(acc, *ba, loc));
    if (!merged) return std::optional<SchemaAssertions>();
    acc = std::move(*merged);
  }
  return std::optional<SchemaAssertions>(std::move(acc));
}

Result<const SchemaAssertions*> LowererCore::flattened(const SchemaAssertions& a, const std::string& loc,
                                                       std::optional<SchemaAssertions>& merged) {
  if (a.all_of.empty()) return &a;
  KESTRUM_TRY(merged, flatten(a, loc));
  return merged ? &*merged : nullptr;
}

Schema LowererCore::all_of_schema(const Schema& a, const Schema& b, const std::string& loc) {
  SchemaAssertions w;
  w.all_of.push_back(a);
  w.all_of.push_back(b);
  return Schema::assertions(loc, std::move(w));
}

// The conjunction of two assertion sets as one set; none when they
// contradict; an import error where the conjunction has no exact form
// here.
Result<std::optional<SchemaAssertions>> LowererCore::merge(const SchemaAssertions& a,
                                              const SchemaAssertions& b,
                                              const std::string& loc) {
  using Out = std::optional<SchemaAssertions>;
  SchemaAssertions m = a;
  if (b.types) m.types = m.types ? intersect_types(*m.types, *b.types) : *b.types;
  if (m.types && m.types->empty()) return Out();
  if (b.const_value) {
    if (m.const_value && !same_json_value(*m.const_value, *b.const_value)) return Out();
    m.const_value = b.const_value;
  }
  if (b.enum_values) {
    if (m.enum_values) {
      std::vector<JsonValue> both;
      for (const JsonValue& v : *m.enum_values)
        if (std::any_of(b.enum_values->begin(), b.enum_values->end(),
                        [&](const JsonValue& w) { return same_json_value(v, w); }))
          both.push_back(v);
      m.enum_values = std::move(both);
    } else {
      m.enum_values = b.enum_values;
    }
  }
  if (b.string) {
    if (!m.string) {
      m.string = b.string;
    } else {
      StringSchema& s = *m.string;
      s.min_length = std::max(s.min_length, b.string->min_length);
      if (b.string->max_length)
        s.max_length = s.max_length ? std::min(*s.max_length, *b.string->max_length)
                                    : *b.string->max_length;
      // Every pattern holds: the lowering intersects them.
      std::vector<std::string> extra;
      if (b.string->pattern) extra.push_back(*b.string->pattern);
      extra.insert(extra.end(), b.string->more_patterns.begin(), b.string->more_patterns.end());
      for (std::string& p : extra) {
        if (!s.pattern) {
          s.pattern = std::move(p);
        } else if (p != *s.pattern &&
                   std::find(s.more_patterns.begin(), s.more_patterns.end(), p) == s.more_patterns.end()) {
          s.more_patterns.push_back(std::move(p));
        }
      }
      if (!s.format) s.format = b.string->format;
    }
  }
  if (b.number) {
    if (!m.number) {
      m.number = b.number;
    } else {
      NumberSchema& n = *m.number;
      const NumberSchema& o = *b.number;
      if (o.minimum && (!n.minimum || *o.minimum > *n.minimum ||
                        (*o.minimum == *n.minimum && o.exclusive_minimum))) {
        n.minimum = o.minimum;
        n.exclusive_minimum = o.exclusive_minimum;
      }
      if (o.maximum && (!n.maximum || *o.maximum < *n.maximum ||
                        (*o.maximum == *n.maximum && o.exclusive_maximum))) {
        n.maximum = o.maximum;
        n.exclusive_maximum = o.exclusive_maximum;
      }
      // Every multiple holds: the lowering intersects them.
      std::vector<double> extra;
      if (o.multiple_of) extra.push_back(*o.multiple_of);
      extra.insert(extra.end(), o.more_multiples.begin(), o.more_multiples.end());
      for (double d : extra) {
        if (!n.multiple_of) {
          n.multiple_of = d;
        } else if (d != *n.multiple_of &&
                   std::find(n.more_multiples.begin(), n.more_multiples.end(), d) == n.more_multiples.end()) {
          n.more_multiples.push_back(d);
        }
      }
    }
  }
  if (b.object) {
    if (!m.object) {
      m.object = b.object;
    } else {
      ObjectSchema& x = *m.object;
      const ObjectSchema& y = *b.object;
      KESTRUM_TRY_VOID(merge_object_keys(x, y, loc));
      for (const std::string& r : y.required_order)
        if (x.required.insert(r).second) x.required_order.push_back(r);
      for (const auto& [k, v] : y.dependent_required) x.dependent_required[k].insert(v.begin(), v.end());
      x.min_properties = std::max(x.min_properties, y.min_properties);
      if (y.max_properties)
        x.max_properties = x.max_properties ? std::min(*x.max_properties, *y.max_properties)
                                            : *y.max_properties;
      if (y.property_names) {
        if (x.property_names)
          x.property_names = all_of_schema(*x.property_names, *y.property_names, loc);
        else
          x.property_names = y.property_names;
      }
    }
  }
  if (b.array) {
    if (!m.array) {
      m.array = b.array;
    } else {
      ArraySchema& x = *m.array;
      const ArraySchema& y = *b.array;
      // Element by element: a position past one side's prefix takes
      // that side's items schema.
      auto both = [&](const Schema& p, const Schema& q) {
        if (is_generic_items(p)) return q;
        if (is_generic_items(q)) return p;
        return all_of_schema(p, q, p.location());
      };
      const size_t n = std::max(x.prefix_items.size(), y.prefix_items.size());
      std::vector<Schema> prefix;
      for (size_t i = 0; i < n; ++i)
        prefix.push_back(both(i < x.prefix_items.size() ? x.prefix_items[i] : x.items,
                              i < y.prefix_items.size() ? y.prefix_items[i] : y.items));
      x.prefix_items = std::move(prefix);
      x.items = both(x.items, y.items);
      x.min_items = std::max(x.min_items, y.min_items);
      if (y.max_items)
        x.max_items = x.max_items ? std::min(*x.max_items, *y.max_items) : *y.max_items;
    }
  }
  if (b.not_) {
    if (m.not_) {
      // not A and not B: not (A or B).
      SchemaAssertions either;
      either.any_of = {*m.not_, *b.not_};
      m.not_ = Schema::assertions(loc, std::move(either));
    } else {
      m.not_ = b.not_;
    }
  }
  m.one_of.insert(m.one_of.end(), b.one_of.begin(), b.one_of.end());
  if (!b.any_of.empty()) {
    if (m.any_of.empty()) {
      m.any_of = b.any_of;
    } else {
      // (A1 | A2) & (B1 | B2) distributed, within a bound.
      if (m.any_of.size() * b.any_of.size() > 64)
        return schema_import_error(loc, "allOf of large anyOf lists is unsupported");
      std::vector<Schema> product;
      for (const Schema& x : m.any_of)
        for (const Schema& y : b.any_of) product.push_back(all_of_schema(x, y, loc));
      m.any_of = std::move(product);
    }
  }
  return Out(std::move(m));
}

// The schema `additionalProperties` gives a key: none when any value is
// allowed.
std::optional<Schema> LowererCore::additional_schema(const AdditionalProperties& ap, const std::string& loc) {
  if (ap.is_forbidden()) return Schema::reject_all(loc);
  if (ap.is_constrained()) return *ap.schema;
  return std::nullopt;
}

// Whether one of the object's patternProperties matches a name.
Result<bool> LowererCore::pattern_matches(const ObjectSchema& o, const std::string& name, const std::string& loc) {
  for (const PatternPropertySchema& pp : o.pattern_properties) {
    Result<bool> hit = property_name_matches_pattern(pp.pattern, name, regex_cache_);
    if (!hit.ok()) return framed(hit.error(), loc);
    if (*hit) return true;
  }
  return false;
}

// Merges the keys of `y` into `x` for a conjunction: every key gets the
// schemas both sides give it. A side gives a key its listed schema, else
// the schemas of its matching patterns, else its additionalProperties;
// the merged object keeps that exactly while at most one side has
// patterns (or neither side restricts additional keys).
Result<void> LowererCore::merge_object_keys(ObjectSchema& x, const ObjectSchema& y, const std::string& loc) {
  const bool restricted = !x.additional_properties.is_allowed() || !y.additional_properties.is_allowed();
  if (restricted && !x.pattern_properties.empty() && !y.pattern_properties.empty())
    return schema_import_error(loc,
                               "allOf of object schemas that both have patternProperties and restrict "
                               "additional properties is unsupported");
  const std::optional<Schema> x_add = additional_schema(x.additional_properties, loc);
  const std::optional<Schema> y_add = additional_schema(y.additional_properties, loc);
  // A listed name takes the merged patterns that match it, and those
  // carry the other side's additional schema: exact only while that
  // side's patterns match none of this side's listed names.
  auto refuse_listed_match = [&]() -> Result<void> {
    return schema_import_error(loc,
                               "allOf where one object lists a name the other's patternProperties "
                               "match, beside restricted additional properties, is unsupported");
  };
  if (x_add && !y.pattern_properties.empty())
    for (const PropertySchema& p : x.properties) {
      KESTRUM_TRY(bool hit, pattern_matches(y, p.name, loc));
      if (hit) return refuse_listed_match();
    }
  if (y_add && !x.pattern_properties.empty())
    for (const PropertySchema& p : y.properties) {
      KESTRUM_TRY(bool hit, pattern_matches(x, p.name, loc));
      if (hit) return refuse_listed_match();
    }
  // Names only x lists meet y's additional schema unless y's patterns
  // take them.
  for (PropertySchema& p : x.properties) {
    if (y.find_property(p.name) || !y_add) continue;
    KESTRUM_TRY(bool taken, pattern_matches(y, p.name, loc));
    if (!taken) p.schema = all_of_schema(p.schema, *y_add, p.schema.location());
  }
  const size_t x_listed = x.properties.size();
  for (const PropertySchema& p : y.properties) {
    auto it = std::find_if(x.properties.begin(), x.properties.begin() + ptrdiff_t(x_listed),
                           [&](const PropertySchema& q) { return q.name == p.name; });
    if (it != x.properties.begin() + ptrdiff_t(x_listed)) {
      it->schema = all_of_schema(it->schema, p.schema, it->schema.location());
      continue;
    }
    PropertySchema added = p;
    if (x_add) {
      KESTRUM_TRY(bool taken, pattern_matches(x, p.name, loc));
      if (!taken) added.schema = all_of_schema(added.schema, *x_add, added.schema.location());
    }
    x.properties.push_back(std::move(added));
  }
  // Pattern keys of one side meet the other side's additional schema.
  if (y_add)
    for (PatternPropertySchema& pp : x.pattern_properties)
      pp.schema = all_of_schema(pp.schema, *y_add, pp.schema.location());
  for (const PatternPropertySchema& pp : y.pattern_properties) {
    PatternPropertySchema added = pp;
    if (x_add) added.schema = all_of_schema(added.schema, *x_add, added.schema.location());
    x.pattern_properties.push_back(std::move(added));
  }
  // Keys no pattern takes meet both additional schemas.
  if (x_add && y_add) {
    if (x.additional_properties.is_constrained() && y.additional_properties.is_constrained())
      x.additional_properties = AdditionalProperties::constrained(all_of_schema(*x_add, *y_add, loc));
    else
      x.additional_properties = AdditionalProperties::forbidden();
  } else if (y_add) {
    x.additional_properties = y.additional_properties;
  }
  return {};
}


// `not` of a schema that only lists types: the other types. Every other
// `not` is refused.
Result<std::optional<SchemaAssertions>> LowererCore::without_not(const SchemaAssertions& a,
                                                    const std::string& loc) {
  using Out = std::optional<SchemaAssertions>;
  auto refuse = [&]() -> Result<Out> {
    return schema_import_error(
        loc, "not is only supported for mutually exclusive object-property anyOf branches");
  };
  if (a.not_->kind() == Schema::Kind::RejectAll) {
    SchemaAssertions out = a;
    out.not_.reset();
    return Out(std::move(out));
  }
  if (a.not_->kind() == Schema::Kind::AcceptAll) return Out();
  std::optional<SchemaAssertions> n;
  KESTRUM_TRY(n, branch_assertions(*a.not_));
  if (!n) {
    SchemaAssertions out = a;
    out.not_.reset();
    return Out(std::move(out));
  }
  // The loader gives a listed type its (empty) keyword group.
  const bool only_types =
      n->types && !n->const_value && !n->enum_values && !n->has_combinators() &&
      (!n->object || *n->object == ObjectSchema{}) &&
      (!n->array || (n->array->prefix_items.empty() && n->array->min_items == 0 &&
                     !n->array->max_items && is_generic_items(n->array->items))) &&
      (!n->string || *n->string == StringSchema{}) && (!n->number || *n->number == NumberSchema{});
  if (!only_types) return refuse();
  auto has = [&](SchemaType t) {
    return std::find(n->types->begin(), n->types->end(), t) != n->types->end();
  };
  // "not integer" leaves the fractional numbers, which have no form here.
  if (has(SchemaType::Integer) && !has(SchemaType::Number)) return refuse();
  std::vector<SchemaType> rest;
  for (SchemaType t : {SchemaType::Null, SchemaType::Boolean, SchemaType::Object,
                       SchemaType::Array, SchemaType::String, SchemaType::Number})
    if (!has(t)) rest.push_back(t);
  SchemaAssertions out = a;
  out.not_.reset();
  out.types = out.types ? intersect_types(*out.types, rest) : rest;
  if (out.types->empty()) return Out();
  return Out(std::move(out));
}

// `not` of a `not` (the inner schema again), and `not` of const/enum
// values (those values taken out of what the siblings allow); none when
// the `not` has neither form.
Result<std::optional<Lowered>> LowererCore::lower_other_not(const SchemaAssertions& a, const std::string& loc) {
  using Out = std::optional<Lowered>;
  std::optional<SchemaAssertions> n;
  KESTRUM_TRY(n, branch_assertions(*a.not_));
  if (!n) return Out();
  SchemaAssertions rest = a;
  rest.not_.reset();
  SchemaAssertions inner_only = *n;
  inner_only.not_.reset();
  if (n->not_ && inner_only.is_empty()) {
    std::optional<SchemaAssertions> y;
    KESTRUM_TRY(y, branch_assertions(*n->not_));
    if (!y) return Out(Lowered());
    std::optional<SchemaAssertions> merged;
    KESTRUM_TRY(merged, merge(rest, *y, loc));
    if (!merged) return Out(Lowered());
    Lowered l;
    KESTRUM_TRY(l, lower_assertions(*merged, loc));
    return Out(std::move(l));
  }
  SchemaAssertions choices_only = *n;
  choices_only.any_of.clear();
  if (!n->any_of.empty() && choices_only.is_empty()) {
    // not (A or B or ...): each branch a type list (taken out of the
    // siblings' types) or literal values (taken out of their values).
    std::vector<JsonValue> excluded;
    std::vector<Schema> work(n->any_of.rbegin(), n->any_of.rend());
    while (!work.empty()) {
      const Schema branch = std::move(work.back());
      work.pop_back();
      std::optional<SchemaAssertions> b;
      KESTRUM_TRY(b, branch_assertions(branch));
      if (!b) continue;
      SchemaAssertions nested = *b;
      nested.any_of.clear();
      if (!b->any_of.empty() && nested.is_empty()) {
        // A choice inside the choice (allOf of several nots).
        work.insert(work.end(), b->any_of.rbegin(), b->any_of.rend());
        continue;
      }
      if (b->const_value || b->enum_values) {
        if (b->has_combinators()) return Out();
        std::vector<JsonValue> more;
        KESTRUM_TRY(more, admitted_literals(*b, loc));
        excluded.insert(excluded.end(), more.begin(), more.end());
        continue;
      }
      SchemaAssertions one = rest;
      one.not_ = branch;
      Result<std::optional<SchemaAssertions>> reduced = without_not(one, loc);
      if (!reduced.ok()) return Out();
      if (!*reduced) return Out(Lowered());
      rest = std::move(**reduced);
    }
    Lowered l;
    KESTRUM_TRY(l, lower_excluding(std::move(rest), excluded, loc));
    return Out(std::move(l));
  }
  if ((!n->const_value && !n->enum_values) || n->has_combinators()) return Out();
  std::vector<JsonValue> excluded;
  KESTRUM_TRY(excluded, admitted_literals(*n, loc));
  Lowered l;
  KESTRUM_TRY(l, lower_excluding(std::move(rest), excluded, loc));
  return Out(std::move(l));
}

// The const/enum values an assertion set admits.
Result<std::vector<JsonValue>> LowererCore::admitted_literals(const SchemaAssertions& n, const std::string& loc) {
  std::vector<JsonValue> excluded;
  std::vector<JsonValue> candidates;
  if (n.const_value) {
    candidates.push_back(*n.const_value);
    if (n.enum_values && std::none_of(n.enum_values->begin(), n.enum_values->end(), [&](const JsonValue& w) {
          return same_json_value(*n.const_value, w);
        }))
      candidates.clear();
  } else {
    candidates = *n.enum_values;
  }
  for (const JsonValue& v : candidates) {
    KESTRUM_TRY(bool fits, literal_fits(n, v, loc));
    if (fits) excluded.push_back(v);
  }
  return excluded;
}

bool LowererCore::is_excluded(const std::vector<JsonValue>& excluded, const JsonValue& v) {
  return std::any_of(excluded.begin(), excluded.end(), [&](const JsonValue& w) { return same_json_value(v, w); });
}

// The siblings' language without the excluded values.
Result<Lowered> LowererCore::lower_excluding(SchemaAssertions rest, const std::vector<JsonValue>& excluded,
                                const std::string& loc) {
  if (excluded.empty()) return lower_assertions(rest, loc);
  if (rest.const_value || rest.enum_values) {
    if (rest.const_value && is_excluded(excluded, *rest.const_value)) return Lowered();
    if (rest.enum_values) std::erase_if(*rest.enum_values, [&](const JsonValue& v) { return is_excluded(excluded, v); });
    return lower_assertions(rest, loc);
  }
  if (rest.has_combinators())
    return schema_import_error(loc, "not of const or enum values beside anyOf or oneOf is unsupported");
  if (!rest.types)
    rest.types = std::vector<SchemaType>{SchemaType::Null,  SchemaType::Boolean, SchemaType::Object,
                                         SchemaType::Array, SchemaType::String,  SchemaType::Number};
  const std::vector<SchemaType>& types = *rest.types;
  const bool has_number = std::find(types.begin(), types.end(), SchemaType::Number) != types.end();
  std::vector<GE> alts;
  for (SchemaType t : types) {
    if (t == SchemaType::Integer && has_number) continue;
    std::vector<const JsonValue*> mine;
    for (const JsonValue& v : excluded) {
      const bool of_type = (t == SchemaType::Null && v.is_null()) || (t == SchemaType::Boolean && v.is_bool()) ||
                           (t == SchemaType::Object && v.is_object()) || (t == SchemaType::Array && v.is_array()) ||
                           (t == SchemaType::String && v.is_string()) ||
                           ((t == SchemaType::Number || t == SchemaType::Integer) && v.is_number());
      if (of_type) mine.push_back(&v);
    }
    if (t == SchemaType::Boolean && !mine.empty()) {
      // Booleans are exact literals.
      for (bool b : {true, false})
        if (!is_excluded(excluded, JsonValue::boolean(b))) alts.push_back(lit(b ? "true" : "false"));
      continue;
    }
    if (t == SchemaType::Null && !mine.empty()) continue;
    if ((t == SchemaType::Object || t == SchemaType::Array) && !mine.empty())
      return schema_import_error(loc, "not of object or array values is unsupported");
    Lowered l;
    KESTRUM_TRY(l, lower_for_type(t, rest, loc));
    if (!l) continue;
    if (mine.empty()) {
      alts.push_back(std::move(*l));
      continue;
    }
    // The terminal of the type's strings or integers minus the excluded
    // values' spellings.
    const auto* r = std::get_if<GE::Ref>(&l->variant());
    if (!r) return schema_import_error(loc, "not of const or enum values is unsupported here");
    std::vector<GE> spellings;
    bool integer_texts = t == SchemaType::Integer ||
                         (rest.number && rest.number->multiple_of && *rest.number->multiple_of == 1);
    for (const JsonValue* v : mine) {
      if (t == SchemaType::String) {
        spellings.push_back(GE::pattern(string_spellings_regex(v->as_string())));
        continue;
      }
      // Numbers have unboundedly many spellings with exponents; the
      // integer texts have one (and "-0" beside "0").
      if (!integer_texts) return schema_import_error(loc, "not of number values beside non-integer numbers is unsupported");
      if (!json_number_is_integral(*v)) continue;
      std::string digits;
      if (v->kind() == JsonValue::Kind::Unsigned) {
        digits = std::to_string(v->as_unsigned());
      } else if (std::optional<int64_t> i = json_integer_value(*v)) {
        digits = std::to_string(*i);
      } else {
        return schema_import_error(loc, "not of a number this large is unsupported");
      }
      spellings.push_back(lit(digits));
      if (digits == "0") spellings.push_back(lit("-0"));
    }
    if (spellings.empty()) {
      alts.push_back(std::move(*l));
      continue;
    }
    alts.push_back(ref(expr_terminal(t == SchemaType::String ? "JSON_STRING_EXCEPT" : "JSON_INTEGER_EXCEPT",
                                     GE::exclude(ref(r->name), choice(std::move(spellings))))));
  }
  if (alts.empty()) return Lowered();
  return Lowered(choice(std::move(alts)));
}

Result<std::optional<SchemaAssertions>> LowererCore::distribute_object_siblings(const SchemaAssertions& a,
                                                                                const std::string& loc) {
  using Out = std::optional<SchemaAssertions>;
  // Siblings that only constrain objects, and object branches only.
  auto object_like = [](const SchemaAssertions& x) {
    return !x.const_value && !x.enum_values && !x.array && !x.string && !x.number && !x.not_ && x.one_of.empty() &&
           x.all_of.empty() && (!x.types || object_only_types(x.types));
  };
  SchemaAssertions siblings = a.clone_without_combinators();
  if (!object_like(siblings) || !a.one_of.empty() || !a.all_of.empty()) return Out();
  SchemaAssertions out;
  for (const Schema& b : a.any_of) {
    std::optional<SchemaAssertions> ba;
    KESTRUM_TRY(ba, branch_assertions(b));
    if (!ba) continue;
    if (!object_like(*ba)) return Out();
    std::optional<SchemaAssertions> merged;
    KESTRUM_TRY(merged, merge(siblings, *ba, loc));
    if (!merged) continue;
    out.any_of.push_back(Schema::assertions(cat(loc, "/<distributed-allOf-anyOf>"), std::move(*merged)));
  }
  // No branch left: the general lowering says there is no value.
  if (out.any_of.empty()) return Out();
  return Out(std::move(out));
}

Result<Lowered> LowererCore::lower_any_of(const SchemaAssertions& a, const std::string& loc) {
  std::optional<Lowered> factored;
  KESTRUM_TRY(factored, try_factor_object_any_of(a, loc));
  if (factored) return std::move(*factored);
  if (config_.fixed_object_automata && !config_.compat() && object_only_types(a.types) && !a.const_value &&
      !a.enum_values && !a.array && !a.string && !a.number && (!a.object || *a.object == ObjectSchema{}) &&
      a.one_of.empty() && a.all_of.empty() && !a.not_ &&
      std::any_of(a.any_of.begin(), a.any_of.end(), accepts_every_object))
    return Lowered(ref("json_object"));
  // Branches told apart by a discriminator value: one automaton, when the
  // siblings say nothing the branches do not.
  const bool vacuous_siblings = !a.const_value && !a.enum_values && !a.array && !a.string && !a.number &&
                                (!a.object || *a.object == ObjectSchema{}) && a.one_of.empty() &&
                                a.all_of.empty() && !a.not_ && (!a.types || object_only_types(a.types));
  if (config_.fixed_object_automata && !vacuous_siblings) {
    // Object siblings distributed over object branches: each branch with
    // the siblings merged in, then the object forms below read them.
    std::optional<SchemaAssertions> distributed;
    KESTRUM_TRY(distributed, distribute_object_siblings(a, loc));
    if (distributed) return lower_any_of(*distributed, loc);
  }
  if (config_.fixed_object_automata && vacuous_siblings) {
    std::optional<Schema> merged = try_merge_singleton_string_discriminator_objects(a.any_of);
    if (!merged) {
      KESTRUM_TRY(merged, try_merge_nested_singleton_string_discriminator_objects(a.any_of, loc));
    }
    if (merged) {
      if (!a.types) return lower(*merged);
      std::optional<SchemaAssertions> typed;
      KESTRUM_TRY(typed, merge(a.clone_without_combinators(), merged->assertions(), loc));
      if (!typed) return Lowered();
      return lower_assertions(*typed, loc);
    }
  }
  if (config_.fixed_object_automata && vacuous_siblings &&
      !env_present("KESTRUM_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH")) {
    std::optional<Lowered> discriminated;
    KESTRUM_TRY(discriminated, try_lower_ordered_string_discriminator_any_of(a.any_of));
    if (discriminated) return std::move(*discriminated);
  }
  std::vector<Schema> branches = a.any_of;
  if (config_.fixed_object_automata) {
    KESTRUM_TRY(branches, drop_subsumed_object_branches(std::move(branches)));
  }
  if (config_.fixed_object_automata && vacuous_siblings) {
    std::optional<Lowered> variants;
    KESTRUM_TRY(variants, try_lower_closed_object_any_of_variants(branches, object_only_types(a.types)));
    if (variants) return std::move(*variants);
    KESTRUM_TRY(variants, try_lower_open_object_any_of_variants(branches, object_only_types(a.types)));
    if (variants) return std::move(*variants);
    // Closed object variants beside branches of other types only: the
    // objects as one automaton, the others each on their own.
    if (!a.types) {
      std::vector<Schema> objects, others;
      for (const Schema& b : branches) {
        const bool other = b.kind() == Schema::Kind::Assertions && b.assertions().types &&
                           !b.assertions().types->empty() &&
                           std::none_of(b.assertions().types->begin(), b.assertions().types->end(),
                                        [](SchemaType t) { return t == SchemaType::Object; });
        if (other) {
          others.push_back(b);
          continue;
        }
        objects.push_back(b);
      }
      // Untyped object branches admit the other types too: the general
      // lowering keeps them.
      const bool all_typed = std::all_of(objects.begin(), objects.end(), [](const Schema& b) {
        return b.kind() == Schema::Kind::Assertions && object_only_types(b.assertions().types);
      });
      if (!others.empty() && objects.size() >= 2 && all_typed) {
        KESTRUM_TRY(variants, try_lower_closed_object_any_of_variants(objects, true));
        if (variants) {
          std::vector<GE> alts;
          if (*variants) alts.push_back(std::move(**variants));
          for (const Schema& b : others) {
            Lowered l;
            KESTRUM_TRY(l, lower(b));
            if (l) alts.push_back(std::move(*l));
          }
          if (alts.empty()) return Lowered();
          return Lowered(choice(std::move(alts)));
        }
      }
    }
  }
  SchemaAssertions siblings = a.clone_without_combinators();
  std::vector<GE> alts;
  for (const Schema& b : branches) {
    Lowered l;
    if (siblings.is_empty()) {
      KESTRUM_TRY(l, lower(b));
    } else {
      std::optional<SchemaAssertions> ba;
      KESTRUM_TRY(ba, branch_assertions(b));
      if (!ba) continue;
      std::optional<SchemaAssertions> merged;
      KESTRUM_TRY(merged, merge(siblings, *ba, loc));
      if (!merged) continue;
      KESTRUM_TRY(l, lower_assertions(*merged, loc));
    }
    if (l) alts.push_back(std::move(*l));
  }
  if (alts.empty()) return Lowered();
  return Lowered(choice(std::move(alts)));
}



Result<bool> LowererCore::schema_subsumes(const Schema& a, const Schema& b, SubsumptionVisited& visited,
                                          uint32_t depth) {
  if (a.kind() == Schema::Kind::AcceptAll || b.kind() == Schema::Kind::RejectAll) return true;
  if (a.kind() == Schema::Kind::RejectAll) return false;
  if (same_schema_shape(a, b)) return true;
  if (depth > kMaxSubsumptionDepth) return false;
  const bool through_ref = a.is_ref() || b.is_ref();
  std::pair<std::string, std::string> key;
  if (through_ref) {
    key = {subsumption_key(a), subsumption_key(b)};
    // The pair is being compared further up: a cycle through references,
    // which holds as far as it goes.
    if (!visited.insert(key).second) return true;
  }
  auto answer = [&]() -> Result<bool> {
    if (a.is_ref()) {
      KESTRUM_TRY(const Schema* t, follow_refs(a));
      return schema_subsumes(*t, b, visited, depth + 1);
    }
    if (b.is_ref()) {
      KESTRUM_TRY(const Schema* t, follow_refs(b));
      return schema_subsumes(a, *t, visited, depth + 1);
    }
    if (a.kind() != Schema::Kind::Assertions) return false;
    const SchemaAssertions& x = a.assertions();
    if (pure_any_of(x)) {
      for (const Schema& branch : x.any_of) {
        KESTRUM_TRY(bool hit, schema_subsumes(branch, b, visited, depth + 1));
        if (hit) return true;
      }
      return false;
    }
    if (b.kind() != Schema::Kind::Assertions) return false;
    const SchemaAssertions& y = b.assertions();
    if (pure_any_of(y)) {
      for (const Schema& branch : y.any_of) {
        KESTRUM_TRY(bool hit, schema_subsumes(a, branch, visited, depth + 1));
        if (!hit) return false;
      }
      return true;
    }
    if (const StringSchema* str = broad_string_assertions(x)) {
      if (std::optional<std::vector<JsonValue>> values = string_literal_values(y)) {
        for (const JsonValue& v : *values) {
          Result<bool> fits = string_value_satisfies_schema(v, *str, regex_cache_);
          if (!fits.ok() || !*fits) return false;
        }
        return true;
      }
    }
    // An object-only left side accepts no other type: the right side must
    // be object-only too.
    if (object_branch_assertions(x) && object_branch_assertions(y) && (!x.types || object_only_types(y.types)))
      return object_schema_subsumes(*x.object, *y.object, visited, depth + 1);
    return false;
  };
  Result<bool> r = answer();
  if (through_ref && r.ok()) visited.erase(key);
  return r;
}

Result<bool> LowererCore::object_schema_subsumes(const ObjectSchema& a, const ObjectSchema& b,
                                                 SubsumptionVisited& visited, uint32_t depth) {
  // The left side must leave other keys open and name no key schema or
  // dependency (those would reject members the right side allows).
  if (!a.additional_properties.is_allowed() || !a.pattern_properties.empty() || !a.dependent_required.empty() ||
      (a.property_names && a.property_names->kind() != Schema::Kind::AcceptAll))
    return false;
  for (const std::string& r : a.required)
    if (!b.required.contains(r)) return false;
  if (b.min_properties < a.min_properties) return false;
  if (a.max_properties && (!b.max_properties || *b.max_properties > *a.max_properties)) return false;
  for (const PropertySchema& p : a.properties) {
    // A property any value may take constrains nothing.
    if (accepts_any_value(p.schema)) continue;
    const PropertySchema* q = b.find_property(p.name);
    if (!q) return false;
    KESTRUM_TRY(bool hit, schema_subsumes(p.schema, q->schema, visited, depth));
    if (!hit) return false;
  }
  return true;
}

Result<const SchemaAssertions*> LowererCore::object_branch_resolved(const Schema& s) {
  KESTRUM_TRY(const Schema* t, follow_refs(s));
  if (t->kind() != Schema::Kind::Assertions || !object_branch_assertions(t->assertions()))
    return static_cast<const SchemaAssertions*>(nullptr);
  return &t->assertions();
}

Result<std::vector<Schema>> LowererCore::drop_subsumed_object_branches(std::vector<Schema> branches) {
  const size_t n = branches.size();
  // Every pair is compared: past this many branches the anyOf is lowered
  // as it stands.
  if (n > kMaxPrunedBranches) return branches;
  std::vector<const SchemaAssertions*> objects(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    // A reference cycle without content is not a branch to compare; its
    // lowering reports it.
    Result<const SchemaAssertions*> o = object_branch_resolved(branches[i]);
    if (o.ok()) objects[i] = *o;
  }
  // Which of two object branches accepts all the other does, types
  // included.
  auto covers = [&](size_t j, size_t i) -> Result<bool> {
    const SchemaAssertions& x = *objects[j];
    const SchemaAssertions& y = *objects[i];
    if (x.types && !object_only_types(y.types)) return false;
    // Members are written in the order of the listed properties, then the
    // others: the wider branch must also take every member order the
    // narrower one writes, so its listed names lead the narrower one's
    // list in the same order.
    const std::vector<PropertySchema>& wide = x.object->properties;
    const std::vector<PropertySchema>& narrow = y.object->properties;
    if (wide.size() > narrow.size()) return false;
    for (size_t k = 0; k < wide.size(); ++k)
      if (wide[k].name != narrow[k].name) return false;
    SubsumptionVisited visited;
    return object_schema_subsumes(*x.object, *y.object, visited, 0);
  };
  std::vector<Schema> kept;
  for (size_t i = 0; i < n; ++i) {
    bool drop = false;
    if (objects[i] && (!config_.compat() || plain_open_object(*objects[i]->object))) {
      for (size_t j = 0; j < n && !drop; ++j) {
        if (j == i || !objects[j]) continue;
        KESTRUM_TRY(bool over, covers(j, i));
        if (!over) continue;
        bool back = false;
        if (j > i) {
          KESTRUM_TRY(back, covers(i, j));
        }
        drop = j < i || !back;
      }
    }
    if (!drop) kept.push_back(std::move(branches[i]));
  }
  return kept;
}

namespace {

// The one string an assertion set admits when it says nothing else: a
// string const, or a one-string enum, with at most a string type beside it.
std::optional<std::string> singleton_string_literal(const SchemaAssertions& a) {
  if (a.object || a.array || a.number || a.not_ || !a.any_of.empty() || !a.one_of.empty() || !a.all_of.empty() ||
      (a.string && !(*a.string == StringSchema{})))
    return std::nullopt;
  if (a.types && (a.types->size() != 1 || (*a.types)[0] != SchemaType::String)) return std::nullopt;
  std::optional<JsonValue> v;
  if (a.const_value) v = *a.const_value;
  if (a.enum_values) {
    if (a.enum_values->size() != 1) return std::nullopt;
    if (v && !same_json_value(*v, (*a.enum_values)[0])) return std::nullopt;
    v = (*a.enum_values)[0];
  }
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> unconstrained_singleton_string_literal(const Schema& s) {
  if (s.kind() != Schema::Kind::Assertions) return std::nullopt;
  return singleton_string_literal(s.assertions());
}

}  // namespace

std::optional<Schema> LowererCore::try_merge_singleton_string_discriminator_objects(
    const std::vector<Schema>& branches) {
  if (branches.size() < 2) return std::nullopt;
  std::vector<const SchemaAssertions*> xs;
  for (const Schema& b : branches) {
    if (b.kind() != Schema::Kind::Assertions || !object_branch_assertions(b.assertions())) return std::nullopt;
    xs.push_back(&b.assertions());
  }
  const SchemaAssertions& first = *xs[0];
  const ObjectSchema& o = *first.object;
  // Everything but the property schemas agrees.
  for (const SchemaAssertions* x : xs) {
    const ObjectSchema& y = *x->object;
    if (x->types != first.types || y.required != o.required || y.dependent_required != o.dependent_required ||
        y.min_properties != o.min_properties || y.max_properties != o.max_properties ||
        !y.pattern_properties.empty() || !o.pattern_properties.empty() || y.property_names || o.property_names ||
        y.properties.size() != o.properties.size())
      return std::nullopt;
    const bool both_schema = y.additional_properties.is_constrained() && o.additional_properties.is_constrained();
    if (both_schema ? !same_schema_shape(*y.additional_properties.schema, *o.additional_properties.schema)
                    : !(y.additional_properties == o.additional_properties))
      return std::nullopt;
    for (size_t i = 0; i < o.properties.size(); ++i)
      if (y.properties[i].name != o.properties[i].name) return std::nullopt;
  }
  // Exactly one property differs: the required discriminator.
  std::optional<size_t> disc;
  for (size_t i = 0; i < o.properties.size(); ++i) {
    bool same = true;
    for (const SchemaAssertions* x : xs) same = same && same_schema_shape(x->object->properties[i].schema, o.properties[i].schema);
    if (same) continue;
    if (disc) return std::nullopt;
    disc = i;
  }
  if (!disc || !o.required.contains(o.properties[*disc].name)) return std::nullopt;
  std::vector<JsonValue> values;
  std::set<std::string> seen;
  for (const SchemaAssertions* x : xs) {
    std::optional<std::string> v = unconstrained_singleton_string_literal(x->object->properties[*disc].schema);
    if (!v || !seen.insert(*v).second) return std::nullopt;
    values.push_back(JsonValue::string(*v));
  }
  SchemaAssertions merged = first;
  SchemaAssertions e;
  e.types = std::vector<SchemaType>{SchemaType::String};
  e.enum_values = std::move(values);
  PropertySchema& p = merged.object->properties[*disc];
  p.schema = Schema::assertions(p.schema.location(), std::move(e));
  return Schema::assertions(branches[0].location(), std::move(merged));
}

namespace {

// Nesting of objects a discriminator merge walks before it gives up.
constexpr uint32_t kMaxDiscriminatorMergeDepth = 64;

// An object that can take part in a discriminator merge: no count bounds,
// patterns, key schema or dependencies; every required name listed.
bool discriminator_candidate(const ObjectSchema& o) {
  if (o.max_properties || o.min_properties != 0 || !o.pattern_properties.empty() || o.property_names ||
      !o.dependent_required.empty())
    return false;
  return std::all_of(o.required.begin(), o.required.end(), [&](const std::string& r) { return o.find_property(r); });
}

// Everything but the property schemas agrees.
bool discriminator_metadata_matches(const ObjectSchema& a, const ObjectSchema& b) {
  const bool both_schema = a.additional_properties.is_constrained() && b.additional_properties.is_constrained();
  if (both_schema ? !same_schema_shape(*a.additional_properties.schema, *b.additional_properties.schema)
                  : !(a.additional_properties == b.additional_properties))
    return false;
  if (a.required != b.required || a.dependent_required != b.dependent_required ||
      a.min_properties != b.min_properties || a.max_properties != b.max_properties ||
      a.properties.size() != b.properties.size())
    return false;
  for (size_t i = 0; i < a.properties.size(); ++i)
    if (a.properties[i].name != b.properties[i].name) return false;
  return true;
}

}  // namespace

// The one string a schema admits, its allOf merged in: a string const or a
// one-string enum beside string keywords that say nothing.
Result<std::optional<std::string>> LowererCore::merged_singleton_string_literal(const Schema& s) {
  using Out = std::optional<std::string>;
  if (s.kind() != Schema::Kind::Assertions) return Out();
  // A branch that cannot be merged here is the general lowering's to
  // report.
  std::optional<SchemaAssertions> merged;
  Result<const SchemaAssertions*> flat = flattened(s.assertions(), s.location(), merged);
  if (!flat.ok() || !*flat) return Out();
  return singleton_string_literal(**flat);
}

// The object group a node stands for (references followed, allOf merged),
// with its type list; none for anything but an object-only node.
Result<std::optional<std::pair<std::optional<std::vector<SchemaType>>, ObjectSchema>>>
LowererCore::discriminator_object(const Schema& s) {
  using Out = std::optional<std::pair<std::optional<std::vector<SchemaType>>, ObjectSchema>>;
  // References: a chain with a visited set. A cycle, or a branch that
  // cannot be merged here, is the general lowering's to report.
  Result<const Schema*> target = follow_refs(s);
  if (!target.ok() || (*target)->kind() != Schema::Kind::Assertions) return Out();
  const SchemaAssertions& a = (*target)->assertions();
  if (!a.all_of.empty() && a.object) return Out();
  std::optional<SchemaAssertions> merged;
  Result<const SchemaAssertions*> flat = flattened(a, (*target)->location(), merged);
  if (!flat.ok() || !*flat || !object_branch_assertions(**flat) || !discriminator_candidate(*(*flat)->object))
    return Out();
  return Out(std::make_pair((*flat)->types, *(*flat)->object));
}

Result<std::optional<std::pair<ObjectSchema, uint32_t>>> LowererCore::merge_discriminator_objects(
    const std::vector<ObjectSchema>& objects, bool allow_discriminator, uint32_t depth) {
  using Out = std::optional<std::pair<ObjectSchema, uint32_t>>;
  if (objects.empty() || depth > kMaxDiscriminatorMergeDepth) return Out();
  const ObjectSchema& first = objects[0];
  for (const ObjectSchema& o : objects)
    if (!discriminator_candidate(o) || !discriminator_metadata_matches(first, o)) return Out();
  ObjectSchema merged = first;
  uint32_t count = 0;
  for (size_t i = 0; i < first.properties.size(); ++i) {
    const Schema& head = first.properties[i].schema;
    if (std::all_of(objects.begin(), objects.end(),
                    [&](const ObjectSchema& o) { return same_schema_shape(o.properties[i].schema, head); }))
      continue;
    // The discriminator: a required property, one distinct string per
    // object.
    const bool here = allow_discriminator && first.required.contains(first.properties[i].name);
    std::optional<Schema> replaced;
    if (here) {
      std::vector<JsonValue> values;
      std::set<std::string> seen;
      bool literals = true;
      for (const ObjectSchema& o : objects) {
        std::optional<std::string> v;
        KESTRUM_TRY(v, merged_singleton_string_literal(o.properties[i].schema));
        if (!v || !seen.insert(*v).second) {
          literals = false;
          break;
        }
        values.push_back(JsonValue::string(*v));
      }
      if (literals) {
        SchemaAssertions e;
        e.types = std::vector<SchemaType>{SchemaType::String};
        e.enum_values = std::move(values);
        replaced = Schema::assertions(head.location(), std::move(e));
        ++count;
      }
    }
    if (!replaced) {
      // Nested objects alike but for a discriminator below: merged in
      // turn, keeping their type lists.
      std::vector<ObjectSchema> children;
      std::optional<std::vector<SchemaType>> types;
      for (size_t j = 0; j < objects.size(); ++j) {
        if (objects[j].properties[i].schema.kind() != Schema::Kind::Assertions) return Out();
        std::optional<std::pair<std::optional<std::vector<SchemaType>>, ObjectSchema>> child;
        KESTRUM_TRY(child, discriminator_object(objects[j].properties[i].schema));
        if (!child || (j > 0 && child->first != types)) return Out();
        types = child->first;
        children.push_back(std::move(child->second));
      }
      std::optional<std::pair<ObjectSchema, uint32_t>> inner;
      KESTRUM_TRY(inner, merge_discriminator_objects(children, here, depth + 1));
      if (!inner) return Out();
      SchemaAssertions n;
      n.types = types;
      n.object = std::move(inner->first);
      replaced = Schema::assertions(head.location(), std::move(n));
      count += inner->second;
    }
    if (count > 1) return Out();
    merged.properties[i].schema = std::move(*replaced);
  }
  return Out(std::make_pair(std::move(merged), count));
}

Result<std::optional<Schema>> LowererCore::try_merge_nested_singleton_string_discriminator_objects(
    const std::vector<Schema>& branches, const std::string& loc) {
  using Out = std::optional<Schema>;
  if (branches.size() < 2) return Out();
  std::vector<ObjectSchema> objects;
  std::optional<std::vector<SchemaType>> types;
  for (size_t i = 0; i < branches.size(); ++i) {
    std::optional<std::pair<std::optional<std::vector<SchemaType>>, ObjectSchema>> o;
    KESTRUM_TRY(o, discriminator_object(branches[i]));
    if (!o || (i > 0 && o->first != types)) return Out();
    types = o->first;
    objects.push_back(std::move(o->second));
  }
  std::optional<std::pair<ObjectSchema, uint32_t>> merged;
  KESTRUM_TRY(merged, merge_discriminator_objects(objects, true, 0));
  if (!merged || merged->second != 1) return Out();
  SchemaAssertions m;
  m.types = types;
  m.object = std::move(merged->first);
  return Out(Schema::assertions(loc, std::move(m)));
}

Result<std::optional<Lowered>> LowererCore::try_factor_object_any_of(const SchemaAssertions& a,
                                                                      const std::string& loc) {
  using Out = std::optional<Lowered>;
  // The siblings: objects only (the factored object admits no other
  // type), nothing but object keywords.
  if (a.const_value || a.enum_values || a.array || a.string || a.number || a.not_ || !a.one_of.empty() ||
      !a.all_of.empty() || !object_only_types(a.types) || a.any_of.size() < 2)
    return Out();
  for (const Schema& b : a.any_of)
    if (b.kind() != Schema::Kind::Assertions) return Out();
  // The loader gives a listed type an empty keyword group.
  const ObjectSchema* siblings = a.object && !(*a.object == ObjectSchema{}) ? &*a.object : nullptr;
  // A branch's own object keywords, when it has nothing else (its `not`
  // aside when `allow_not`).
  auto branch_object = [](const Schema& b, bool allow_not) -> const ObjectSchema* {
    SchemaAssertions x = b.assertions();
    if (allow_not) x.not_.reset();
    return object_branch_assertions(x) ? &*b.assertions().object : nullptr;
  };
  // Objects that only list properties (and required names): no count
  // bounds, key schema, dependencies or patterns; other keys open.
  auto open_listing = [](const ObjectSchema& o) {
    return no_count_or_key_keywords(o) && o.pattern_properties.empty() && o.additional_properties.is_allowed();
  };

  // Branches that each require one listed property and say nothing else:
  // at least one of those properties.
  if (siblings && siblings->pattern_properties.empty() && !siblings->properties.empty()) {
    std::set<std::string> names;
    bool ok = true;
    for (const Schema& b : a.any_of) {
      const ObjectSchema* o = branch_object(b, false);
      ok = o && open_listing(*o) && o->properties.empty() && o->required.size() == 1 &&
           siblings->find_property(*o->required.begin()) && names.insert(*o->required.begin()).second;
      if (!ok) break;
    }
    if (ok) return try_lower_fixed_object(*siblings, loc, &names, nullptr, false);
    return Out();
  }
  if (siblings) return Out();

  // Two branches that each declare one property and forbid (require, under
  // `not`, with nothing else) the other's: at most one of the two.
  if (a.any_of.size() == 2) {
    std::set<std::string> declared, forbidden;
    ObjectSchema both;
    bool ok = true;
    for (const Schema& b : a.any_of) {
      const ObjectSchema* o = branch_object(b, true);
      const std::optional<Schema>& n = b.assertions().not_;
      ok = o && n && open_listing(*o) && o->properties.size() == 1 && o->required.empty() &&
           n->kind() == Schema::Kind::Assertions;
      if (!ok) break;
      // The forbidden object must only require one name: a `not` that
      // also constrains the name's value forbids less.
      const ObjectSchema* f = branch_object(*n, false);
      ok = f && open_listing(*f) && f->properties.empty() && f->required.size() == 1 &&
           *f->required.begin() != o->properties[0].name && declared.insert(o->properties[0].name).second;
      if (!ok) break;
      forbidden.insert(*f->required.begin());
      both.properties.push_back(o->properties[0]);
    }
    if (ok && declared == forbidden) return try_lower_fixed_object(both, loc, nullptr, &declared, false);
  }

  // Closed variants without required names that agree on their common
  // properties and add at most one each: a closed object with all of
  // them, at most one of the added ones present.
  std::vector<const ObjectSchema*> variants;
  for (const Schema& b : a.any_of) {
    const ObjectSchema* o = branch_object(b, false);
    if (!o || !o->additional_properties.is_forbidden() || !o->required.empty() || !o->required_order.empty() ||
        !o->pattern_properties.empty() || o->properties.empty() || !no_count_or_key_keywords(*o))
      return Out();
    variants.push_back(o);
  }
  std::set<std::string> common;
  for (const PropertySchema& p : variants[0]->properties) common.insert(p.name);
  for (size_t i = 1; i < variants.size(); ++i)
    std::erase_if(common, [&](const std::string& n) { return !variants[i]->find_property(n); });
  for (const std::string& n : common)
    for (size_t i = 1; i < variants.size(); ++i)
      if (!same_schema_shape(variants[0]->find_property(n)->schema, variants[i]->find_property(n)->schema))
        return Out();
  ObjectSchema factored;
  factored.additional_properties = AdditionalProperties::forbidden();
  for (const PropertySchema& p : variants[0]->properties)
    if (common.contains(p.name)) factored.properties.push_back(p);
  std::set<std::string> own;
  for (const ObjectSchema* v : variants) {
    std::vector<const PropertySchema*> mine;
    for (const PropertySchema& p : v->properties)
      if (!common.contains(p.name)) mine.push_back(&p);
    if (mine.size() > 1) return Out();
    // The factored object writes the common members in the first
    // variant's order and the own one after them: each variant must list
    // them so, or some member order it writes would be lost.
    size_t k = 0;
    for (const PropertySchema& p : variants[0]->properties) {
      if (!common.contains(p.name)) continue;
      if (k >= v->properties.size() || v->properties[k].name != p.name) return Out();
      ++k;
    }
    if (mine.empty()) continue;
    if (!own.insert(mine[0]->name).second) return Out();
    factored.properties.push_back(*mine[0]);
  }
  if (own.empty()) return Out();
  // No variant requires its own property, so the common part alone is
  // allowed: at most one, never exactly one.
  return try_lower_fixed_object(factored, loc, nullptr, &own, false);
}

}  // namespace kestrum::json_schema
