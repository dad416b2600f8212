// Schema lowering: built-ins, dispatch, assertion merging, per-type
// expressions and the reference work list.
#include "json_schema/lower.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "grammar/terminal_resolve.h"
#include "json_schema/json_value.h"
#include "json_schema/key_colon.h"
#include "json_schema/load.h"
#include "json_schema/numeric_range.h"
#include "json_schema/one_of_coerce.h"
#include "json_schema/overlap.h"
#include "json_schema/partitions.h"
#include "json_schema/preflight.h"
#include "json_schema/string_chunk.h"
#include "json_schema/string_format.h"
#include "json_schema/string_pattern.h"
#include "json_schema/string_spellings.h"
#include "json_schema/string_split.h"
#include "json_schema/text.h"

namespace kestrum::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::NamedRule;
using grammar::Quantifier;
using GE = GrammarExpr;
// A lowered value: none when the schema admits no value at all.
using Lowered = std::optional<GE>;

// One character of a string body written raw or escaped. Everything but
// the escapes is shared by both modes: printable ASCII without the quote
// and backslash, and well-formed UTF-8 of the other scalar values (no
// overlong forms, no surrogates). Controls and DEL are never raw.
constexpr std::string_view kRawChar =
    "[\\x20-\\x21\\x23-\\x5B\\x5D-\\x7E]|[\\xC2-\\xDF][\\x80-\\xBF]|\\xE0[\\xA0-\\xBF][\\x80-\\xBF]|"
    "[\\xE1-\\xEC\\xEE-\\xEF][\\x80-\\xBF]{2}|\\xED[\\x80-\\x9F][\\x80-\\xBF]|"
    "\\xF0[\\x90-\\xBF][\\x80-\\xBF]{2}|[\\xF1-\\xF3][\\x80-\\xBF]{3}|\\xF4[\\x80-\\x8F][\\x80-\\xBF]{2}";
// Strict: every short escape and every \u escape.
constexpr std::string_view kStrictEscapes = "\\\\[\"/\\\\bfnrt]|\\\\u[0-9A-Fa-f]{4}";
// Compatible: no escaped solidus; \u only for U+0000..U+001F and U+007F.
constexpr std::string_view kCompatEscapes =
    "\\\\[\"\\\\bfnrt]|\\\\u00(?:[01][0-9A-Fa-f]|7[Ff])";
// Strict escapes for counted strings: a length counts characters, so an
// escaped surrogate pair is one character. Lone surrogate escapes are left
// out: a lone high one followed by a low one would read as two characters.
constexpr std::string_view kStrictCountedEscapes =
    "\\\\[\"/\\\\bfnrt]|"
    "\\\\u(?:[0-9A-Ca-cE-Fe-f][0-9A-Fa-f]{3}|[Dd][0-7][0-9A-Fa-f]{2})|"
    "\\\\u[Dd][89ABab][0-9A-Fa-f]{2}\\\\u[Dd][C-Fc-f][0-9A-Fa-f]{2}";

std::string char_regex(std::string_view escapes) { return cat("(?:", kRawChar, "|", escapes, ")"); }

GE lit(std::string s) { return GE::literal(std::move(s)); }
GE ref(std::string s) { return GE::ref(std::move(s)); }
GE seq(std::vector<GE> v) { return v.size() == 1 ? std::move(v[0]) : GE::sequence(std::move(v)); }
GE choice(std::vector<GE> v) { return v.size() == 1 ? std::move(v[0]) : GE::choice(std::move(v)); }
GE optional(GE e) { return GE::repeat(std::move(e), Quantifier::optional()); }

bool is_generic_items(const Schema& s) { return s.kind() == Schema::Kind::AcceptAll; }

// A matcher error at a schema location: resource limits stay resource
// limits, the rest become import errors.
Error framed(const Error& e, const std::string& loc) {
  if (e.kind() == Error::Kind::Compilation) return e;
  return schema_import_error(loc, e.message());
}

// Sorted-set style intersection of type lists, integer inside number.
std::vector<SchemaType> intersect_types(const std::vector<SchemaType>& a,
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

class Lowerer {
 public:
  Lowerer(const SchemaDocument& doc, const JsonSchemaConfig& config) : doc_(doc), config_(config) {}

  Result<NamedGrammar> run() {
    install_builtins();
    Lowered root;
    KESTRUM_TRY(root, lower(doc_.root));
    if (!root) return schema_import_error(doc_.root.location(), "the schema admits no value");
    add_rule("start", std::move(*root), false);
    // Reference targets, breadth first; each is lowered once.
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
    NamedGrammar g;
    g.start = "start";
    g.rules = std::move(rules_);
    pattern_keys_.assign(partitions_);
    g.terminal_lexer_partitions = std::move(partitions_);
    retain_reachable(g);
    return g;
  }

 private:
  // ---- Rules.

  void add_rule(std::string name, GE body, bool terminal, bool internal = false) {
    rule_index_[name] = rules_.size();
    rules_.push_back(NamedRule{std::move(name), std::move(body), terminal, internal});
  }

  // A terminal rule for an expression, one per distinct expression.
  // `internal`: used only inside other terminal bodies (no partition).
  std::string expr_terminal(const std::string& stem, GE body, bool internal = false) {
    const std::string key = cat(internal ? "i:" : "t:", body.debug_string());
    auto it = expr_terminals_.find(key);
    if (it != expr_terminals_.end()) return it->second;
    std::string name = cat(stem, "_", expr_terminals_.size());
    expr_terminals_.emplace(key, name);
    add_rule(name, std::move(body), true, internal);
    if (!internal) partitions_[name] = "json_other";
    return name;
  }

  void install_builtins() {
    const bool compat = config_.compat();
    const std::string string_char = char_regex(compat ? kCompatEscapes : kStrictEscapes);
    auto quoted = [](const char* char_rule) {
      return seq({lit("\""), GE::repeat(ref(char_rule), Quantifier::zero_or_more()), lit("\"")});
    };
    add_rule("JSON_STRING_CHAR", GE::pattern(string_char), true, true);
    add_rule("JSON_STRING", quoted("JSON_STRING_CHAR"), true);
    partitions_["JSON_STRING"] = "json_other";
    if (compat) {
      add_rule("JSON_KEY_STRING_CHAR", GE::pattern(char_regex(kCompatEscapes)), true, true);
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

  const char* key_rule() const { return config_.compat() ? "JSON_KEY_STRING" : "JSON_STRING"; }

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
  Result<const Schema*> follow_refs(const Schema& s) {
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
    std::string name = cat("ref_", ref_rules_.size());
    ref_rules_.emplace(target, name);
    add_rule(name, GE::eps(), false);
    pending_.emplace_back(name, target);
    return ref(name);
  }

  // ---- Dispatch.

  Result<Lowered> lower(const Schema& s) {
    // Distributing anyOf siblings copies subtrees, which nesting can
    // multiply: a budget keeps hostile documents from running unbounded.
    if (++lower_calls_ > config_.max_lower_steps)
      return Error::compilation(cat("resource limit exceeded: ", s.location(),
                                    ": the schema needs more than ", config_.max_lower_steps,
                                    " lowering steps"));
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
    std::optional<SchemaAssertions> flat;
    KESTRUM_TRY(flat, flatten(s.assertions(), s.location()));
    if (!flat) return Lowered();
    return lower_assertions(*flat, s.location());
  }

  // The assertions of a branch with its own allOf merged in; none when it
  // admits no value. References are inlined (a cycle of inlining is
  // refused).
  Result<std::optional<SchemaAssertions>> branch_assertions(const Schema& s) {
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

  Result<std::optional<SchemaAssertions>> flatten(const SchemaAssertions& a,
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

  static Schema all_of_schema(const Schema& a, const Schema& b, const std::string& loc) {
    SchemaAssertions w;
    w.all_of.push_back(a);
    w.all_of.push_back(b);
    return Schema::assertions(loc, std::move(w));
  }

  // The conjunction of two assertion sets as one set; none when they
  // contradict; an import error where the conjunction has no exact form
  // here.
  Result<std::optional<SchemaAssertions>> merge(const SchemaAssertions& a,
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
  static std::optional<Schema> additional_schema(const AdditionalProperties& ap, const std::string& loc) {
    if (ap.is_forbidden()) return Schema::reject_all(loc);
    if (ap.is_constrained()) return *ap.schema;
    return std::nullopt;
  }

  // Whether one of the object's patternProperties matches a name.
  Result<bool> pattern_matches(const ObjectSchema& o, const std::string& name, const std::string& loc) {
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
  Result<void> merge_object_keys(ObjectSchema& x, const ObjectSchema& y, const std::string& loc) {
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

  // ---- Assertion sets.

  // `not` of a schema that only lists types: the other types. Every other
  // `not` is refused.
  Result<std::optional<SchemaAssertions>> without_not(const SchemaAssertions& a,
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
  Result<std::optional<Lowered>> lower_other_not(const SchemaAssertions& a, const std::string& loc) {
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
  Result<std::vector<JsonValue>> admitted_literals(const SchemaAssertions& n, const std::string& loc) {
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

  static bool is_excluded(const std::vector<JsonValue>& excluded, const JsonValue& v) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const JsonValue& w) { return same_json_value(v, w); });
  }

  // The siblings' language without the excluded values.
  Result<Lowered> lower_excluding(SchemaAssertions rest, const std::vector<JsonValue>& excluded,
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

  Result<Lowered> lower_assertions(const SchemaAssertions& a, const std::string& loc) {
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
    if (!a.any_of.empty()) {
      SchemaAssertions siblings = a.clone_without_combinators();
      std::vector<GE> alts;
      for (const Schema& b : a.any_of) {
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
  Result<bool> literal_fits(const SchemaAssertions& a, const JsonValue& v, const std::string& loc) {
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

  Result<Lowered> lower_for_type(SchemaType t, const SchemaAssertions& a, const std::string& loc) {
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
    if (s->max_length && *s->max_length < s->min_length) return Lowered();
    std::vector<GE> patterns;
    std::vector<const std::string*> pattern_texts;
    if (s->pattern) pattern_texts.push_back(&*s->pattern);
    for (const std::string& p : s->more_patterns) pattern_texts.push_back(&p);
    for (const std::string* text : pattern_texts) {
      const std::string any = char_regex(config_.compat() ? kCompatEscapes : kStrictEscapes);
      Result<std::string> body = pattern_body_regex(*text, any);
      if (!body.ok())
        return schema_import_error(loc, cat("unsupported pattern ", quoted_debug(*text), ": ",
                                            body.error().message()));
      patterns.push_back(GE::pattern(cat("\"", *body, "\"")));
    }
    // A pattern alone whose one long repeat can be built from chunks (the
    // pattern then implies the length bounds), when asked for.
    if (pattern_texts.size() == 1 && config_.split_complex_patterns && !config_.compat() &&
        !recognized_string_format_body_regex(s->format)) {
      Result<std::optional<ComplexPatternPlan>> plan =
          analyze_complex_anchored_pattern(*pattern_texts[0], s->min_length, s->max_length);
      if (!plan.ok()) return framed(plan.error(), loc);
      if (*plan) return Lowered(splitter_.complex_pattern_expr(**plan));
    }
    // A pattern alone that is not anchored at both ends: split terminals.
    if (pattern_texts.size() == 1 && s->min_length == 0 && !s->max_length &&
        !recognized_string_format_body_regex_for_lowering(s->format)) {
      Result<ParsedPattern> parsed = parse_pattern(*pattern_texts[0]);
      if (parsed.ok() && pattern_is_split(*parsed, *pattern_texts[0], config_.compat()))
        return Lowered(splitter_.split_expr(pattern_split_branches(*parsed), unanchored_pattern_split_mode(),
                                            unanchored_pattern_prefix_chunk_size()));
    }
    std::optional<GE> length;
    if (s->min_length > 0 || s->max_length) {
      if (s->max_length && *s->max_length >= kMaxBoundedStringLength)
        return Error::compilation(cat("resource limit exceeded: ", loc, ": maxLength ",
                                      *s->max_length, " needs a bounded repeat of ",
                                      kMaxBoundedStringLength, " or more characters"));
      if (s->min_length >= kMaxBoundedStringLength)
        return Error::compilation(cat("resource limit exceeded: ", loc, ": minLength ",
                                      s->min_length, " needs a bounded repeat of ",
                                      kMaxBoundedStringLength, " or more characters"));
      const std::string c = char_regex(config_.compat() ? kCompatEscapes : kStrictCountedEscapes);
      // Long bounds without a pattern or format: chunks the grammar repeats.
      if (pattern_texts.empty() && !recognized_string_format_body_regex_for_lowering(s->format) && s->max_length && !config_.dynamic_compile &&
          !chunks_.small(*s->max_length)) {
        if (!rule_index_.contains("JSON_STRING_COUNTED_CHAR")) add_rule("JSON_STRING_COUNTED_CHAR", GE::pattern(c), true, true);
        return Lowered(chunks_.bounded(s->min_length, *s->max_length));
      }
      const std::string count = s->max_length ? cat("{", s->min_length, ",", *s->max_length, "}")
                                              : cat("{", s->min_length, ",}");
      length = GE::pattern(cat("\"", c, count, "\""));
    }
    // A recognised format narrows the string to its lowering text; other
    // format names are annotations.
    std::optional<GE> format;
    if (std::optional<std::string_view> f =
            recognized_string_format_body_regex_for_lowering(s->format)) {
      const std::string any = char_regex(config_.compat() ? kCompatEscapes : kStrictEscapes);
      Result<std::string> body = pattern_body_regex(cat("^(?:", *f, ")$"), any);
      if (!body.ok()) return Error::internal_invariant(cat("format ", *s->format, ": ", body.error().message()));
      format = GE::pattern(cat("\"", *body, "\""));
    }
    const bool has_pattern = !patterns.empty();
    const bool has_format = format.has_value();
    std::vector<GE> parts = std::move(patterns);
    for (std::optional<GE>* p : {&length, &format})
      if (*p) parts.push_back(std::move(**p));
    if (parts.empty()) return Lowered(ref("JSON_STRING"));
    const char* stem = has_pattern ? "JSON_STRING_PATTERN" : has_format ? "JSON_STRING_FORMAT" : "JSON_STRING_LEN";
    const std::string name = expr_terminal(stem, intersect_all(std::move(parts), "json_string_constrained_part"));
    if (has_pattern || has_format)
      pattern_keys_.record(name, JsonPatternPartitionKey{s->min_length, s->max_length, s->pattern, s->format});
    return Lowered(ref(name));
  }

  // The intersection of terminal bodies. Intersections do not nest: each
  // operand past the second meets a reference to an internal terminal
  // that holds the intersection so far.
  GE intersect_all(std::vector<GE> parts, const char* part_stem) {
    GE acc = std::move(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i >= 2) acc = ref(expr_terminal(part_stem, std::move(acc), true));
      acc = GE::intersect(std::move(acc), std::move(parts[i]));
    }
    return acc;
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

  // The key-colon terminal of keys other than `names`: a quoted key and
  // the key separator as one token, so that tokens spanning the closing
  // quote and the colon stay inside one terminal; the listed names are
  // subtracted exactly (their written forms).
  // Listed objects take their additional keys from KeyColons (json_schema/key_colon.h), which shares one document-wide exclusion.
  std::string other_key_colon_terminal(const std::vector<std::string>& names) {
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
        names.empty() ? std::string("JSON_KEY_COLON") : cat("JSON_OTHER_KEY_COLON_", other_key_terminals_.size());
    other_key_terminals_.emplace(id, name);
    GE key_colon = seq({ref(key_rule()), ref("JSON_KEY_SEPARATOR")});
    add_rule(name, names.empty() ? std::move(key_colon) : GE::exclude(std::move(key_colon), choice(std::move(excluded))),
             true);
    partitions_[name] = "json_other";
    return name;
  }

  // The key-colon of the keys of `o` that are neither listed nor matched
  // by a pattern; none when there is no such key.
  Result<std::optional<GE>> additional_key_colon(const ObjectSchema& o, const std::vector<std::string>& names,
                                                 const std::string& loc) {
    std::vector<std::string> patterns;
    for (const PatternPropertySchema& pp : o.pattern_properties) patterns.push_back(pp.pattern);
    Result<std::optional<GE>> r =
        key_colons_.lower_additional_key_colon(std::set<std::string>(names.begin(), names.end()), patterns);
    if (!r.ok()) return framed(r.error(), loc);
    return r;
  }

  // The key expression of `propertyNames` (a string schema), inside a
  // terminal body; none when no key is allowed.
  Result<std::optional<GE>> property_name_keys(const Schema& names, const std::string& loc) {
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
  Result<bool> name_fits(const Schema& names, const std::string& name, const std::string& loc) {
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

  Result<std::optional<ObjectParts>> object_parts(const ObjectSchema& o, const std::string& loc) {
    using Out = std::optional<ObjectParts>;
    const size_t np = o.pattern_properties.size();
    if (np > 3) return schema_import_error(loc, "more than 3 patternProperties are unsupported");
    const std::string any = char_regex(config_.compat() ? kCompatEscapes : kStrictEscapes);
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
        if (value) m.pair = seq({lit(cat(json_string_text(n), ": ")), std::move(*value)});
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
  Result<std::vector<std::vector<Member>>> dependency_variants(const ObjectSchema& o,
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
  Result<Lowered> counted_object(const std::vector<Member>& members, const std::optional<GE>& others,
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

  Result<Lowered> lower_object(const std::optional<ObjectSchema>& obj, const std::string& loc) {
    if (!obj) return Lowered(ref("json_object"));
    const ObjectSchema& o = *obj;
    if (o.max_properties && *o.max_properties < o.min_properties) return Lowered();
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

  const SchemaDocument& doc_;
  const JsonSchemaConfig& config_;
  std::vector<NamedRule> rules_;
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
  PatternPartitionKeys pattern_keys_;
  Sink sink_{*this};
  StringChunks chunks_{sink_, config_, "JSON_STRING_COUNTED_CHAR"};
  PatternSplitter splitter_{sink_, "JSON_STRING_CHAR"};
  KeyColons key_colons_{sink_, regex_cache_, scan_shared_keys(doc_), "JSON_KEY_COLON",
                        char_regex(config_.compat() ? kCompatEscapes : kStrictEscapes), config_.compat()};
};

}  // namespace

Result<NamedGrammar> lower_schema_document(const SchemaDocument& doc, const JsonSchemaConfig& config) {
  return Lowerer(doc, config).run();
}

Result<NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view text) {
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
