// Complex anchored pattern analysis over parsed pattern trees. Trees nest
// no deeper than the parser's group limit, so the recursion is bounded.
#include "json_schema_string/string_pattern_plan.h"

#include <algorithm>

#include "json_schema_doc/json_value.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

constexpr uint64_t kSat = UINT64_MAX;
constexpr uint64_t kMinCount = 24;
constexpr uint64_t kComplexNodes = 256;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kSat - b ? kSat : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kSat / b ? kSat : a * b; }

// A group of one alternative is a capture: look through it, and through a
// concatenation of one item.
const PatternNode& through(const PatternNode& n) {
  const PatternNode* x = &n;
  while ((x->kind == PatternNode::Kind::Group || x->kind == PatternNode::Kind::Concat) && x->items.size() == 1)
    x = &x->items[0];
  return *x;
}

struct RepeatContext {
  PatternNode repeated;
  std::vector<PatternNode> prefix, suffix;
  uint64_t max_count = 0;
};

enum class Found { None, One, Several };

Found extract_unique_repeat(const PatternNode& n0, RepeatContext& out) {
  const PatternNode& n = through(n0);
  if (n.kind == PatternNode::Kind::Repeat) {
    const PatternNode& sub = n.items[0];
    const DecodedCharBounds b = decoded_pattern_length_bounds(sub);
    if (n.min == 0 && n.max && *n.max >= kMinCount && b.min >= 1 && repetition_is_complex(*n.max, sub)) {
      out = RepeatContext{sub, {}, {}, *n.max};
      return Found::One;
    }
    return Found::None;
  }
  if (n.kind != PatternNode::Kind::Concat) return Found::None;
  std::optional<size_t> at;
  RepeatContext inner;
  for (size_t i = 0; i < n.items.size(); ++i) {
    RepeatContext c;
    const Found f = extract_unique_repeat(n.items[i], c);
    if (f == Found::Several || (f == Found::One && at)) return Found::Several;
    if (f == Found::One) {
      at = i;
      inner = std::move(c);
    }
  }
  if (!at) return Found::None;
  out.prefix.assign(n.items.begin(), n.items.begin() + *at);
  out.prefix.insert(out.prefix.end(), inner.prefix.begin(), inner.prefix.end());
  out.suffix = std::move(inner.suffix);
  out.suffix.insert(out.suffix.end(), n.items.begin() + *at + 1, n.items.end());
  out.repeated = std::move(inner.repeated);
  out.max_count = inner.max_count;
  return Found::One;
}

PatternNode concat_of(std::vector<PatternNode> items) {
  PatternNode n;
  n.kind = PatternNode::Kind::Concat;
  n.items = std::move(items);
  return n;
}

}  // namespace

DecodedCharBounds decoded_pattern_length_bounds(const PatternNode& n) {
  switch (n.kind) {
    case PatternNode::Kind::Set:
      return {1, 1};
    case PatternNode::Kind::Concat: {
      DecodedCharBounds out{0, 0};
      for (const PatternNode& i : n.items) {
        const DecodedCharBounds b = decoded_pattern_length_bounds(i);
        out.min = sat_add(out.min, b.min);
        out.max = out.max && b.max ? std::optional<uint64_t>(sat_add(*out.max, *b.max)) : std::nullopt;
      }
      return out;
    }
    case PatternNode::Kind::Group: {
      if (n.items.empty()) return {0, 0};
      DecodedCharBounds out{kSat, 0};
      for (const PatternNode& i : n.items) {
        const DecodedCharBounds b = decoded_pattern_length_bounds(i);
        out.min = std::min(out.min, b.min);
        out.max = out.max && b.max ? std::optional<uint64_t>(std::max(*out.max, *b.max)) : std::nullopt;
      }
      if (out.min == kSat) out.min = 0;
      return out;
    }
    case PatternNode::Kind::Repeat: {
      const DecodedCharBounds s = decoded_pattern_length_bounds(n.items[0]);
      DecodedCharBounds out{sat_mul(s.min, n.min), std::nullopt};
      if (n.max) {
        if (s.max) out.max = sat_mul(*s.max, *n.max);
      } else if (s.max == uint64_t{0}) {
        out.max = 0;
      }
      return out;
    }
  }
  return {};
}

uint64_t pattern_node_count(const PatternNode& n) {
  uint64_t c = 1;
  for (const PatternNode& i : n.items) c = sat_add(c, pattern_node_count(i));
  return c;
}

bool repetition_is_complex(uint64_t max_count, const PatternNode& sub) {
  const DecodedCharBounds b = decoded_pattern_length_bounds(sub);
  if (!b.max || *b.max == b.min) return false;
  return sat_mul(pattern_node_count(sub), max_count) >= kComplexNodes;
}

PatternLengthEnvelope pattern_length_envelope_relation(const ParsedPattern& p, uint64_t min_length,
                                                       uint64_t max_length) {
  const DecodedCharBounds b = decoded_pattern_length_bounds(p.body);
  if (b.min > max_length) return PatternLengthEnvelope::Disjoint;
  // Unanchored ends admit any characters around the match.
  if (!p.anchored_start || !p.anchored_end || !b.max) return PatternLengthEnvelope::Overlapping;
  if (*b.max < min_length) return PatternLengthEnvelope::Disjoint;
  if (b.min >= min_length && *b.max <= max_length) return PatternLengthEnvelope::Contained;
  return PatternLengthEnvelope::Overlapping;
}

std::string bounded_json_string_body_regex(std::string_view body_char, uint64_t min, std::optional<uint64_t> max) {
  const std::string atom = cat("(?:", body_char, ")");
  if (max) return *max == min ? cat(atom, "{", min, "}") : cat(atom, "{", min, ",", *max, "}");
  if (min == 0) return atom + "*";
  if (min == 1) return atom + "+";
  return cat(atom, "{", min, ",}");
}

std::optional<std::string> cheap_pattern_length_bound_body_regex(const ParsedPattern& p, std::string_view body_char,
                                                                 uint64_t min, std::optional<uint64_t> max) {
  if (min == 0 && !max) return std::nullopt;
  if (max && pattern_length_envelope_relation(p, min, *max) == PatternLengthEnvelope::Contained) return std::nullopt;
  return bounded_json_string_body_regex(body_char, min, max);
}

std::optional<uint64_t> fixed_decoded_pattern_length(const PatternNode& n) {
  switch (n.kind) {
    case PatternNode::Kind::Set:
      return 1;
    case PatternNode::Kind::Concat: {
      uint64_t sum = 0;
      for (const PatternNode& i : n.items) {
        const std::optional<uint64_t> f = fixed_decoded_pattern_length(i);
        if (!f || sat_add(sum, *f) == kSat) return std::nullopt;
        sum += *f;
      }
      return sum;
    }
    case PatternNode::Kind::Group: {
      std::optional<uint64_t> common;
      for (const PatternNode& i : n.items) {
        const std::optional<uint64_t> f = fixed_decoded_pattern_length(i);
        if (!f || (common && *common != *f)) return std::nullopt;
        common = f;
      }
      return common;
    }
    case PatternNode::Kind::Repeat: {
      if (!n.max || *n.max != n.min) return std::nullopt;
      const std::optional<uint64_t> f = fixed_decoded_pattern_length(n.items[0]);
      if (!f || sat_mul(*f, n.min) == kSat) return std::nullopt;
      return *f * n.min;
    }
  }
  return std::nullopt;
}

std::optional<ClampedPattern> clamp_absolute_single_fixed_width_repetition(const ParsedPattern& p,
                                                                           uint64_t min_length,
                                                                           uint64_t max_length) {
  using Out = std::optional<ClampedPattern>;
  if (!p.anchored_start || !p.anchored_end) return Out();
  const PatternNode& root = through(p.body);
  std::vector<PatternNode> elements;
  if (root.kind == PatternNode::Kind::Concat) {
    elements = root.items;
  } else {
    elements.push_back(root);
  }
  if (elements.empty()) return Out();
  uint64_t fixed = 0, width = 0;
  std::optional<size_t> at;
  for (size_t i = 0; i < elements.size(); ++i) {
    const PatternNode& e = elements[i];
    const bool variable = e.kind == PatternNode::Kind::Repeat && !(e.max && *e.max == e.min);
    if (!variable) {
      const std::optional<uint64_t> f = fixed_decoded_pattern_length(e);
      if (!f || sat_add(fixed, *f) == kSat) return Out();
      fixed += *f;
      continue;
    }
    if (at) return Out();
    const std::optional<uint64_t> w = fixed_decoded_pattern_length(e.items[0]);
    if (!w || *w == 0) return Out();
    at = i;
    width = *w;
  }
  if (!at) return Out();
  if (max_length < fixed) return Out(ClampedPattern{true, {}});
  const PatternNode& rep = elements[*at];
  const uint64_t need = min_length > fixed ? min_length - fixed : 0;
  const uint64_t lo = need / width + (need % width != 0);
  uint64_t hi = (max_length - fixed) / width;
  if (rep.max) hi = std::min<uint64_t>(hi, *rep.max);
  const uint64_t new_min = std::max<uint64_t>(rep.min, lo);
  if (hi < new_min) return Out(ClampedPattern{true, {}});
  // Counts the parser itself would refuse are left to the length bound.
  if (hi > kMaxPatternRepeat) return Out();
  PatternNode clamped;
  clamped.kind = PatternNode::Kind::Repeat;
  clamped.items.push_back(rep.items[0]);
  clamped.min = uint32_t(new_min);
  clamped.max = uint32_t(hi);
  clamped.suffix = cat("{", new_min, ",", hi, "}");
  elements[*at] = std::move(clamped);
  PatternNode body;
  body.kind = PatternNode::Kind::Group;
  body.items.push_back(concat_of(std::move(elements)));
  return Out(ClampedPattern{false, ParsedPattern{std::move(body), true, true}});
}

namespace {

struct PatternLengthComplexity {
  bool max_known = true;
  uint64_t max_len = 0;
  uint64_t score = 0;
  uint64_t depth = 0;  // nested variable repeats of non-empty sub-patterns
  uint64_t min_len = 0;
  bool has_variable_repeat = false;
};

// Positions: every character set counts one. Trees nest no deeper than
// the parser's group limit.
PatternLengthComplexity pattern_hir_length_complexity(const PatternNode& n0, uint64_t l) {
  const PatternNode& n = through(n0);
  switch (n.kind) {
    case PatternNode::Kind::Set:
      return {true, 1, 0, 0, 1, false};
    case PatternNode::Kind::Repeat: {
      const PatternLengthComplexity s = pattern_hir_length_complexity(n.items[0], l);
      const uint64_t fits = s.min_len ? l / s.min_len : l;
      const uint64_t top = n.max ? std::min<uint64_t>(*n.max, fits) : fits;
      const uint64_t counts = top < n.min ? 1 : sat_add(top - n.min, 1);
      const bool fixed = n.max && *n.max == n.min;
      PatternLengthComplexity out;
      out.has_variable_repeat = fixed ? s.has_variable_repeat : true;
      out.score = sat_mul(s.score, counts);
      if (!fixed && s.min_len > 0) out.score = sat_add(out.score, counts);
      if (!fixed && s.depth > 0)
        out.score = sat_add(out.score, sat_mul(sat_mul(counts, sat_add(s.depth, 1)), sat_add(l, 1)));
      out.depth = !fixed && s.min_len > 0 ? sat_add(s.depth, 1) : s.depth;
      out.min_len = sat_mul(n.min, s.min_len);
      out.max_known = n.max.has_value() && s.max_known;
      out.max_len = out.max_known ? sat_mul(*n.max, s.max_len) : 0;
      return out;
    }
    case PatternNode::Kind::Concat: {
      PatternLengthComplexity out;
      uint64_t variable = 0;
      for (const PatternNode& i : n.items) {
        const PatternLengthComplexity c = pattern_hir_length_complexity(i, l);
        out.min_len = sat_add(out.min_len, c.min_len);
        out.max_len = sat_add(out.max_len, c.max_len);
        out.score = sat_add(out.score, c.score);
        out.depth = sat_add(out.depth, c.depth);
        out.max_known = out.max_known && c.max_known;
        out.has_variable_repeat = out.has_variable_repeat || c.has_variable_repeat;
        variable += c.has_variable_repeat;
      }
      if (variable >= 2) out.score = sat_add(out.score, sat_mul(sat_mul(variable, variable), sat_add(l, 1)));
      return out;
    }
    case PatternNode::Kind::Group: {
      PatternLengthComplexity out;
      out.score = n.items.empty() ? 0 : n.items.size() - 1;
      out.min_len = n.items.empty() ? 0 : kSat;
      for (const PatternNode& i : n.items) {
        const PatternLengthComplexity c = pattern_hir_length_complexity(i, l);
        out.score = sat_add(out.score, c.score);
        out.depth = sat_add(out.depth, c.depth);
        out.min_len = std::min(out.min_len, c.min_len);
        out.max_len = std::max(out.max_len, c.max_len);
        out.max_known = out.max_known && c.max_known;
        out.has_variable_repeat = out.has_variable_repeat || c.has_variable_repeat;
      }
      return out;
    }
  }
  return {};
}

}  // namespace

uint64_t pattern_max_length_complexity_score(const ParsedPattern& p, uint64_t max_length) {
  return pattern_hir_length_complexity(p.body, max_length).score;
}

std::optional<uint64_t> pattern_array_repeat_complexity_score(const ParsedPattern& p,
                                                              std::optional<uint64_t> max_length) {
  const PatternLengthComplexity r0 = pattern_hir_length_complexity(p.body, 0);
  if (!max_length && !r0.max_known) return std::nullopt;
  const uint64_t l = max_length.value_or(r0.max_len);
  return sat_add(pattern_hir_length_complexity(p.body, l).score, sat_add(l, 3));
}

namespace {

// Whether a character set is the one "." stands for.
bool is_dot_like_unicode_class(const PatternRanges& set) {
  static const PatternRanges dot = [] {
    Result<ParsedPattern> p = parse_pattern(".");
    return p.ok() ? through(p->body).set : PatternRanges{};
  }();
  return !dot.empty() && set == dot;
}

}  // namespace

std::optional<AnchoredPrefixAnySuffixPlan> anchored_prefix_any_suffix_bounded_pattern_plan(
    std::string_view pattern, uint64_t min_length, uint64_t max_length, const AnchoredPrefixPlanLimits& limits) {
  using Out = std::optional<AnchoredPrefixAnySuffixPlan>;
  const uint64_t c = limits.chunk;
  if (max_length <= std::max<uint64_t>(limits.terminalize_max, 64)) return Out();
  if (max_length <= c && min_length <= std::max<uint64_t>(c, 1)) return Out();
  Result<ParsedPattern> parsed = parse_pattern(pattern);
  if (!parsed.ok()) return Out();
  if (pattern_max_length_complexity_score(*parsed, max_length) > limits.complexity_limit) return Out();
  if (!parsed->anchored_start || parsed->anchored_end || !parsed->branch_anchors.empty()) return Out();
  // One branch: the free repeat alone, or items ending in it.
  const PatternNode& root = through(parsed->body);
  if (root.kind == PatternNode::Kind::Group) return Out();
  std::vector<PatternNode> items;
  if (root.kind == PatternNode::Kind::Concat) {
    items = root.items;
  } else {
    items.push_back(root);
  }
  if (items.empty()) return Out();
  const PatternNode& suffix = through(items.back());
  if (suffix.kind != PatternNode::Kind::Repeat || suffix.min != 0 || suffix.max) return Out();
  const PatternNode& atom = through(suffix.items[0]);
  if (atom.kind != PatternNode::Kind::Set || !is_dot_like_unicode_class(atom.set)) return Out();
  items.pop_back();
  PatternNode prefix = concat_of(std::move(items));
  const std::optional<uint64_t> n = fixed_decoded_pattern_length(prefix);
  if (!n) return Out();
  if (max_length < *n) return Out(AnchoredPrefixAnySuffixPlan{std::move(prefix), 1, 0});
  return Out(AnchoredPrefixAnySuffixPlan{std::move(prefix), min_length > *n ? min_length - *n : 0, max_length - *n});
}

Result<std::optional<ComplexPatternPlan>> analyze_complex_anchored_pattern(std::string_view pattern,
                                                                           uint64_t min_length,
                                                                           std::optional<uint64_t> max_length) {
  using Out = std::optional<ComplexPatternPlan>;
  Result<ParsedPattern> parsed = parse_pattern(pattern);
  if (!parsed.ok())
    return Error::grammar_parse(cat("invalid string pattern ", quoted_debug(pattern), ": ", parsed.error().message()));
  // Anchors stand only at the very ends, for every branch at once.
  if (!parsed->anchored_start || !parsed->anchored_end) return Out();
  ComplexPatternPlan plan;
  uint64_t smallest = kSat, largest = 0;
  bool all_bounded = true, counted = false;
  // Top-level branches: an alternation below captures gives its children.
  const PatternNode& top = through(parsed->body);
  std::vector<const PatternNode*> branches;
  if (top.kind == PatternNode::Kind::Group) {
    for (const PatternNode& b : top.items) branches.push_back(&b);
  } else {
    branches.push_back(&parsed->body);
  }
  for (const PatternNode* bp : branches) {
    const PatternNode& branch = *bp;
    const DecodedCharBounds b = decoded_pattern_length_bounds(branch);
    smallest = std::min(smallest, b.min);
    if (b.max) {
      largest = std::max(largest, *b.max);
    } else {
      all_bounded = false;
    }
    RepeatContext ctx;
    switch (extract_unique_repeat(branch, ctx)) {
      case Found::Several:
        return Out();
      case Found::None:
        plan.branches.push_back({std::nullopt, branch});
        break;
      case Found::One: {
        const uint64_t n = ctx.max_count;
        const uint64_t chunk = std::min(n, std::max<uint64_t>(8, n / 32 + (n % 32 != 0)));
        plan.branches.push_back({CountedPatternBranch{concat_of(std::move(ctx.prefix)), std::move(ctx.repeated),
                                                      concat_of(std::move(ctx.suffix)), n, chunk},
                                 {}});
        counted = true;
        break;
      }
    }
  }
  if (!counted) return Out();
  if (smallest == kSat) smallest = 0;
  if (smallest < min_length) return Out();
  if (max_length && (!all_bounded || largest > *max_length)) return Out();
  return Out(std::move(plan));
}

}  // namespace kestrum::json_schema
