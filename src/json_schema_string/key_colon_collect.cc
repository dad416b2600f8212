// The document scans behind the shared key-colon exclusion and the shared
// pattern partition keys. Both walk with explicit stacks: schema documents
// nest as deep as their JSON does.
#include <vector>

#include "json_schema_string/key_colon.h"

namespace kestrum::json_schema {
namespace {

// Pushes the schemas both scans follow below one assertion set other than
// the object ones: array items, then anyOf, oneOf, allOf.
void push_common(const SchemaAssertions& a, std::vector<const Schema*>& out) {
  if (a.array) {
    out.push_back(&a.array->items);
    for (const Schema& s : a.array->prefix_items) out.push_back(&s);
  }
  for (const auto* list : {&a.any_of, &a.one_of, &a.all_of})
    for (const Schema& s : *list) out.push_back(&s);
}

// Visits in document order: children are pushed in reverse.
template <class Visit>
void walk(const Schema& root, Visit visit) {
  std::vector<const Schema*> stack{&root};
  std::vector<const Schema*> children;
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (s->kind() != Schema::Kind::Assertions) continue;
    children.clear();
    visit(s->assertions(), children);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

void collect_shared_ap_exclusions_from_schema(const Schema& schema, std::set<std::string>& names,
                                              std::set<std::string>& patterns) {
  walk(schema, [&](const SchemaAssertions& a, std::vector<const Schema*>& out) {
    if (a.object) {
      const ObjectSchema& o = *a.object;
      const bool open = !o.additional_properties.is_forbidden() || !o.pattern_properties.empty();
      if (open) {
        names.insert(o.required.begin(), o.required.end());
        // The object lowering lists the names dependentRequired mentions
        // too: they are not additional keys there.
        for (const auto& [k, deps] : o.dependent_required) {
          names.insert(k);
          names.insert(deps.begin(), deps.end());
        }
      }
      for (const PropertySchema& p : o.properties) {
        if (open) names.insert(p.name);
        out.push_back(&p.schema);
      }
      if (open) {
        for (const PatternPropertySchema& pp : o.pattern_properties) {
          patterns.insert(pp.pattern);
          out.push_back(&pp.schema);
        }
      }
      if (o.additional_properties.is_constrained()) out.push_back(&*o.additional_properties.schema);
    }
    push_common(a, out);
  });
}

void collect_pattern_property_key_counts(const Schema& schema, std::map<JsonPatternPartitionKey, uint64_t>& counts) {
  walk(schema, [&](const SchemaAssertions& a, std::vector<const Schema*>& out) {
    if (a.object) {
      const ObjectSchema& o = *a.object;
      for (const PropertySchema& p : o.properties) {
        if (p.schema.kind() == Schema::Kind::Assertions) {
          const std::optional<StringSchema>& s = p.schema.assertions().string;
          if (s && s->pattern)
            ++counts[JsonPatternPartitionKey{s->min_length, s->max_length, *s->pattern, s->format}];
        }
        out.push_back(&p.schema);
      }
      for (const PatternPropertySchema& pp : o.pattern_properties) out.push_back(&pp.schema);
      if (o.property_names) out.push_back(&*o.property_names);
      if (o.additional_properties.is_constrained()) out.push_back(&*o.additional_properties.schema);
    }
    push_common(a, out);
    if (a.not_) out.push_back(&*a.not_);
  });
}

SharedKeyScan scan_shared_keys(const SchemaDocument& doc) {
  SharedKeyScan out;
  std::set<std::string> patterns;
  std::map<JsonPatternPartitionKey, uint64_t> counts;
  collect_shared_ap_exclusions_from_schema(doc.root, out.names, patterns);
  collect_pattern_property_key_counts(doc.root, counts);
  for (const SchemaDefinition& d : doc.definitions) {
    collect_shared_ap_exclusions_from_schema(d.schema, out.names, patterns);
    collect_pattern_property_key_counts(d.schema, counts);
  }
  for (const SchemaDefinition& d : doc.ref_targets) collect_shared_ap_exclusions_from_schema(d.schema, out.names, patterns);
  out.patterns.assign(patterns.begin(), patterns.end());
  for (const auto& [k, n] : counts)
    if (n > 1) out.shared_pattern_partition_keys.insert(k);
  return out;
}

}  // namespace kestrum::json_schema
