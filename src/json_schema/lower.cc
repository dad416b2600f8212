// Schema lowering: built-ins, dispatch, assertion merging, per-type
// expressions and the reference work list.
#include "json_schema/lower.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "oneapi/tbb/parallel_for.h"
#include "base/env.h"
#include "grammar/terminal_resolve.h"
#include "json_schema_doc/config.h"
#include "json_schema/fragments.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_string/key_colon.h"
#include "json_schema_doc/load.h"
#include "json_schema/lower_core.h"
#include "json_schema/numeric_range.h"
#include "json_schema/one_of_coerce.h"
#include "json_schema_string/overlap.h"
#include "json_schema_string/partitions.h"
#include "json_schema_doc/preflight.h"
#include "json_schema_string/string_format.h"
#include "json_schema/string_lower.h"
#include "json_schema_string/string_spellings.h"
#include "json_schema_string/string_split.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

using namespace lowering;
using grammar::NamedGrammar;
using grammar::NamedRule;
using grammar::Quantifier;

// Discriminated anyOf payloads: from this many on, without references,
// lowered in isolated chunks in parallel; always this many chunks, each
// numbering its names in a namespace of its own.
constexpr size_t kParallelPayloads = 64;
constexpr size_t kPayloadChunks = 4;
constexpr uint64_t kPayloadNamespaceBase = 1000000000;
constexpr uint64_t kPayloadNamespaceSize = 1000000;

// Whether a number lies within the bounds of `n` and is a multiple of its
// multipleOf (as exact decimals, as the lowered expressions compare).
bool number_fits(const NumberSchema& n, const JsonValue& v) {
  const double d = v.number_as_double();
  if (n.minimum && (n.exclusive_minimum ? !(d > *n.minimum) : !(d >= *n.minimum))) return false;
  if (n.maximum && (n.exclusive_maximum ? !(d < *n.maximum) : !(d <= *n.maximum))) return false;
  if (n.multiple_of && !is_multiple_of(d, *n.multiple_of).value_or(false)) return false;
  for (double m : n.more_multiples)
    if (!is_multiple_of(d, m).value_or(false)) return false;
  return true;
}

class Lowerer final : public LowererCore {
 public:
  using LowererCore::LowererCore;

  // `fragments`: schemas lowered apart, each in an isolated lowering
  // numbered from `fragment_base` (one million names apart), and merged
  // back; the start rule admits the root's values and theirs.
  Result<NamedGrammar> run(const std::vector<const Schema*>& fragments = {}, uint64_t fragment_base = 0) {
    install_builtins();
    Lowered root;
    KESTRUM_TRY(root, lower(doc_.root));
    std::vector<GE> start;
    if (root) start.push_back(std::move(*root));
    for (size_t i = 0; i < fragments.size(); ++i) {
      std::unique_ptr<Lowerer> f = isolated_fragment_lowerer(fragment_base + 1000000 * i);
      Lowered value;
      KESTRUM_TRY(value, f->lower_fragment(*fragments[i]));
      KESTRUM_TRY_VOID(append_isolated_rules(*f));
      if (value) start.push_back(std::move(*value));
    }
    if (start.empty()) return schema_import_error(doc_.root.location(), "the schema admits no value");
    add_rule("start", choice(std::move(start)), false);
    KESTRUM_TRY_VOID(lower_pending_references());
    NamedGrammar g;
    g.start = "start";
    g.rules = std::move(rules_);
    pattern_keys_.assign(partitions_);
    g.terminal_lexer_partitions = std::move(partitions_);
    retain_reachable(g);
    return g;
  }

 private:
  // Another lowering of the same document, apart from this one (it may
  // run on another thread): the same document and configuration, its own
  // rules and caches, the built-in rules, generated names numbered from
  // `counter_base`.
  std::unique_ptr<Lowerer> isolated_fragment_lowerer(uint64_t counter_base) const {
    auto f = std::make_unique<Lowerer>(doc_, config_, counter_base);
    f->install_builtins();
    return f;
  }

  Result<std::vector<Lowered>> lower_discriminator_payloads(const std::vector<const Schema*>& payloads) override {
    const size_t n = payloads.size();
    std::vector<Lowered> out;
    out.reserve(n);
    // Few payloads, payloads that reach other definitions, and any inside
    // an isolated lowering itself (whose names are already numbered apart)
    // are lowered here, in order.
    const bool isolated = name_base_ == 0 && n >= kParallelPayloads &&
                          std::none_of(payloads.begin(), payloads.end(), [](const Schema* p) { return schema_contains_any_ref(*p); });
    if (!isolated) {
      for (const Schema* p : payloads) {
        Lowered e;
        KESTRUM_TRY(e, lower(*p));
        out.push_back(std::move(e));
      }
      return out;
    }
    // Always the same chunks, whatever the pool: chunk k of this call takes
    // the next free namespace of a million names.
    const size_t size = (n + kPayloadChunks - 1) / kPayloadChunks;
    const size_t chunks = (n + size - 1) / size;
    std::vector<uint64_t> bases(chunks);
    for (size_t k = 0; k < chunks; ++k) {
      const uint64_t block = payload_namespaces_ + k;
      if (block > (std::numeric_limits<uint64_t>::max() - kPayloadNamespaceBase) / kPayloadNamespaceSize)
        return Error::internal_invariant("isolated JSON Schema payload namespace overflow");
      bases[k] = kPayloadNamespaceBase + block * kPayloadNamespaceSize;
    }
    payload_namespaces_ += chunks;
    struct Chunk {
      std::unique_ptr<Lowerer> lowerer;
      std::vector<Lowered> values;
      std::optional<Error> error;
    };
    std::vector<Chunk> done(chunks);
    // The per-thread test switches of the caller hold in the workers too.
    const bool split_literals = split_literal_terminals_enabled();
    const UnanchoredPatternSplitMode split_mode = unanchored_pattern_split_mode();
    tbb::parallel_for(size_t{0}, chunks, [&](size_t k) {
      const std::optional<bool> old_split_literals = split_literal_terminals_override();
      const std::optional<UnanchoredPatternSplitMode> old_split_mode = unanchored_pattern_split_mode_override();
      set_split_literal_terminals_override(split_literals);
      set_unanchored_pattern_split_mode_override(split_mode);
      Chunk& c = done[k];
      c.lowerer = isolated_fragment_lowerer(bases[k]);
      for (size_t i = k * size; i < std::min(n, (k + 1) * size); ++i) {
        Result<Lowered> e = c.lowerer->lower(*payloads[i]);
        if (!e.ok()) {
          c.error = e.error();
          break;
        }
        c.values.push_back(std::move(*e));
      }
      set_split_literal_terminals_override(old_split_literals);
      set_unanchored_pattern_split_mode_override(old_split_mode);
    });
    // The first failing chunk in order decides the error.
    for (Chunk& c : done)
      if (c.error) return std::move(*c.error);
    for (Chunk& c : done) {
      KESTRUM_TRY_VOID(append_isolated_rules(*c.lowerer));
      for (Lowered& e : c.values) out.push_back(std::move(e));
    }
    return out;
  }

  // Whether a reference appears anywhere in `root`.
  static bool schema_contains_any_ref(const Schema& root) {
    std::vector<const Schema*> todo{&root};
    while (!todo.empty()) {
      const Schema* s = todo.back();
      todo.pop_back();
      if (s->is_ref()) return true;
      if (s->kind() == Schema::Kind::Assertions) append_child_schemas(s->assertions(), true, todo);
    }
    return false;
  }

  // A schema lowered in this (fragment) lowering, with the references it
  // reaches.
  Result<Lowered> lower_fragment(const Schema& s) {
    Lowered v;
    KESTRUM_TRY(v, lower(s));
    KESTRUM_TRY_VOID(lower_pending_references());
    return v;
  }

  // Moves a finished fragment's rules, partitions and pattern keys into
  // this lowering. A name both have must be the same rule (the built-ins);
  // otherwise "isolated JSON Schema lowering produced conflicting rule
  // {name}". A terminal's partition class is the greater of the two
  // (pattern over literal over other); pattern keys are joined.
  Result<void> append_isolated_rules(Lowerer& f) {
    const size_t before = rules_.size();
    KESTRUM_TRY_VOID(json_schema::append_isolated_rules(rules_, std::move(f.rules_)));
    for (size_t i = before; i < rules_.size(); ++i) rule_index_[rules_[i].name] = i;
    auto rank = [](const std::string& p) { return p == "json_patterns" ? 2 : p == "json_literals" ? 1 : 0; };
    for (auto& [name, p] : f.partitions_) {
      auto [it, fresh] = partitions_.emplace(name, p);
      if (!fresh && rank(p) > rank(it->second)) it->second = p;
    }
    pattern_keys_.merge(f.pattern_keys_);
    return {};
  }

  // Reference targets, breadth first; each is lowered once.
  Result<void> lower_pending_references() {
    while (!pending_.empty()) {
      auto [rule_name, schema] = pending_.front();
      pending_.pop_front();
      Lowered body;
      KESTRUM_TRY(body, lower(*schema));
      if (!body)
        return schema_import_error(schema->location(),
                                   "a referenced schema that admits no value is unsupported");
      rules_[rule_index_.at(rule_name)].expr = std::move(*body);
    }
    return {};
  }

  std::string string_char_regex() const override { return json_string_char_regex(config_.compat()); }

  void install_builtins() {
    const bool compat = config_.compat();
    const std::string string_char = json_string_char_regex(compat);
    auto quoted = [](const char* char_rule) {
      return seq({lit("\""), GE::repeat(ref(char_rule), Quantifier::zero_or_more()), lit("\"")});
    };
    add_rule("JSON_STRING_CHAR", GE::pattern(string_char), true, true);
    add_rule("JSON_STRING", quoted("JSON_STRING_CHAR"), true);
    partitions_["JSON_STRING"] = "json_other";
    if (compat) {
      add_rule("JSON_KEY_STRING_CHAR", GE::pattern(json_string_char_regex(true)), true, true);
      add_rule("JSON_KEY_STRING", quoted("JSON_KEY_STRING_CHAR"), true);
      partitions_["JSON_KEY_STRING"] = "json_other";
    }
    add_rule("JSON_ITEM_SEPARATOR", GE::pattern("(?:, )"), true);
    add_rule("JSON_KEY_SEPARATOR", GE::pattern("(?:: )"), true);
    add_rule("JSON_INTEGER", GE::pattern("-?(0|[1-9][0-9]*)"), true);
    add_rule("JSON_NUMBER", GE::pattern("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?"), true);
    add_rule("JSON_BOOL", choice({lit("true"), lit("false")}), true);
    add_rule("JSON_NULL", lit("null"), true);
    for (const char* t : {"JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_BOOL", "JSON_NULL"})
      partitions_[t] = "json_literals";
    for (const char* t : {"JSON_INTEGER", "JSON_NUMBER"}) partitions_[t] = "json_other";
    auto list = [](GE item, const char* open, const char* close) {
      return seq({lit(open),
                  optional(seq({item, GE::repeat(seq({ref("JSON_ITEM_SEPARATOR"), item}),
                                                 Quantifier::zero_or_more())})),
                  lit(close)});
    };
    add_rule("json_array", list(ref("json_value"), "[", "]"), false);
    add_rule("json_object", list(seq({ref(other_key_colon_terminal({})), ref("json_value")}), "{", "}"),
             false);
    add_rule("json_value", choice({ref("JSON_NULL"), ref("JSON_BOOL"), ref("JSON_NUMBER"),
                                   ref("JSON_STRING"), ref("json_array"), ref("json_object")}),
             false);
  }

  // Drops the rules the start rule does not reach (built-ins included).
  static void retain_reachable(NamedGrammar& g) {
    absl::flat_hash_map<std::string, std::vector<size_t>> by_name;
    for (size_t i = 0; i < g.rules.size(); ++i) by_name[g.rules[i].name].push_back(i);
    std::set<std::string> seen{g.start};
    std::vector<std::string> stack{g.start};
    std::vector<const GE*> exprs;
    while (!stack.empty()) {
      const std::string name = std::move(stack.back());
      stack.pop_back();
      auto it = by_name.find(name);
      if (it == by_name.end()) continue;
      for (size_t i : it->second) exprs.push_back(&g.rules[i].expr);
      while (!exprs.empty()) {
        const GE* e = exprs.back();
        exprs.pop_back();
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, GE::Ref>) {
                if (seen.insert(v.name).second) stack.push_back(v.name);
              } else if constexpr (std::is_same_v<T, GE::Group> || std::is_same_v<T, GE::Repeat>) {
                exprs.push_back(v.expr.get());
              } else if constexpr (std::is_same_v<T, GE::Sequence>) {
                for (const GE& x : v.items) exprs.push_back(&x);
              } else if constexpr (std::is_same_v<T, GE::Choice>) {
                for (const GE& x : v.alternatives) exprs.push_back(&x);
              } else if constexpr (std::is_same_v<T, GE::Exclude>) {
                exprs.push_back(v.expr.get());
                exprs.push_back(v.exclude.get());
              } else if constexpr (std::is_same_v<T, GE::Intersect>) {
                exprs.push_back(v.expr.get());
                exprs.push_back(v.intersect.get());
              } else if constexpr (std::is_same_v<T, GE::SeparatedSequence>) {
                exprs.push_back(v.separator.get());
                for (const auto& item : v.items) exprs.push_back(&item.expr);
              } else if constexpr (std::is_same_v<T, GE::ExprNFA>) {
                for (const GE& x : v.nfa->symbols) exprs.push_back(&x);
              }
            },
            e->variant());
      }
    }
    std::vector<NamedRule> kept;
    for (NamedRule& r : g.rules)
      if (seen.contains(r.name)) kept.push_back(std::move(r));
    g.rules = std::move(kept);
    for (auto it = g.terminal_lexer_partitions.begin(); it != g.terminal_lexer_partitions.end();) {
      it = seen.contains(it->first) ? std::next(it) : g.terminal_lexer_partitions.erase(it);
    }
  }

  // ---- References.

  // The schema a local reference names, or an import error.
  Result<const Schema*> resolve_target(const std::string& ref_text, const std::string& location) {
    if (ref_text == "#") return &doc_.root;
    for (const SchemaDefinition& d : doc_.definitions)
      if (d.key == ref_text) return &d.schema;
    for (const SchemaDefinition& d : doc_.ref_targets)
      if (d.key == ref_text) return &d.schema;
    return schema_import_error(
        location, cat("unsupported $ref ", quoted_debug(ref_text),
                      ": only references into this document are supported"));
  }

  // Follows a chain of plain references to the first schema that is not
  // one; a chain that comes back to itself admits no value and is refused.
  Result<const Schema*> follow_refs(const Schema& s) override {
    const Schema* cur = &s;
    std::set<std::string> visited;
    while (cur->is_ref()) {
      if (!visited.insert(cur->ref_text()).second)
        return schema_import_error(s.location(), cat("$ref cycle without content through ",
                                                     quoted_debug(cur->ref_text())));
      KESTRUM_TRY(cur, resolve_target(cur->ref_text(), cur->location()));
    }
    return cur;
  }

  Result<GE> ref_rule(const Schema& s) {
    KESTRUM_TRY(const Schema* target, follow_refs(s));
    if (target->kind() == Schema::Kind::AcceptAll) return ref("json_value");
    auto it = ref_rules_.find(target);
    if (it != ref_rules_.end()) return ref(it->second);
    std::string name = cat("ref_", name_base_ + ref_rules_.size());
    ref_rules_.emplace(target, name);
    add_rule(name, GE::eps(), false);
    pending_.emplace_back(name, target);
    return ref(name);
  }

  // ---- Dispatch.

  Result<Lowered> lower(const Schema& s) override {
    KESTRUM_TRY_VOID(count_lower_step(s));
    switch (s.kind()) {
      case Schema::Kind::AcceptAll:
        return Lowered(ref("json_value"));
      case Schema::Kind::RejectAll:
        return Lowered();
      case Schema::Kind::Ref: {
        KESTRUM_TRY(const Schema* target, follow_refs(s));
        if (target->kind() == Schema::Kind::RejectAll) return Lowered();
        KESTRUM_TRY(GE r, ref_rule(s));
        return Lowered(std::move(r));
      }
      case Schema::Kind::Assertions:
        break;
    }
    std::optional<SchemaAssertions> merged;
    KESTRUM_TRY(const SchemaAssertions* flat, flattened(s.assertions(), s.location(), merged));
    if (!flat) return Lowered();
    return lower_assertions(*flat, s.location());
  }

  Result<Lowered> lower_assertions(const SchemaAssertions& a, const std::string& loc) override {
    if (a.not_) {
      Result<std::optional<SchemaAssertions>> rest = without_not(a, loc);
      if (rest.ok()) {
        if (!*rest) return Lowered();
        return lower_assertions(**rest, loc);
      }
      std::optional<Lowered> other;
      KESTRUM_TRY(other, lower_other_not(a, loc));
      if (other) return std::move(*other);
      return rest.error();
    }
    if (!a.one_of.empty())
      return schema_import_error(loc, "oneOf is only supported as anyOf (coercion is switched off)");
    if (!a.any_of.empty()) return lower_any_of(a, loc);
    if (a.const_value || a.enum_values) return lower_literals(a, loc);

    std::vector<SchemaType> types;
    bool typed = a.types.has_value();
    if (typed) {
      types = *a.types;
      if (types.empty()) return Lowered();
    } else {
      if (a.object) types.push_back(SchemaType::Object);
      if (a.array) types.push_back(SchemaType::Array);
      if (a.string) types.push_back(SchemaType::String);
      if (a.number) types.push_back(SchemaType::Number);
      if (types.empty()) return Lowered(ref("json_value"));
      if (types.size() > 1) {
        // Each family's keywords constrain only values of that type: every
        // type, each with its own keywords.
        types = {SchemaType::Null,  SchemaType::Boolean, SchemaType::Object,
                 SchemaType::Array, SchemaType::String,  SchemaType::Number};
        typed = true;
      }
    }
    std::vector<GE> alts;
    const bool has_number = std::find(types.begin(), types.end(), SchemaType::Number) != types.end();
    for (SchemaType t : types) {
      // A number alternative already covers the integers.
      if (t == SchemaType::Integer && has_number) continue;
      Lowered l;
      KESTRUM_TRY(l, lower_for_type(t, a, loc));
      if (l) alts.push_back(std::move(*l));
    }
    if (!typed) {
      // An untyped single-family schema leaves every other type open. In
      // the compatibility mode, a lone number or format-only string family
      // stands for that type alone.
      const SchemaType f = types[0];
      const bool alone =
          config_.compat() &&
          (f == SchemaType::Number ||
           (f == SchemaType::String && a.string->format && !a.string->pattern &&
            a.string->min_length == 0 && !a.string->max_length));
      if (!alone) {
        const std::pair<SchemaType, const char*> generic[] = {
            {SchemaType::Object, "json_object"}, {SchemaType::Array, "json_array"},
            {SchemaType::String, "JSON_STRING"}, {SchemaType::Number, "JSON_NUMBER"},
            {SchemaType::Boolean, "JSON_BOOL"},  {SchemaType::Null, "JSON_NULL"}};
        for (const auto& [t, rule] : generic)
          if (t != f) alts.push_back(ref(rule));
      }
    }
    if (alts.empty()) return Lowered();
    return Lowered(choice(std::move(alts)));
  }

  // Whether a literal satisfies the sibling keywords of const/enum; an
  // import error where the check is not implemented for that value.
  Result<bool> literal_fits(const SchemaAssertions& a, const JsonValue& v, const std::string& loc) override {
    if (a.types) {
      bool any = false;
      for (SchemaType t : *a.types) {
        switch (t) {
          case SchemaType::Null: any |= v.is_null(); break;
          case SchemaType::Boolean: any |= v.is_bool(); break;
          case SchemaType::Object: any |= v.is_object(); break;
          case SchemaType::Array: any |= v.is_array(); break;
          case SchemaType::String: any |= v.is_string(); break;
          case SchemaType::Number: any |= v.is_number(); break;
          case SchemaType::Integer: any |= v.is_number() && json_number_is_integral(v); break;
        }
      }
      if (!any) return false;
    }
    if (a.string && v.is_string()) {
      Result<bool> fits = string_value_satisfies_schema(v, *a.string, regex_cache_);
      if (!fits.ok()) return framed(fits.error(), loc);
      if (!*fits) return false;
    }
    if (a.number && v.is_number() && !number_fits(*a.number, v)) return false;
    if ((a.object && v.is_object()) || (a.array && v.is_array()))
      return schema_import_error(loc,
                                 "object or array keywords beside const or enum are unsupported");
    return true;
  }

  Result<Lowered> lower_literals(const SchemaAssertions& a, const std::string& loc) {
    std::vector<JsonValue> values;
    if (a.const_value) {
      if (a.enum_values &&
          std::none_of(a.enum_values->begin(), a.enum_values->end(),
                       [&](const JsonValue& w) { return same_json_value(*a.const_value, w); }))
        return Lowered();
      values.push_back(*a.const_value);
    } else {
      values = *a.enum_values;
    }
    std::vector<GE> alts;
    std::set<std::string> texts;
    for (const JsonValue& v : values) {
      KESTRUM_TRY(bool fits, literal_fits(a, v, loc));
      if (!fits) continue;
      for (std::string& t : literal_texts(v))
        if (texts.insert(t).second) alts.push_back(lit(std::move(t)));
    }
    if (alts.empty()) return Lowered();
    return Lowered(choice(std::move(alts)));
  }

  // The texts of one literal value. A number is written in each form a
  // producer may use for that value: an integral value both as an integer
  // and with ".0" (1 and 1.0 are the same JSON Schema value).
  static std::vector<std::string> literal_texts(const JsonValue& v) {
    if (v.is_number() && json_number_is_integral(v)) {
      std::optional<int64_t> i = json_integer_value(v);
      if (i || v.kind() == JsonValue::Kind::Unsigned) {
        const std::string digits = v.kind() == JsonValue::Kind::Unsigned
                                       ? std::to_string(v.as_unsigned())
                                       : std::to_string(*i);
        if (std::fabs(v.number_as_double()) < 1e16) return {digits, digits + ".0"};
        return {digits, json_float_text(v.number_as_double())};
      }
    }
    return {json_text(v)};
  }

  // ---- Types.

  Result<Lowered> lower_for_type(SchemaType t, const SchemaAssertions& a, const std::string& loc) override {
    switch (t) {
      case SchemaType::Null:
        return Lowered(ref("JSON_NULL"));
      case SchemaType::Boolean:
        return Lowered(ref("JSON_BOOL"));
      case SchemaType::String:
        return lower_string(a.string, loc);
      case SchemaType::Number:
      case SchemaType::Integer:
        return lower_number(t == SchemaType::Integer, a.number, loc);
      case SchemaType::Array:
        return lower_array(a.array, loc);
      case SchemaType::Object:
        return lower_object(a.object, loc);
    }
    return Lowered();
  }

  Result<Lowered> lower_string(const std::optional<StringSchema>& s, const std::string& loc) {
    if (!s) return Lowered(ref("JSON_STRING"));
    return strings_.lower_string(*s, loc);
  }

  StringLowering& strings() override { return strings_; }

  // The intersection of terminal bodies, the operands past the second
  // meeting internal terminals named after `part_stem`.
  GE intersect_all(std::vector<GE> parts, const char* part_stem) {
    return json_schema::intersect_all(std::move(parts),
                                      [&](GE body) { return expr_terminal(part_stem, std::move(body), true); });
  }

  Result<Lowered> lower_number(bool integer, const std::optional<NumberSchema>& n,
                               const std::string& loc) {
    const char* generic = integer ? "JSON_INTEGER" : "JSON_NUMBER";
    if (!n || (!n->minimum && !n->maximum && !n->multiple_of)) return Lowered(ref(generic));
    // multipleOf 1 means an integer.
    std::vector<double> multiples;
    if (n->multiple_of) multiples.push_back(*n->multiple_of);
    multiples.insert(multiples.end(), n->more_multiples.begin(), n->more_multiples.end());
    const bool as_integer = integer || std::find(multiples.begin(), multiples.end(), 1.0) != multiples.end();
    std::erase(multiples, 1.0);
    const bool other_multiple = !multiples.empty();
    std::optional<GE> range;
    if (n->minimum || n->maximum) {
      if (as_integer) {
        KESTRUM_TRY(IntegerBounds b, integer_bounds(*n, loc));
        if (b.lo || b.hi) {
          std::optional<std::string> re = integer_range_regex(b.lo, b.hi);
          if (!re) return Lowered();
          range = GE::pattern(std::move(*re));
        }
      } else {
        std::optional<GE> body;
        KESTRUM_TRY(body, number_range_expr(*n, loc));
        if (!body) return Lowered();
        range = std::move(body);
      }
    }
    if (!other_multiple) {
      if (!range) return Lowered(ref("JSON_INTEGER"));
      return Lowered(ref(expr_terminal(as_integer ? "JSON_INTEGER_RANGE" : "JSON_NUMBER_RANGE",
                                       std::move(*range))));
    }
    // Automaton bodies must be whole rules: the intersections refer to
    // them from internal terminals.
    std::vector<GE> parts;
    if (as_integer && !range) range = GE::pattern("-?(0|[1-9][0-9]*)");
    if (range) parts.push_back(std::move(*range));
    for (double m : multiples) {
      KESTRUM_TRY(GE multiple, multiple_of_expr(m, loc));
      if (parts.empty() && multiples.size() == 1)
        return Lowered(ref(expr_terminal("JSON_MULTIPLE", std::move(multiple))));
      parts.push_back(ref(expr_terminal("JSON_MULTIPLE_OF", std::move(multiple), true)));
    }
    return Lowered(ref(expr_terminal("JSON_MULTIPLE", intersect_all(std::move(parts), "json_number_constrained_part"))));
  }

  Result<Lowered> lower_array(const std::optional<ArraySchema>& arr, const std::string& loc) {
    if (!arr) return Lowered(ref("json_array"));
    if (arr->prefix_items.empty()) {
      std::optional<GE> whole;
      KESTRUM_TRY(whole, whole_string_array(*arr));
      if (whole) return Lowered(std::move(*whole));
    }
    const uint64_t k_all = arr->prefix_items.size();
    std::vector<GE> prefix;
    uint64_t cap = UINT64_MAX;  // most elements possible
    for (uint64_t i = 0; i < k_all; ++i) {
      Lowered l;
      KESTRUM_TRY(l, lower(arr->prefix_items[i]));
      if (!l) {
        cap = i;
        break;
      }
      prefix.push_back(std::move(*l));
    }
    std::optional<GE> item;
    if (cap == UINT64_MAX) {
      Lowered l;
      KESTRUM_TRY(l, lower(arr->items));
      if (l) {
        item = std::move(*l);
      } else {
        cap = k_all;
      }
    }
    uint64_t max = arr->max_items.value_or(UINT64_MAX);
    max = std::min(max, cap);
    const uint64_t min = arr->min_items;
    if (min > max) return Lowered();
    const uint64_t k = std::min<uint64_t>(prefix.size(), max);
    const GE sep = ref("JSON_ITEM_SEPARATOR");
    // The elements after the k-th: repeats of ", item".
    GE tail = GE::eps();
    if (max > k && item) {
      const uint64_t lo = min > k ? min - k : 0;
      const std::optional<uint64_t> hi =
          max == UINT64_MAX ? std::nullopt : std::optional<uint64_t>(max - k);
      if (k == 0) {
        // The first element has no separator.
        GE rest = GE::repeat(seq({sep, *item}),
                             Quantifier::range(lo > 0 ? lo - 1 : 0,
                                               hi ? std::optional<uint64_t>(*hi - 1) : std::nullopt));
        GE body = seq({*item, std::move(rest)});
        if (lo == 0) body = optional(std::move(body));
        return Lowered(seq({lit("["), std::move(body), lit("]")}));
      }
      tail = GE::repeat(seq({sep, *item}), Quantifier::range(lo, hi));
    }
    if (k == 0) return Lowered(seq({lit("["), lit("]")}));
    // Prefix elements from the last one back: ", p_i" then what follows,
    // optional where the array may end before element i.
    GE after = std::move(tail);
    for (uint64_t i = k; i-- > 1;) {
      GE here = seq({sep, prefix[i], std::move(after)});
      after = i >= min ? optional(std::move(here)) : std::move(here);
    }
    GE body = seq({prefix[0], std::move(after)});
    if (min == 0) body = optional(std::move(body));
    return Lowered(seq({lit("["), std::move(body), lit("]")}));
  }

  // An array of plain string items as one terminal from "[" to "]", or as
  // a first-item and a next-item terminal with the count in the grammar,
  // while the lexer automaton stays small; none when the items or counts
  // do not allow it (the general form then applies).
  Result<std::optional<GE>> whole_string_array(const ArraySchema& arr) {
    using Out = std::optional<GE>;
    using Partition = JsonTerminalPartitionClass;
    const uint64_t min = arr.min_items;
    const std::optional<uint64_t> max = arr.max_items;
    const uint64_t chunk_items = std::max<uint64_t>(2, config_.repeat_chunk);
    // Counts stay inside the terminal only while they are small.
    if ((max && *max < min) || min > chunk_items) return Out();
    const Schema& s = arr.items;
    if (s.kind() != Schema::Kind::Assertions) return Out();
    std::optional<SchemaAssertions> merged;
    KESTRUM_TRY(const SchemaAssertions* flat, flattened(s.assertions(), s.location(), merged));
    if (!flat) return Out();
    const SchemaAssertions& a = *flat;
    if (!a.string || !a.types || a.types->empty() || a.const_value || a.enum_values || a.object || a.array ||
        a.has_combinators() ||
        !std::all_of(a.types->begin(), a.types->end(), [](SchemaType t) { return t == SchemaType::String; }))
      return Out();
    StringLowering& str = strings();
    std::optional<StringLowering::IsolatedArrayItem> isolated;
    KESTRUM_TRY(isolated, str.lower_isolated_array_string_item_expr(*a.string, s.location()));
    if (isolated && !isolated->bounded_format) {
      const uint64_t limit = config_.pattern_max_length_complexity_limit;
      bool direct = false;
      if (isolated->score) {
        const uint64_t score = *isolated->score, u = std::max<uint64_t>(max.value_or(1), 1);
        const bool overflow = score != 0 && u > UINT64_MAX / score;
        direct = overflow ? limit == UINT64_MAX : score * u <= limit;
        direct = direct && (!max || *max <= kMaxWholeArrayItems);
      } else {
        direct = !max || *max <= chunk_items;
      }
      if (direct) return Out(homogeneous_array_terminal(isolated->expr, min, max, Partition::Pattern));
      if (!env_present("KESTRUM_DISABLE_CONTEXTUAL_ARRAY_TERMINALS") && (!isolated->score || *isolated->score <= limit))
        return Out(contextual_array_terminals(isolated->expr, min, max));
    }
    const bool bounded = max && *max >= 2 && !config_.dynamic_compile && *max <= chunk_items;
    if (!bounded && !(!max && min == 0)) return Out();
    std::optional<StringLowering::InlineArrayItem> item;
    KESTRUM_TRY(item, str.lower_inline_bounded_array_string_item_expr(*a.string, s.location()));
    if (!item) return Out();
    return Out(homogeneous_array_terminal(item->expr, min, max, item->partition));
  }

  // A bounded repeat of items inside one lexer terminal past this count
  // is left to the grammar.
  static constexpr uint64_t kMaxWholeArrayItems = 1024;

  std::string array_terminal(const std::string& stem, GE body, JsonTerminalPartitionClass p) {
    const std::string name = expr_terminal(stem, std::move(body));
    if (p == JsonTerminalPartitionClass::Pattern) partitions_[name] = partition_name(p);
    return name;
  }

  // "[" item (", " item){min-1, max-1} "]", optional as a whole when
  // min is 0; "[]" alone when max is 0.
  GE homogeneous_array_terminal(const GE& item, uint64_t min, std::optional<uint64_t> max,
                                JsonTerminalPartitionClass p) {
    if (max && *max == 0) return seq({lit("["), lit("]")});
    const uint64_t lo = min > 0 ? min - 1 : 0;
    GE body = seq({item, GE::repeat(seq({lit(", "), item}),
                                    Quantifier::range(lo, max ? std::optional<uint64_t>(*max - 1) : std::nullopt))});
    if (min == 0) body = optional(std::move(body));
    return ref(array_terminal(max ? "bounded_scalar_array" : "unbounded_scalar_array",
                              seq({lit("["), std::move(body), lit("]")}), p));
  }

  // A terminal for "[" and the first item, one for ", " and each further
  // item; the count is kept by the grammar.
  GE contextual_array_terminals(const GE& item, uint64_t min, std::optional<uint64_t> max) {
    if (max && *max == 0) return lit("[]");
    const GE first = ref(array_terminal("contextual_array_first_item", seq({lit("["), item}),
                                        JsonTerminalPartitionClass::Pattern));
    const GE next = ref(array_terminal("contextual_array_next_item", seq({lit(", "), item}),
                                       JsonTerminalPartitionClass::Pattern));
    std::vector<GE> items{first};
    if (max) {
      items.push_back(GE::repeat(next, Quantifier::range(min > 0 ? min - 1 : 0, *max - 1)));
    } else {
      if (min >= 2) items.push_back(GE::repeat(next, Quantifier::range(min - 1, min - 1)));
      items.push_back(GE::repeat(next, Quantifier::zero_or_more()));
    }
    items.push_back(lit("]"));
    GE all = seq(std::move(items));
    if (min == 0) return choice({lit("[]"), std::move(all)});
    return all;
  }

  // The key-colon of the keys of `o` that are neither listed nor matched
  // by a pattern; none when there is no such key.
  Result<std::optional<GE>> additional_key_colon(const ObjectSchema& o, const std::vector<std::string>& names,
                                                 const std::string& loc) override {
    std::vector<std::string> patterns;
    for (const PatternPropertySchema& pp : o.pattern_properties) patterns.push_back(pp.pattern);
    Result<std::optional<GE>> r =
        key_colons_.lower_additional_key_colon(std::set<std::string>(names.begin(), names.end()), patterns);
    if (!r.ok()) return framed(r.error(), loc);
    return r;
  }

  Result<GE> pattern_key_colon_appearance(const std::string& pattern, const std::set<std::string>& literal_keys,
                                          const std::string& loc) override {
    Result<GE> r = key_colons_.lower_pattern_key_colon_appearance(pattern, literal_keys);
    if (!r.ok()) return framed(r.error(), loc);
    return r;
  }
  bool is_document_key_name(const std::string& name) const override {
    return key_colons_.scan().names.contains(name);
  }

  // The rules the string and key-colon builders add.
  class Sink final : public StringRuleSink {
   public:
    explicit Sink(Lowerer& l) : l_(l) {}
    void add_terminal(const std::string& name, GE body, std::optional<JsonTerminalPartitionClass> p) override {
      l_.add_rule(name, std::move(body), true, !p.has_value());
      if (p) l_.partitions_[name] = partition_name(*p);
    }
    void add_nonterminal(const std::string& name, GE body) override { l_.add_rule(name, std::move(body), false); }
    bool has_rule(const std::string& name) const override { return l_.rule_index_.contains(name); }

   private:
    Lowerer& l_;
  };

  PatternPartitionKeys pattern_keys_;
  // Payload namespaces handed out so far by lower_discriminator_payloads.
  uint64_t payload_namespaces_ = 0;
  Sink sink_{*this};
  KeyColons key_colons_{sink_, regex_cache_, scan_shared_keys(doc_), "JSON_KEY_COLON",
                        json_string_char_regex(config_.compat()), config_.compat(), name_base_};
  StringLowering strings_{sink_, config_, pattern_keys_, key_colons_.scan().shared_pattern_partition_keys,
                          [this](const std::string& stem, GE body, bool internal) {
                            return expr_terminal(stem, std::move(body), internal);
                          },
                          name_base_};
};

}  // namespace

Result<NamedGrammar> lower_schema_document(const SchemaDocument& doc, const JsonSchemaConfig& config) {
  return Lowerer(doc, config).run();
}

Result<NamedGrammar> lower_schema_document_with_isolated_fragments(const SchemaDocument& doc,
                                                                   const std::vector<std::string>& fragment_refs,
                                                                   const JsonSchemaConfig& config,
                                                                   uint64_t counter_base) {
  std::vector<const Schema*> fragments;
  for (const std::string& r : fragment_refs) {
    const Schema* found = nullptr;
    for (const SchemaDefinition& d : doc.definitions)
      if (d.key == r) found = &d.schema;
    if (!found) return schema_import_error("#", cat("no definition ", quoted_debug(r)));
    fragments.push_back(found);
  }
  return Lowerer(doc, config).run(fragments, counter_base);
}

Result<NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view text) {
  // TODO: decide whether this entry turns the run-time lowering options on (it changes every compiled grammar).
  const JsonSchemaConfig config = JsonSchemaConfig::from_env();
  KESTRUM_TRY(JsonValue doc, parse_json(text));
  DocumentFeatures features;
  scan_document_features(doc, features);
  if (features.has_one_of && config.coerce_one_of_to_any_of) {
    doc = coerce_one_of_to_any_of_schema_node(doc);
    features = DocumentFeatures{};
    scan_document_features(doc, features);
  }
  // The compatible mode's object lowering needs the patterns of one map to
  // be disjoint.
  if (config.compat() && !contains_kubernetes_schema_props_pattern_overlap(doc))
    KESTRUM_TRY_VOID(walk_schema_for_pattern_properties(doc));
  KESTRUM_TRY_VOID(check_schema_size(doc));
  KESTRUM_TRY(SchemaDocument loaded, load_document_with_features(doc, features));
  return lower_schema_document(loaded, config);
}

}  // namespace kestrum::json_schema
