// String values and fused member terminals.
#include "json_schema/string_lower.h"

#include <algorithm>
#include <utility>

#include "json_schema_doc/json_value.h"
#include "json_schema/lower.h"
#include "json_schema/lower_core.h"
#include "json_schema_string/string_format.h"
#include "json_schema_string/string_pattern.h"
#include "json_schema_string/string_pattern_plan.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;
using grammar::Quantifier;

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
constexpr std::string_view kCompatEscapes = "\\\\[\"\\\\bfnrt]|\\\\u00(?:[01][0-9A-Fa-f]|7[Ff])";
// Strict escapes for counted strings: a length counts characters, so an
// escaped surrogate pair is one character. Lone surrogate escapes are left
// out: a lone high one followed by a low one would read as two characters.
constexpr std::string_view kStrictCountedEscapes =
    "\\\\[\"/\\\\bfnrt]|"
    "\\\\u(?:[0-9A-Ca-cE-Fe-f][0-9A-Fa-f]{3}|[Dd][0-7][0-9A-Fa-f]{2})|"
    "\\\\u[Dd][89ABab][0-9A-Fa-f]{2}\\\\u[Dd][C-Fc-f][0-9A-Fa-f]{2}";

std::string char_regex(std::string_view escapes) { return cat("(?:", kRawChar, "|", escapes, ")"); }

std::string key_colon_text(std::string_view prefix, const std::string& key) {
  return cat(prefix, literal_key_colon_text(key));
}

JsonPatternPartitionKey partition_key(const StringSchema& s) {
  return JsonPatternPartitionKey{s.min_length, s.max_length, s.pattern, s.format};
}

// Bounds the lexer compiler cannot build as one repeat yet.
Result<void> check_length_limit(const StringSchema& s, const std::string& loc) {
  if (s.max_length && *s.max_length >= kMaxBoundedStringLength)
    return Error::compilation(cat("resource limit exceeded: ", loc, ": maxLength ", *s.max_length,
                                  " needs a bounded repeat of ", kMaxBoundedStringLength, " or more characters"));
  if (s.min_length >= kMaxBoundedStringLength)
    return Error::compilation(cat("resource limit exceeded: ", loc, ": minLength ", s.min_length,
                                  " needs a bounded repeat of ", kMaxBoundedStringLength, " or more characters"));
  return {};
}

}  // namespace

std::string json_string_char_regex(bool compat) { return char_regex(compat ? kCompatEscapes : kStrictEscapes); }

std::string json_counted_string_char_regex(bool compat) {
  return char_regex(compat ? kCompatEscapes : kStrictCountedEscapes);
}

GE intersect_all(std::vector<GE> parts, const std::function<std::string(GE)>& internal_terminal) {
  GE acc = std::move(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i >= 2) acc = GE::ref(internal_terminal(std::move(acc)));
    acc = GE::intersect(std::move(acc), std::move(parts[i]));
  }
  return acc;
}

GE prepend_literal_prefix_to_expr(std::string_view prefix, GE e) {
  if (prefix.empty()) return e;
  if (const auto* l = e.get_if<GE::Literal>()) return GE::literal(cat(prefix, l->bytes));
  if (const auto* s = e.get_if<GE::Sequence>()) {
    std::vector<GE> items = s->items;
    if (!items.empty() && items[0].get_if<GE::Literal>()) {
      items[0] = GE::literal(cat(prefix, items[0].get_if<GE::Literal>()->bytes));
    } else {
      items.insert(items.begin(), GE::literal(std::string(prefix)));
    }
    return items.size() == 1 ? std::move(items[0]) : GE::sequence(std::move(items));
  }
  if (const auto* x = e.get_if<GE::Intersect>())
    return GE::intersect(prepend_literal_prefix_to_expr(prefix, *x->expr),
                         prepend_literal_prefix_to_expr(prefix, *x->intersect));
  return GE::sequence({GE::literal(std::string(prefix)), std::move(e)});
}

StringLowering::StringLowering(StringRuleSink& sink, const JsonSchemaConfig& config, PatternPartitionKeys& keys,
                               const std::set<JsonPatternPartitionKey>& shared_value_keys, ExprTerminal expr_terminal,
                               uint64_t counter_base)
    : sink_(sink),
      config_(config),
      keys_(keys),
      shared_value_keys_(shared_value_keys),
      expr_terminal_(std::move(expr_terminal)),
      chunks_(sink, config, "JSON_STRING_COUNTED_CHAR", counter_base),
      splitter_(sink, "JSON_STRING_CHAR", counter_base),
      counter_(counter_base) {}

bool StringLowering::constrained(const StringSchema& s) {
  return s.pattern || !s.more_patterns.empty() || recognized_string_format_body_regex_for_lowering(s.format);
}

namespace {

// The one pattern of a string, or none when it has none or several.
const std::string* single_pattern(const StringSchema& s) {
  if (s.pattern && s.more_patterns.empty()) return &*s.pattern;
  if (!s.pattern && s.more_patterns.size() == 1) return &s.more_patterns[0];
  return nullptr;
}

}  // namespace

std::optional<ComplexPatternPlan> StringLowering::complex_plan(const StringSchema& s) const {
  const std::string* text = single_pattern(s);
  if (!text || !config_.split_complex_patterns || config_.compat() || recognized_string_format_body_regex(s.format))
    return std::nullopt;
  // A pattern that does not parse is reported by the single-terminal
  // lowering, with the same message whichever routes are switched on.
  Result<std::optional<ComplexPatternPlan>> plan = analyze_complex_anchored_pattern(*text, s.min_length, s.max_length);
  if (!plan.ok()) return std::nullopt;
  return std::move(*plan);
}

std::optional<AnchoredPrefixAnySuffixPlan> StringLowering::anchored_prefix_plan(const StringSchema& s) const {
  const std::string* text = single_pattern(s);
  // The dynamic compile keeps its one bounded terminal.
  if (!text || !s.max_length || config_.dynamic_compile || recognized_string_format_body_regex(s.format))
    return std::nullopt;
  return anchored_prefix_any_suffix_bounded_pattern_plan(
      *text, s.min_length, *s.max_length,
      {config_.terminalize_bounded_string_max, config_.string_repeat_chunk, config_.pattern_max_length_complexity_limit});
}

StringLowering::ChunkPlans StringLowering::chunk_plans(const StringSchema& s) const {
  ChunkPlans plans;
  plans.anchored_prefix = anchored_prefix_plan(s);
  if (!plans.anchored_prefix) plans.complex = complex_plan(s);
  return plans;
}

void StringLowering::ensure_counted_char() {
  if (!sink_.has_rule("JSON_STRING_COUNTED_CHAR"))
    sink_.add_terminal("JSON_STRING_COUNTED_CHAR", GE::pattern(json_counted_string_char_regex(config_.compat())),
                       std::nullopt);
}

Result<std::optional<GE>> StringLowering::anchored_prefix_string(const AnchoredPrefixAnySuffixPlan& plan,
                                                                 const StringSchema& s, const std::string& loc) {
  using Out = std::optional<GE>;
  if (plan.max_suffix_chars < plan.min_suffix_chars) return Out();
  KESTRUM_TRY_VOID(check_length_limit(s, loc));
  ensure_counted_char();
  GE open = plan.prefix.items.empty()
                ? GE::literal("\"")
                : GE::sequence({GE::literal("\""), GE::pattern(pattern_node_body_regex(plan.prefix))});
  const std::string open_name = fresh("json_string_anchored_prefix_open");
  sink_.add_terminal(open_name, std::move(open), JsonTerminalPartitionClass::Pattern);
  keys_.record(open_name, partition_key(s));
  const uint64_t free_chars = plan.max_suffix_chars - plan.min_suffix_chars;
  GE rest = GE::sequence({chunks_.split_exact(plan.min_suffix_chars),
                          free_chars == 0 ? GE::literal("\"") : chunks_.split_upto_close(free_chars)});
  const std::string name = fresh("json_string_constrained_bounded");
  sink_.add_nonterminal(name, GE::sequence({GE::ref(open_name), std::move(rest)}));
  return Out(GE::ref(name));
}

std::optional<GE> StringLowering::split_string_expr(const StringSchema& s,
                                                   const std::optional<ComplexPatternPlan>& complex) {
  using Out = std::optional<GE>;
  // A pattern alone whose one long repeat can be built from chunks (the
  // pattern then implies the length bounds), when asked for.
  if (complex)
    return Out(
        splitter_.complex_pattern_expr(*complex, [&](const std::string& name) { keys_.record(name, partition_key(s)); }));
  // A pattern alone that is not anchored at both ends: split terminals.
  const std::string* text = single_pattern(s);
  if (text && s.min_length == 0 && !s.max_length && !recognized_string_format_body_regex_for_lowering(s.format)) {
    Result<ParsedPattern> parsed = parse_pattern(*text);
    if (parsed.ok() && pattern_is_split(*parsed, *text, config_.compat()))
      return Out(splitter_.split_expr(pattern_split_branches(*parsed), unanchored_pattern_split_mode(),
                                      unanchored_pattern_prefix_chunk_size()));
  }
  return Out();
}

Result<std::optional<GE>> StringLowering::constrained_terminal_body(const StringSchema& s, const std::string& loc,
                                                                    bool split) {
  using Out = std::optional<GE>;
  const std::string any = json_string_char_regex(config_.compat());
  std::vector<GE> parts;
  std::vector<const std::string*> texts;
  if (s.pattern) texts.push_back(&*s.pattern);
  for (const std::string& p : s.more_patterns) texts.push_back(&p);
  for (const std::string* text : texts) {
    Result<std::string> body = pattern_body_regex(*text, any);
    if (!body.ok())
      return schema_import_error(loc, cat("unsupported pattern ", quoted_debug(*text), ": ", body.error().message()));
    parts.push_back(GE::pattern(cat("\"", *body, "\"")));
  }
  // One pattern and a maximum length: a pattern whose strings all miss the
  // window gives none; one whose only variable part is a repeat of a
  // fixed-width piece takes the window into that repeat.
  const std::string* text = single_pattern(s);
  // The pattern in force once the window is folded in, parsed; none
  // without a single pattern.
  std::optional<ParsedPattern> effective;
  if (text) {
    Result<ParsedPattern> parsed = parse_pattern(*text);
    if (!parsed.ok()) return Error::internal_invariant(cat("pattern ", quoted_debug(*text), " parsed once only"));
    effective = std::move(*parsed);
  }
  if (text && s.max_length) {
    const ParsedPattern& parsed = *effective;
    const PatternLengthEnvelope relation = pattern_length_envelope_relation(parsed, s.min_length, *s.max_length);
    if (relation == PatternLengthEnvelope::Disjoint) return Out();
    if (relation == PatternLengthEnvelope::Overlapping) {
      if (std::optional<ClampedPattern> c =
              clamp_absolute_single_fixed_width_repetition(parsed, s.min_length, *s.max_length)) {
        if (c->empty) return Out();
        parts[0] = GE::pattern(cat("\"", pattern_node_body_regex(c->pattern.body), "\""));
        effective = std::move(c->pattern);
      } else {
        const uint64_t score = pattern_max_length_complexity_score(parsed, *s.max_length);
        const uint64_t limit = config_.pattern_max_length_hard_complexity_limit;
        if (score > limit)
          return schema_import_error(
              loc, cat("pattern/maxLength requires an exact tokenizer product above the compiler structural budget "
                       "(estimated complexity ",
                       score, ", limit ", limit, "); the length constraint was not dropped"));
      }
    }
  }
  // Where splitting is allowed, a pattern the string lowering splits when
  // it stands alone is built from the same pieces here, as internal
  // terminals inside this one: the bound and the format below meet the
  // whole composition.
  if (split && effective && pattern_is_split(*effective, *text, config_.compat()))
    parts[0] = splitter_.split_expr(pattern_split_branches(*effective), unanchored_pattern_split_mode(),
                                    unanchored_pattern_prefix_chunk_size(), /*internal=*/true);
  // The length bound, left out where the pattern in force alone keeps its
  // strings inside the window.
  const std::string c = json_counted_string_char_regex(config_.compat());
  const std::optional<std::string> bound =
      effective ? cheap_pattern_length_bound_body_regex(*effective, c, s.min_length, s.max_length)
      : s.min_length > 0 || s.max_length ? std::optional(bounded_json_string_body_regex(c, s.min_length, s.max_length))
                                         : std::nullopt;
  if (bound) {
    KESTRUM_TRY_VOID(check_length_limit(s, loc));
    parts.push_back(GE::pattern(cat("\"", *bound, "\"")));
  }
  // A recognised format narrows the string to its lowering text; other
  // format names are annotations.
  if (std::optional<std::string_view> f = recognized_string_format_body_regex_for_lowering(s.format)) {
    Result<std::string> body = pattern_body_regex(cat("^(?:", *f, ")$"), any);
    if (!body.ok()) return Error::internal_invariant(cat("format ", *s.format, ": ", body.error().message()));
    parts.push_back(GE::pattern(cat("\"", *body, "\"")));
  }
  if (parts.empty()) return Out(GE::ref("JSON_STRING"));
  return Out(intersect_all(std::move(parts), [&](GE body) {
    return expr_terminal_("json_string_constrained_part", std::move(body), true);
  }));
}

Result<std::optional<GE>> StringLowering::lower_string(const StringSchema& s, const std::string& loc) {
  if (s.max_length && *s.max_length < s.min_length) return std::optional<GE>();
  return lower_planned_string(s, chunk_plans(s), loc);
}

Result<std::optional<GE>> StringLowering::lower_planned_string(const StringSchema& s, const ChunkPlans& plans,
                                                               const std::string& loc) {
  using Out = std::optional<GE>;
  // A fixed prefix and then any characters under a long maxLength: the
  // prefix in one terminal, the rest counted by chunks.
  if (plans.anchored_prefix) return anchored_prefix_string(*plans.anchored_prefix, s, loc);
  if (std::optional<GE> split = split_string_expr(s, plans.complex)) return split;
  // Long bounds without a pattern or format: chunks the grammar repeats.
  if (!constrained(s) && s.max_length && !config_.dynamic_compile && !chunks_.small(*s.max_length)) {
    KESTRUM_TRY_VOID(check_length_limit(s, loc));
    ensure_counted_char();
    return Out(chunks_.bounded(s.min_length, *s.max_length));
  }
  std::optional<GE> body;
  KESTRUM_TRY(body, constrained_terminal_body(s, loc, /*split=*/true));
  if (!body) return Out();
  if (const auto* r = body->get_if<GE::Ref>(); r && r->name == "JSON_STRING") return body;
  const bool has_pattern = s.pattern || !s.more_patterns.empty();
  const bool has_format = recognized_string_format_body_regex_for_lowering(s.format).has_value();
  const char* stem = has_pattern ? "JSON_STRING_PATTERN" : has_format ? "JSON_STRING_FORMAT" : "JSON_STRING_LEN";
  const std::string name = expr_terminal_(stem, std::move(*body), false);
  if (has_pattern || has_format) keys_.record(name, partition_key(s));
  return Out(GE::ref(name));
}

Result<std::optional<StringLowering::IsolatedArrayItem>> StringLowering::lower_isolated_array_string_item_expr(
    const StringSchema& s, const std::string& loc) {
  using Out = std::optional<IsolatedArrayItem>;
  if (s.max_length && *s.max_length < s.min_length) return Out();
  if (complex_plan(s)) return Out();
  IsolatedArrayItem item;
  if (s.pattern || !s.more_patterns.empty()) {
    const std::string* text = single_pattern(s);
    if (!text) return Out();
    Result<ParsedPattern> parsed = parse_pattern(*text);
    // An unreadable pattern is reported by the string lowering itself.
    if (!parsed.ok() || !parsed->anchored_start || !parsed->anchored_end) return Out();
    item.score = pattern_array_repeat_complexity_score(*parsed, s.max_length);
  } else if (recognized_string_format_body_regex_for_lowering(s.format)) {
    item.bounded_format = s.max_length.has_value();
  } else {
    return Out();
  }
  std::optional<GE> body;
  KESTRUM_TRY(body, constrained_terminal_body(s, loc, /*split=*/false));
  if (!body) return Out();
  item.expr = std::move(*body);
  return Out(std::move(item));
}

Result<std::optional<StringLowering::InlineArrayItem>> StringLowering::lower_inline_bounded_array_string_item_expr(
    const StringSchema& s, const std::string& loc) {
  using Out = std::optional<InlineArrayItem>;
  if (s.max_length && *s.max_length < s.min_length) return Out();
  const bool has_format = recognized_string_format_body_regex_for_lowering(s.format).has_value();
  JsonTerminalPartitionClass partition = JsonTerminalPartitionClass::Pattern;
  if (s.pattern || !s.more_patterns.empty()) {
    if (config_.compat() || !single_pattern(s)) return Out();
    if (s.min_length > 0 || s.max_length || s.format || complex_plan(s)) return Out();
  } else if (has_format) {
    if (s.max_length || s.min_length > 0) return Out();
  } else {
    // A plain string: only lengths the one-terminal form keeps small.
    const uint64_t m = s.min_length, c = config_.string_repeat_chunk;
    if (s.max_length) {
      const uint64_t big = *s.max_length;
      if (config_.dynamic_compile && !s.format) return Out();
      if (!config_.dynamic_compile && big > std::max<uint64_t>(config_.terminalize_bounded_string_max, 64) &&
          (c < big || m > c))
        return Out();
    } else if (m > c) {
      // A long required length repeated per item would swell the lexer.
      return Out();
    }
    partition = JsonTerminalPartitionClass::Other;
  }
  std::optional<GE> body;
  KESTRUM_TRY(body, constrained_terminal_body(s, loc, /*split=*/false));
  if (!body) return Out();
  return Out(InlineArrayItem{std::move(*body), partition});
}

GE StringLowering::lower_literal_key_colon_with_prefix(std::string_view prefix, const std::string& key) const {
  return GE::literal(key_colon_text(prefix, key));
}

GE StringLowering::lower_literal_key_colon_with_prefix_and_json_string(std::string_view prefix,
                                                                      const std::string& key) {
  if (split_literal_terminals_enabled())
    return GE::sequence({lower_literal_key_colon_with_prefix(prefix, key), GE::ref("JSON_STRING")});
  if (!prefix.empty() && prefix != ", ")
    return GE::sequence({GE::literal(std::string(prefix)), lower_literal_key_colon_with_prefix_and_json_string("", key)});
  GE body = GE::sequence({GE::literal(cat(key_colon_text(prefix, key), "\"")),
                          GE::repeat(GE::ref("JSON_STRING_CHAR"), Quantifier::zero_or_more()), GE::literal("\"")});
  return GE::ref(expr_terminal_("json_property_json_string", std::move(body), false));
}

GE StringLowering::lower_literal_key_colon_with_prefix_and_literal_value(std::string_view prefix,
                                                                        const std::string& key,
                                                                        std::string_view value) const {
  if (split_literal_terminals_enabled())
    return GE::sequence({lower_literal_key_colon_with_prefix(prefix, key), GE::literal(std::string(value))});
  if (!prefix.empty() && prefix != ", ")
    return GE::sequence(
        {GE::literal(std::string(prefix)), lower_literal_key_colon_with_prefix_and_literal_value("", key, value)});
  return GE::literal(cat(key_colon_text(prefix, key), value));
}

Result<std::optional<GE>> StringLowering::lower_literal_key_colon_with_prefix_and_string_schema(
    std::string_view prefix, const std::string& key, const StringSchema& s, const std::string& loc) {
  using Out = std::optional<GE>;
  auto separate = [&](Result<Out> value) -> Result<Out> {
    if (!value.ok()) return value.error();
    if (!*value) return Out();
    return Out(GE::sequence({lower_literal_key_colon_with_prefix(prefix, key), std::move(**value)}));
  };
  if (s.max_length && *s.max_length < s.min_length) return Out();
  // Values kept in several terminals, values whose pattern partition the
  // dynamic compile shares between properties, and plain strings stay
  // apart from their key.
  const ChunkPlans plans = chunk_plans(s);
  const bool shared = config_.dynamic_shared_pattern_values && shared_value_keys_.contains(partition_key(s));
  if (plans.any() || shared || !constrained(s) || split_literal_terminals_enabled())
    return separate(lower_planned_string(s, plans, loc));
  // A pattern or format in one terminal: its body (an unanchored pattern
  // from internal split pieces) joins the key.
  std::optional<GE> value;
  KESTRUM_TRY(value, constrained_terminal_body(s, loc, /*split=*/true));
  if (!value) return Out();
  GE body = prepend_literal_prefix_to_expr(key_colon_text(prefix, key), std::move(*value));
  const std::string name = fresh(s.max_length ? "json_property_string_value_bounded" : "json_property_string_value");
  sink_.add_terminal(name, std::move(body), JsonTerminalPartitionClass::Pattern);
  keys_.record(name, partition_key(s));
  return Out(GE::ref(name));
}

// ---- Listed members.

namespace {

// A top-level choice without its references to one rule.
struct WithoutRef {
  bool found = false;
  std::optional<GE> rest;  // none when nothing remains
};

WithoutRef without_ref_branch(const GE& e, std::string_view name) {
  auto is_ref = [&](const GE& x) {
    const auto* r = x.get_if<GE::Ref>();
    return r && r->name == name;
  };
  if (is_ref(e)) return {true, std::nullopt};
  const auto* c = e.get_if<GE::Choice>();
  if (!c) return {false, e};
  std::vector<GE> kept;
  for (const GE& a : c->alternatives)
    if (!is_ref(a)) kept.push_back(a);
  if (kept.size() == c->alternatives.size()) return {false, e};
  if (kept.empty()) return {true, std::nullopt};
  return {true, choice(std::move(kept))};
}

// `e` without the byte `b` it begins with through a leading literal; none
// when it does not begin so.
std::optional<GE> strip_leading_literal_byte(const GE& e, char b) {
  auto cut = [&](const GE& x) -> std::optional<std::string> {
    const auto* l = x.get_if<GE::Literal>();
    if (!l || l->bytes.empty() || l->bytes[0] != b) return std::nullopt;
    return l->bytes.substr(1);
  };
  if (std::optional<std::string> rest = cut(e)) return rest->empty() ? GE::eps() : GE::literal(std::move(*rest));
  const auto* s = e.get_if<GE::Sequence>();
  if (!s || s->items.empty()) return std::nullopt;
  std::optional<std::string> rest = cut(s->items[0]);
  if (!rest) return std::nullopt;
  std::vector<GE> items;
  items.reserve(s->items.size());
  if (!rest->empty()) items.push_back(GE::literal(std::move(*rest)));
  items.insert(items.end(), s->items.begin() + 1, s->items.end());
  if (items.empty()) return GE::eps();
  return items.size() == 1 ? std::move(items[0]) : GE::sequence(std::move(items));
}

}  // namespace

Result<std::optional<LowererCore::MemberPairs>> LowererCore::lower_member_pairs(const std::string& name,
                                                                             const Schema& s,
                                                                             const std::string& loc,
                                                                             std::optional<GE>* string_value) {
  using Out = std::optional<MemberPairs>;
  StringLowering& str = strings();
  const GE sep = GE::ref("JSON_ITEM_SEPARATOR");
  const GE key = str.lower_literal_key_colon_with_prefix("", name);
  auto later = [&](const GE& value) { return GE::sequence({sep, key, value}); };

  // A string value, with or without other types beside it: the string
  // with a pattern or format, or every value a string, fuses with its key.
  std::optional<SchemaAssertions> merged;
  const SchemaAssertions* flat = nullptr;
  if (s.kind() == Schema::Kind::Assertions) {
    KESTRUM_TRY(flat, flattened(s.assertions(), s.location(), merged));
    if (!flat) return Out();
    const SchemaAssertions& a = *flat;
    std::optional<StringSchema> ss;
    bool all_string = false;
    if (!a.const_value && !a.enum_values && !a.has_combinators()) {
      if (!a.types) {
        if (!a.object && !a.array && !a.number && a.string) {
          ss = *a.string;
          all_string = true;
        }
      } else if (std::find(a.types->begin(), a.types->end(), SchemaType::String) != a.types->end()) {
        ss = a.string.value_or(StringSchema{});
        all_string = std::all_of(a.types->begin(), a.types->end(), [](SchemaType t) { return t == SchemaType::String; });
      }
    }
    const bool constrained = ss && StringLowering::constrained(*ss);
    if (ss && (constrained || all_string)) {
      std::vector<GE> first, then;
      if (constrained) {
        std::optional<GE> f;
        KESTRUM_TRY(f, str.lower_literal_key_colon_with_prefix_and_string_schema("", name, *ss, loc));
        if (f) {
          then.push_back(GE::sequence({sep, *f}));
          first.push_back(std::move(*f));
        }
      } else {
        // No pattern or format: the value stays apart from its key,
        // lowered once for both spellings of the member.
        std::optional<GE> v;
        KESTRUM_TRY(v, str.lower_string(*ss, loc));
        if (v) {
          first.push_back(GE::sequence({key, *v}));
          then.push_back(GE::sequence({str.lower_literal_key_colon_with_prefix(", ", name), *v}));
        }
        if (string_value && a.types) *string_value = std::move(v);
      }
      // The value as a token of its own, for a caller that follows it
      // apart from the key (a typed string-only value).
      if (string_value && constrained && all_string && a.types) {
        Result<std::optional<GE>> v = str.lower_string(*ss, loc);
        if (v.ok()) *string_value = std::move(*v);
      }
      if (!a.types) {
        // Untyped: every other value is allowed too, unless the compatible
        // mode reads a lone format as a string type.
        const bool alone = config_.compat() && ss->format && !ss->pattern && ss->min_length == 0 && !ss->max_length;
        if (!alone) {
          const GE others = choice({GE::ref("json_object"), GE::ref("json_array"), GE::ref("JSON_NUMBER"),
                                    GE::ref("JSON_BOOL"), GE::ref("JSON_NULL")});
          first.push_back(GE::sequence({key, others}));
          then.push_back(later(others));
        }
      } else {
        const bool has_number = std::find(a.types->begin(), a.types->end(), SchemaType::Number) != a.types->end();
        for (SchemaType t : *a.types) {
          if (t == SchemaType::String || (t == SchemaType::Integer && has_number)) continue;
          if (t == SchemaType::Null) {
            first.push_back(str.lower_literal_key_colon_with_prefix_and_literal_value("", name, "null"));
            then.push_back(str.lower_literal_key_colon_with_prefix_and_literal_value(", ", name, "null"));
            continue;
          }
          Lowered v;
          KESTRUM_TRY(v, lower_for_type(t, a, loc));
          if (!v) continue;
          first.push_back(GE::sequence({key, *v}));
          then.push_back(later(*v));
        }
      }
      if (first.empty()) return Out();
      return Out(MemberPairs{choice(std::move(first)), choice(std::move(then))});
    }
  }

  // Any other value: the JSON_STRING and JSON_NULL alternatives of its
  // expression fuse with the key.
  Lowered v;
  if (flat) {
    KESTRUM_TRY(v, lower_flattened(s, *flat));
  } else {
    KESTRUM_TRY(v, lower(s));
  }
  if (!v) return Out();
  const WithoutRef no_string = without_ref_branch(*v, "JSON_STRING");
  const WithoutRef no_null = no_string.rest ? without_ref_branch(*no_string.rest, "JSON_NULL") : WithoutRef{};
  if (!no_string.found && !no_null.found) {
    // An array or object value: its opening bracket joins the key.
    for (char b : {'[', '{'}) {
      std::optional<GE> tail = strip_leading_literal_byte(*v, b);
      if (!tail) continue;
      const std::string_view bracket(&b, 1);
      return Out(
          MemberPairs{GE::sequence({str.lower_literal_key_colon_with_prefix_and_literal_value("", name, bracket), *tail}),
                      GE::sequence({str.lower_literal_key_colon_with_prefix_and_literal_value(", ", name, bracket),
                                    std::move(*tail)})});
    }
    return Out(MemberPairs{GE::sequence({key, *v}), later(*v)});
  }
  std::vector<GE> first, then;
  if (no_string.found) {
    first.push_back(str.lower_literal_key_colon_with_prefix_and_json_string("", name));
    then.push_back(str.lower_literal_key_colon_with_prefix_and_json_string(", ", name));
  }
  if (no_null.found) {
    first.push_back(str.lower_literal_key_colon_with_prefix_and_literal_value("", name, "null"));
    then.push_back(str.lower_literal_key_colon_with_prefix_and_literal_value(", ", name, "null"));
  }
  const std::optional<GE>& rest = no_string.rest ? no_null.rest : no_string.rest;
  if (rest) {
    first.push_back(GE::sequence({key, *rest}));
    then.push_back(later(*rest));
  }
  return Out(MemberPairs{choice(std::move(first)), choice(std::move(then))});
}

}  // namespace kestrum::json_schema
