// The state and the shared steps of one schema lowering, split by concept
// over several files:
//   lower.cc             built-ins, dispatch, references, literals, strings,
//                        numbers, arrays (the Lowerer itself)
//   object_lower.cc      objects: members, key terminals, counting and
//                        presence patterns, fixed-object automata
//   combinator_lower.cc  allOf merging, anyOf, not
//   string_lower.cc      string values, listed members with fused key and
//                        value terminals
//
// LowererCore holds what every part reads and writes (rules, partitions,
// reference work list, caches); the steps the other parts need from the
// dispatch are virtual and implemented by the Lowerer in lower.cc.
// One lowering runs on one thread; nothing here is shared between imports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "grammar/expr_nfa.h"
#include "grammar/grammar_expr.h"
#include "json_schema_doc/config.h"
#include "json_schema_string/expr_helpers.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/load.h"
#include "json_schema_doc/schema_model.h"
#include "json_schema_string/string_format.h"
#include "json_schema_string/string_spellings.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

class StringLowering;

namespace lowering {

using GE = grammar::GrammarExpr;
// A lowered value: none when the schema admits no value at all.
using Lowered = std::optional<GE>;

inline GE lit(std::string s) { return GE::literal(std::move(s)); }
inline GE ref(std::string s) { return GE::ref(std::move(s)); }
inline GE seq(std::vector<GE> v) { return v.size() == 1 ? std::move(v[0]) : GE::sequence(std::move(v)); }
inline GE optional(GE e) { return GE::repeat(std::move(e), grammar::Quantifier::optional()); }

// The schemas nested directly in `a`, in this order: properties, pattern
// properties, propertyNames (when asked for), an additionalProperties
// schema, the items and prefix items, the anyOf, oneOf and allOf branches,
// not.
inline void append_child_schemas(const SchemaAssertions& a, bool with_property_names,
                                 std::vector<const Schema*>& out) {
  if (a.object) {
    for (const PropertySchema& p : a.object->properties) out.push_back(&p.schema);
    for (const PatternPropertySchema& p : a.object->pattern_properties) out.push_back(&p.schema);
    if (with_property_names && a.object->property_names) out.push_back(&*a.object->property_names);
    if (a.object->additional_properties.schema) out.push_back(&*a.object->additional_properties.schema);
  }
  if (a.array) {
    out.push_back(&a.array->items);
    for (const Schema& x : a.array->prefix_items) out.push_back(&x);
  }
  for (const std::vector<Schema>* list : {&a.any_of, &a.one_of, &a.all_of})
    for (const Schema& x : *list) out.push_back(&x);
  if (a.not_) out.push_back(&*a.not_);
}

inline bool is_generic_items(const Schema& s) { return s.kind() == Schema::Kind::AcceptAll; }

// Two nodes that are the same schema wherever they sit in the document.
inline bool same_schema_shape(const Schema& a, const Schema& b) {
  Schema x = a, y = b;
  x.normalize_locations_relative_to(a.location());
  y.normalize_locations_relative_to(b.location());
  return x == y;
}

// Whether propertyNames says anything (true and {} do not).
inline bool restricts_property_names(const ObjectSchema& o) {
  if (!o.property_names) return false;
  const Schema& s = *o.property_names;
  return s.kind() != Schema::Kind::AcceptAll && !(s.kind() == Schema::Kind::Assertions && s.assertions().is_empty());
}

// A matcher error at a schema location: resource limits stay resource
// limits, the rest become import errors.
inline Error framed(const Error& e, const std::string& loc) {
  if (e.kind() == Error::Kind::Compilation) return e;
  return schema_import_error(loc, e.message());
}

// Sorted-set style intersection of type lists, integer inside number.
inline std::vector<SchemaType> intersect_types(const std::vector<SchemaType>& a,
                                               const std::vector<SchemaType>& b) {
  auto has = [](const std::vector<SchemaType>& v, SchemaType t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  std::vector<SchemaType> out;
  for (SchemaType t : a) {
    if (has(b, t)) {
      out.push_back(t);
    } else if (t == SchemaType::Integer && has(b, SchemaType::Number)) {
      out.push_back(t);
    } else if (t == SchemaType::Number && has(b, SchemaType::Integer)) {
      out.push_back(SchemaType::Integer);
    }
  }
  std::vector<SchemaType> dedup;
  for (SchemaType t : out)
    if (!has(dedup, t)) dedup.push_back(t);
  return dedup;
}

}  // namespace lowering

// One listed property of an object, lowered: the member as the first one
// (`pair`: key-colon, then value) and after another member
// (`separated_pair`), with the flags the object dispatch decides.
struct ObjectItem {
  std::string name;
  grammar::GrammarExpr pair;
  grammar::GrammarExpr separated_pair;
  bool required = false;
  bool in_at_least_one_group = false;
  bool in_at_most_one_group = false;
};

// The shape of a fixed object: the required flags and the pattern of
// equal symbols (key-colon, value, separator, key-colon, value per item),
// whatever the symbols are.
struct FixedObjectTemplateKey {
  std::vector<uint8_t> required;
  std::vector<int32_t> template_ids;
  friend bool operator==(const FixedObjectTemplateKey&, const FixedObjectTemplateKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FixedObjectTemplateKey& k) {
    return H::combine(std::move(h), k.required, k.template_ids);
  }
};

// States of an anyOf variant automaton (either construction) before the
// anyOf is left to the other lowerings.
inline constexpr size_t kMaxObjectVariantStates = 4096;

// One branch of an anyOf of objects, prepared for the variant automaton.
struct AnyOfObjectVariant {
  std::vector<ObjectItem> items;  // listed members that admit a value, in order
  // Per item, the one string its schema allows when that schema is a
  // one-string enum (a discriminator candidate); none otherwise.
  std::vector<std::optional<std::string>> item_enum_values;
  // Per item, its value when that is one string terminal (any JSON string
  // or a constrained one): the values it rejects can be spelled, so the
  // item can be tracked for another variant (see below). None otherwise,
  // and in a variant that cannot be a shadow owner.
  std::vector<std::optional<grammar::GrammarExpr>> item_string_values;
  std::vector<grammar::GrammarExpr> pattern_pairs;  // pattern key-colon, value
  bool has_patterns = false;                        // patternProperties present (values or not)
  std::optional<grammar::GrammarExpr> additional_key;    // the key-colon of other keys
  std::optional<grammar::GrammarExpr> additional_value;  // none: no other key
  std::vector<std::string> property_names;               // every listed name
  // Filled only for a variant that another one tracks (its shadow owner):
  // per listed name its key-colon alone, and per item the member of the
  // values its value rejects (key-colon, then those values), if any.
  std::vector<grammar::GrammarExpr> owner_key_colons;
  std::vector<std::optional<grammar::GrammarExpr>> owner_residual_pairs;

  // Whether the object may end (or other keys begin) at `position`: no
  // required member from there on.
  bool close_allowed(size_t position) const;
  // The items that may come next: up to and including the first required
  // one.
  std::vector<size_t> legal_next(size_t position) const;
  // The index of the item named `name` among legal_next(position).
  std::optional<size_t> next_index(size_t position, const std::string& name) const;
  bool lists(const std::string& name) const;
};

// The variant another one shadows: for a variant that is open to any other
// key with any value and requires nothing (a "free" variant), the one
// other variant that is open the same way, requires at least one member
// and has only string-terminal values for its required members. None when
// variant `i` is not free or no single such variant exists.
std::optional<size_t> select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants, size_t i);

// The anyOf body as one automaton before determinization: every variant
// reads its listed members in order (optional ones skipped), then pattern
// and other members in any order, and may end where nothing required is
// left. A free variant with an owner (`owners[i]`, from
// select_shadow_owner_for_variant) follows the owner's progress along its
// paths: where the members read so far are exactly an owner object that
// may end, the free variant does not end too (the owner accepts it); owner
// string members read as other keys take one edge with the owner's value
// and one with the values it rejects. The language is that of the
// variants' union either way. None past 4096 states.
std::optional<grammar::ExprNFA> any_of_object_variant_nfa(const std::vector<AnyOfObjectVariant>& variants,
                                                          const std::vector<std::optional<size_t>>& owners);

class LowererCore {
 public:
  using GE = lowering::GE;
  using Lowered = lowering::Lowered;

  // Generated rule names are numbered from `name_base`: lowerings of one
  // document with bases far apart (isolated fragments) never make the
  // same generated name.
  LowererCore(const SchemaDocument& doc, const JsonSchemaConfig& config, uint64_t name_base = 0)
      : doc_(doc), config_(config), name_base_(name_base), counted_objects_(name_base), fresh_rules_(name_base) {}
  virtual ~LowererCore() = default;
  LowererCore(const LowererCore&) = delete;
  LowererCore& operator=(const LowererCore&) = delete;

 protected:
  // ---- Steps of the dispatch (lower.cc).
  virtual Result<Lowered> lower(const Schema& s) = 0;
  virtual Result<Lowered> lower_assertions(const SchemaAssertions& a, const std::string& loc) = 0;
  // `lower` of an assertion schema whose flattened set the caller already
  // holds (it counts as a lowering step all the same).
  Result<Lowered> lower_flattened(const Schema& s, const SchemaAssertions& flat) {
    KESTRUM_TRY_VOID(count_lower_step(s));
    return lower_assertions(flat, s.location());
  }
  // One step of the document's lowering budget: distributing anyOf
  // siblings copies subtrees, which nesting can multiply, so hostile
  // documents are kept from running unbounded.
  Result<void> count_lower_step(const Schema& s) {
    if (++lower_calls_ > config_.max_lower_steps)
      return Error::compilation(cat("resource limit exceeded: ", s.location(), ": the schema needs more than ",
                                    config_.max_lower_steps, " lowering steps"));
    return {};
  }
  virtual Result<Lowered> lower_for_type(SchemaType t, const SchemaAssertions& a, const std::string& loc) = 0;
  // Whether a literal satisfies the sibling keywords of const/enum.
  virtual Result<bool> literal_fits(const SchemaAssertions& a, const JsonValue& v, const std::string& loc) = 0;
  // Follows a chain of plain references to the first schema that is not
  // one; a chain that comes back to itself is refused.
  virtual Result<const Schema*> follow_refs(const Schema& s) = 0;
  // The key-colon of the keys of `o` that are neither listed (`names`) nor
  // matched by a pattern, from the document-wide key-colon terminals; none
  // when there is no such key.
  virtual Result<std::optional<GE>> additional_key_colon(const ObjectSchema& o, const std::vector<std::string>& names,
                                                         const std::string& loc) = 0;
  // The key-colon of the keys a pattern matches, for an object listing
  // `literal_keys` (those never come through it).
  virtual Result<GE> pattern_key_colon_appearance(const std::string& pattern,
                                                  const std::set<std::string>& literal_keys,
                                                  const std::string& loc) = 0;
  // Whether the document scan collected the name: only such names are kept
  // out of the shared pattern key-colon terminals.
  virtual bool is_document_key_name(const std::string& name) const = 0;
  // One character of a string body in the current mode, as a regex.
  virtual std::string string_char_regex() const = 0;
  // The string values and fused member terminals of this lowering.
  virtual StringLowering& strings() = 0;
  // The payload schemas of a discriminated anyOf, lowered in order (an
  // entry is none when its payload admits no value). Many payloads without
  // references are lowered in isolated lowerings in parallel and merged
  // back in order; the chunks are fixed, so no name depends on the number
  // of threads.
  virtual Result<std::vector<Lowered>> lower_discriminator_payloads(const std::vector<const Schema*>& payloads) = 0;

  // ---- Listed members (string_lower.cc).

  // A listed property as the first member (`pair`) and after another
  // (`separated_pair`), its key fused with string and null values into
  // one terminal where the value allows it; none when the value admits
  // nothing. With `string_value`, a value typed as string only is also
  // given there as the expression `lower` gives it (none where that
  // lowering fails: the look is optional), from the lowering the members
  // already did where they keep the value apart from the key.
  struct MemberPairs {
    GE pair;
    GE separated_pair;
  };
  Result<std::optional<MemberPairs>> lower_member_pairs(const std::string& name, const Schema& s,
                                                        const std::string& loc,
                                                        std::optional<GE>* string_value = nullptr);

  // ---- Rules.
  void add_rule(std::string name, GE body, bool terminal, bool internal = false) {
    rule_index_[name] = rules_.size();
    rules_.push_back(grammar::NamedRule{std::move(name), std::move(body), terminal, internal});
  }

  // Whether `name` is JSON_STRING or a terminal rule of this lowering.
  bool is_string_terminal_ref(const std::string& name) const {
    if (name == "JSON_STRING") return true;
    auto it = rule_index_.find(name);
    return it != rule_index_.end() && rules_[it->second].is_terminal;
  }

  // A terminal rule for an expression, one per distinct expression.
  // `internal`: used only inside other terminal bodies (no partition).
  std::string expr_terminal(const std::string& stem, GE body, bool internal = false) {
    const std::string key = cat(internal ? "i:" : "t:", body.debug_string());
    auto it = expr_terminals_.find(key);
    if (it != expr_terminals_.end()) return it->second;
    std::string name = cat(stem, "_", name_base_ + expr_terminals_.size());
    expr_terminals_.emplace(key, name);
    add_rule(name, std::move(body), true, internal);
    if (!internal) partitions_[name] = "json_other";
    return name;
  }

  const char* key_rule() const { return config_.compat() ? "JSON_KEY_STRING" : "JSON_STRING"; }

  // ---- Combinators (combinator_lower.cc).

  // The assertions of a branch with its own allOf merged in; none when it
  // admits no value. References are inlined (a cycle of inlining is
  // refused).
  Result<std::optional<SchemaAssertions>> branch_assertions(const Schema& s);
  Result<std::optional<SchemaAssertions>> flatten(const SchemaAssertions& a, const std::string& loc);
  // The same set without a copy where `a` has no allOf (`a` itself); a
  // merged set is kept in `merged`. Null when it admits no value.
  Result<const SchemaAssertions*> flattened(const SchemaAssertions& a, const std::string& loc,
                                            std::optional<SchemaAssertions>& merged);
  static Schema all_of_schema(const Schema& a, const Schema& b, const std::string& loc);
  // The conjunction of two assertion sets as one set; none when they
  // contradict; an import error where the conjunction has no exact form
  // here.
  Result<std::optional<SchemaAssertions>> merge(const SchemaAssertions& a, const SchemaAssertions& b,
                                                const std::string& loc);
  static std::optional<Schema> additional_schema(const AdditionalProperties& ap, const std::string& loc);
  Result<bool> pattern_matches(const ObjectSchema& o, const std::string& name, const std::string& loc);
  Result<void> merge_object_keys(ObjectSchema& x, const ObjectSchema& y, const std::string& loc);
  Result<std::optional<SchemaAssertions>> without_not(const SchemaAssertions& a, const std::string& loc);
  Result<std::optional<Lowered>> lower_other_not(const SchemaAssertions& a, const std::string& loc);
  Result<std::vector<JsonValue>> admitted_literals(const SchemaAssertions& n, const std::string& loc);
  static bool is_excluded(const std::vector<JsonValue>& excluded, const JsonValue& v);
  Result<Lowered> lower_excluding(SchemaAssertions rest, const std::vector<JsonValue>& excluded,
                                  const std::string& loc);
  // anyOf: each branch with the siblings merged in.
  Result<Lowered> lower_any_of(const SchemaAssertions& a, const std::string& loc);

  // ---- anyOf of objects: subsumption, pruning, factoring
  // (combinator_lower.cc).

  // Pairs of nodes under comparison; a pair met again while it is being
  // compared counts as subsumed (a reference cycle).
  using SubsumptionVisited = std::set<std::pair<std::string, std::string>>;
  // Whether `a` accepts every value `b` accepts. Sound one way: false
  // means not proven.
  Result<bool> schema_subsumes(const Schema& a, const Schema& b, SubsumptionVisited& visited, uint32_t depth = 0);
  Result<bool> object_schema_subsumes(const ObjectSchema& a, const ObjectSchema& b, SubsumptionVisited& visited,
                                      uint32_t depth);
  // The object group of a branch that only constrains objects, through
  // references; none otherwise.
  Result<const SchemaAssertions*> object_branch_resolved(const Schema& s);
  // The branches without those another object branch already accepts in
  // full (of two equal ones the later goes); in the compatibility mode
  // only plain open objects are dropped.
  Result<std::vector<Schema>> drop_subsumed_object_branches(std::vector<Schema> branches);
  // anyOf forms lowered as one object with a presence group: branches
  // that each require one listed property (at least one of them), two
  // branches that each declare one property and forbid the other's (at
  // most one), closed variants that add one property each to a common
  // part (at most one). None when no form applies or the object
  // lowering declines.
  Result<std::optional<Lowered>> try_factor_object_any_of(const SchemaAssertions& a, const std::string& loc);
  // Closed two-member objects told apart by the string value of their
  // first (discriminator) member: one automaton that reads the
  // discriminator value and then that branch's payload. None when the
  // branches do not have that shape.
  Result<std::optional<Lowered>> try_lower_ordered_string_discriminator_any_of(const std::vector<Schema>& branches);
  // Branches that are one object schema but for a required property each
  // fixes to its own string: that object with the property's strings as
  // an enum. None otherwise.
  static std::optional<Schema> try_merge_singleton_string_discriminator_objects(const std::vector<Schema>& branches);
  // The same merge through references, allOf-only branches and nested
  // objects: the one discriminator may sit in a required object property
  // (required at every level above it). None unless exactly one
  // discriminator is found.
  Result<std::optional<Schema>> try_merge_nested_singleton_string_discriminator_objects(
      const std::vector<Schema>& branches, const std::string& loc);
  Result<std::optional<std::string>> merged_singleton_string_literal(const Schema& s);
  Result<std::optional<std::pair<std::optional<std::vector<SchemaType>>, ObjectSchema>>> discriminator_object(
      const Schema& s);
  // The merged object and the number of discriminators in it.
  Result<std::optional<std::pair<ObjectSchema, uint32_t>>> merge_discriminator_objects(
      const std::vector<ObjectSchema>& objects, bool allow_discriminator, uint32_t depth);
  // An anyOf beside object keywords as the anyOf of its object branches
  // with those keywords merged into each; none unless the siblings and
  // every branch constrain objects only.
  Result<std::optional<SchemaAssertions>> distribute_object_siblings(const SchemaAssertions& a,
                                                                     const std::string& loc);
  // The closed variants walked together: a key every variant reads next
  // with the same value is one edge to the variants' joint state. None
  // when no property is shared or the joint states grow too many.
  // `schemas`: per variant, its items' schemas.
  std::optional<grammar::ExprNFA> merged_closed_any_of_automaton(
      const std::vector<AnyOfObjectVariant>& variants, const std::vector<std::vector<const Schema*>>& schemas);
  // Closed objects with listed properties as one automaton: every
  // variant reads its members in order, optional ones skipped; the
  // determinized form shares the variants' common prefixes. `object_only`:
  // the value is known to be an object. None when a branch is not such an
  // object.
  // Whether two `$ref` branches lead to one target that reaches itself
  // again through its parts: such a choice is left to the general
  // lowering, which names the target once.
  Result<bool> has_duplicate_recursive_ref_branches(const std::vector<Schema>& branches);
  // Whether a reference inside `s` (followed through further references,
  // each target once) leads to `target`.
  Result<bool> schema_transitively_refs(const Schema& s, const Schema* target);
  Result<std::optional<Lowered>> try_lower_closed_object_any_of_variants(const std::vector<Schema>& branches,
                                                                          bool object_only);

  // Whether a branch (its allOf merged in) has only keywords the variant
  // automaton reads.
  Result<bool> open_variant_shape_fits(const SchemaAssertions& x, const std::string& loc);
  // The branch as a variant; none when it admits no object.
  Result<std::optional<AnyOfObjectVariant>> collect_open_any_of_object_variant(const SchemaAssertions& x,
                                                                              const std::string& loc);
  // anyOf of object branches, open or closed, as one variant automaton;
  // none when a branch does not fit or the automaton grows too large.
  Result<std::optional<Lowered>> try_lower_open_object_any_of_variants(const std::vector<Schema>& branches,
                                                                       bool object_only);
  // `profile`: writes the build's profile line.
  Result<std::optional<GE>> lower_open_any_of_object_variants_expr_nfa(std::vector<AnyOfObjectVariant> variants,
                                                                       bool profile);
  // The values a shadow owner's string value rejects: every other JSON
  // value, and the strings outside a constrained one.
  GE invalid_residual_value_for_owner(const GE& string_value);

  // ---- Objects (object_lower.cc).

  // One member the object lists by name: a listed property, a required
  // name, or a name a dependency mentions.
  struct Member {
    std::string name;
    std::optional<GE> pair;  // none: the name cannot appear
    bool required = false;
  };

  // The members of an object: its explicit names, each with the value the
  // keywords give that name, then the pairs of every other key.
  struct ObjectParts {
    std::vector<Member> members;
    std::optional<GE> others;  // one "key: value" pair of any other key
  };

  std::string other_key_colon_terminal(const std::vector<std::string>& names);
  Result<std::optional<GE>> property_name_keys(const Schema& names, const std::string& loc);
  Result<bool> name_fits(const Schema& names, const std::string& name, const std::string& loc);
  Result<std::optional<ObjectParts>> object_parts(const ObjectSchema& o, const std::string& loc);
  Result<std::vector<std::vector<Member>>> dependency_variants(const ObjectSchema& o,
                                                               const std::vector<Member>& members,
                                                               const std::string& loc);
  Result<Lowered> counted_object(const std::vector<Member>& members, const std::optional<GE>& others,
                                 uint64_t min, std::optional<uint64_t> max, const std::string& loc);
  Result<Lowered> lower_object(const std::optional<ObjectSchema>& obj, const std::string& loc);

  // A copy of the object with a property appended for every required name
  // it does not list (schema from the matching patterns, else from
  // additionalProperties); none when every required name is listed.
  Result<std::optional<ObjectSchema>> object_with_required_synthetic_properties(const ObjectSchema& o,
                                                                                const std::string& loc);
  // The pattern schema as it applies to a listed property: a number-only
  // pattern schema takes the single number type of the property.
  static Schema pattern_schema_for_property(const Schema& property, const Schema& pattern);
  // One listed property as a member; none when its value admits nothing.
  // `string_value`: as in lower_member_pairs.
  Result<std::optional<ObjectItem>> lower_property_item(const PropertySchema& p,
                                                        const std::vector<PatternPropertySchema>& patterns,
                                                        bool required, bool in_at_least_one_group,
                                                        bool in_at_most_one_group, const std::string& loc,
                                                        std::optional<GE>* string_value = nullptr);
  // Objects with listed properties and no patternProperties, as one
  // automaton over their members; none where this form declines (the
  // object then takes the general lowering above).
  // With groups: at least one of `at_least_one_group`, at most one of
  // `at_most_one_group` (exactly one with `exactly_one`) must be present.
  Result<std::optional<Lowered>> try_lower_fixed_object(const ObjectSchema& o, const std::string& loc,
                                                        const std::set<std::string>* at_least_one_group = nullptr,
                                                        const std::set<std::string>* at_most_one_group = nullptr,
                                                        bool exactly_one = false);

  // ---- Fixed-object automata (object_fixed_body.cc).
  Result<GE> lower_fixed_object_body_exprnfa(const std::vector<ObjectItem>& items, std::optional<GE> additional_pair,
                                             bool at_least_one, bool exactly_one);
  Result<GE> lower_fixed_object_body_exprnfa_without_group(const std::vector<ObjectItem>& items,
                                                           std::optional<GE> additional_pair);
  Result<GE> lower_fixed_object_body_exprnfa_with_property_dependencies(
      const std::vector<ObjectItem>& items, const std::map<std::string, std::set<std::string>>& dependencies);
  // An open object of optional members and additional pairs `additional`
  // after them, as prefix rules: P_k = the members written so far ending
  // with member k.
  GE lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items, const GE& additional);
  // Objects whose other keys come from patternProperties, a propertyNames
  // pattern or additionalProperties alone (no listed members, or listed
  // members beside patterns), in the forms that keep the language exactly;
  // none where they decline (overlapping patterns, key schemas other than
  // one pattern, dependencies, count bounds beside listed members).
  Result<std::optional<Lowered>> try_lower_pattern_object(const ObjectSchema& o, const std::string& loc);
  // A closed object of one pattern's members whose value is an anyOf of
  // objects: the pairs as one rule, their list as another.
  Result<std::optional<Lowered>> try_lower_pattern_map_pair_list_object(const ObjectSchema& o,
                                                                        const std::string& loc);
  // The pattern of a propertyNames schema that is nothing but one string
  // pattern; none for any other key schema.
  Result<std::optional<std::string>> property_names_pattern(const Schema& names);
  // Whether the pattern's shared key-colon terminal keeps out every listed
  // name it matches (the document scan collected them).
  Result<bool> pattern_keys_exact(const std::string& pattern, const std::vector<std::string>& names,
                                  const std::string& loc);
  // A key matching several patterns takes every one of their schemas: one
  // pair per pattern is exact only when no two patterns can match one key
  // (shown, not guessed).
  static bool patterns_pairwise_disjoint(const ObjectSchema& o);
  // Whether every listed name matches the propertyNames pattern, and the
  // pattern's key-colon keeps them all out.
  Result<bool> names_inside_key_pattern(const std::string& pattern, const std::vector<std::string>& names,
                                        const std::string& loc);
  // Pairs `pair` separated by commas, between `min` and `max` of them.
  static GE dynamic_pair_list_body(const GE& pair, uint64_t min, std::optional<uint64_t> max);
  // Whether the schema allows strings longer than 9999 characters,
  // through its anyOf, oneOf and allOf (references not followed).
  static bool schema_has_huge_bounded_string(const Schema& schema);
  // P_k for every item k: the members written so far, ending with item k.
  std::vector<std::string> object_prefix_rules(std::span<const ObjectItem> items, const std::string& prefix);
  // The rule of one or more `additional` pairs after the listed members of
  // an open object.
  std::string open_object_free_rule(const GE& additional);
  GE lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items);
  // The first `k` items required, the others optional, then pairs of
  // `additional`.
  GE lower_required_prefix_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                        size_t k, const GE& additional);
  // A closed object of optional members and pattern members after them, as
  // one automaton.
  Result<GE> lower_large_closed_pattern_object_key_trie(const std::vector<ObjectItem>& items,
                                                        const std::vector<GE>& dynamic_pairs);
  // Listed properties from which open objects take prefix rules.
  static constexpr uint64_t kLargeOpenObjectProperties = 16;
  // Registers an object body automaton under a fresh rule name starting
  // with `body_rule`; returns "{", its reference, "}".
  GE register_object_body(grammar::ExprNFA nfa, const char* body_rule = "json_closed_object_body");
  std::string fresh_rule_name(const std::string& prefix) { return cat(prefix, "_", fresh_rules_++); }

  // ---- State.
  const SchemaDocument& doc_;
  const JsonSchemaConfig& config_;
  const uint64_t name_base_;
  std::vector<grammar::NamedRule> rules_;
  absl::flat_hash_map<std::string, size_t> rule_index_;
  std::map<std::string, std::string> partitions_;
  std::map<std::string, std::string> other_key_terminals_;
  std::map<std::string, std::string> expr_terminals_;
  std::map<const Schema*, std::string> ref_rules_;
  std::deque<std::pair<std::string, const Schema*>> pending_;
  std::set<const Schema*> inlining_;
  RegexCache regex_cache_;
  uint64_t lower_calls_ = 0;
  uint64_t counted_objects_ = 0;
  // Rules the property-count bounds of the whole document may add.
  static constexpr uint64_t kMaxCountedObjectRules = 100000;
  uint64_t counted_rules_ = 0;
  uint64_t fresh_rules_ = 0;
  // Determinized and minimized fixed-object automata by shape, labelled by
  // template ids; one import long.
  absl::flat_hash_map<FixedObjectTemplateKey, grammar::ExprNFA> fixed_object_templates_;
};

}  // namespace kestrum::json_schema
