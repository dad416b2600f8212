// Split terminals of unanchored string patterns and their settings.
#include "json_schema_string/string_split.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "json_schema_doc/config.h"
#include "json_schema_string/expr_helpers.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;
using grammar::Quantifier;

std::string trimmed_lower(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b && std::isspace(static_cast<unsigned char>(t[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(t[b - 1]))) --b;
  std::string out(t.substr(a, b - a));
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

constexpr uint64_t kDefaultPrefixChunk = 8;
constexpr size_t kLargePatternBytes = 512;

}  // namespace

std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text) {
  const std::string t = trimmed_lower(text);
  for (const char* n : {"chunk", "chunked", "chunked_prefix_middle", "chunked-prefix-middle"})
    if (t == n) return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  for (const char* n : {"legacy", "openmiddle", "open_middle", "open-middle"})
    if (t == n) return UnanchoredPatternSplitMode::OpenMiddle;
  return std::nullopt;
}

namespace {
thread_local std::optional<UnanchoredPatternSplitMode> split_mode_override;
}  // namespace

void set_unanchored_pattern_split_mode_override(std::optional<UnanchoredPatternSplitMode> mode) {
  split_mode_override = mode;
}

std::optional<UnanchoredPatternSplitMode> unanchored_pattern_split_mode_override() { return split_mode_override; }

UnanchoredPatternSplitMode unanchored_pattern_split_mode() {
  if (split_mode_override) return *split_mode_override;
  static const UnanchoredPatternSplitMode mode = [] {
    if (std::optional<std::string> v = env_text("KESTRUM_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE"))
      if (std::optional<UnanchoredPatternSplitMode> m = parse_unanchored_pattern_split_mode(*v)) return *m;
    if (std::optional<std::string> v = env_text("KESTRUM_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE"))
      if (parse_env_bool(*v).value_or(false)) return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
    return UnanchoredPatternSplitMode::OpenMiddle;
  }();
  return mode;
}

uint64_t parse_unanchored_pattern_prefix_chunk_size(const std::optional<std::string>& text) {
  if (!text) return kDefaultPrefixChunk;
  std::string t = trimmed_lower(*text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultPrefixChunk;
  uint64_t v = 0;
  for (char c : t) {
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return kDefaultPrefixChunk;
    v = v * 10 + uint64_t(c - '0');
  }
  return v == 0 ? kDefaultPrefixChunk : v;
}

uint64_t unanchored_pattern_prefix_chunk_size() {
  static const uint64_t k =
      parse_unanchored_pattern_prefix_chunk_size(env_text("KESTRUM_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE"));
  return k;
}

namespace {

// Whether some character set of the tree is the non-white-space class.
bool has_set(const PatternNode& n, const PatternRanges& set) {
  if (n.kind == PatternNode::Kind::Set) return n.set == set;
  return std::any_of(n.items.begin(), n.items.end(), [&](const PatternNode& i) { return has_set(i, set); });
}

}  // namespace

bool pattern_is_split(const ParsedPattern& p, std::string_view text, bool compat) {
  if (compat) {
    // The compatible mode keeps patterns with \S whole.
    static const PatternRanges non_space = [] {
      Result<ParsedPattern> s = parse_pattern("\\S");
      return s.ok() ? s->body.items[0].items[0].set : PatternRanges{};
    }();
    if (has_set(p.body, non_space)) return false;
  }
  if (p.anchored_start && p.anchored_end) return !compat && text.size() >= kLargePatternBytes;
  return true;
}

std::vector<SplitBranch> pattern_split_branches(const ParsedPattern& p) {
  std::vector<SplitBranch> out;
  for (size_t i = 0; i < p.body.items.size(); ++i) {
    const auto [start, end] =
        p.branch_anchors.empty() ? std::pair(p.anchored_start, p.anchored_end) : p.branch_anchors[i];
    out.push_back({pattern_node_body_regex(p.body.items[i]), start, end});
  }
  return out;
}

PatternSplitter::PatternSplitter(StringRuleSink& sink, std::string char_rule, uint64_t counter_base)
    : sink_(sink), char_rule_(std::move(char_rule)), counter_(counter_base) {}

GE PatternSplitter::add(const std::string& base, GE body) {
  const std::string name = fresh(base);
  sink_.add_terminal(name, std::move(body),
                     internal_ ? std::nullopt : std::optional(JsonTerminalPartitionClass::Pattern));
  return GE::ref(name);
}

GE PatternSplitter::chars_any() const { return GE::repeat(GE::ref(char_rule_), Quantifier::zero_or_more()); }

GE PatternSplitter::add_body_terminal(const std::string& body) {
  return add("json_string_pattern_body", GE::pattern(body));
}

GE PatternSplitter::add_end_terminal(bool anchored_end) {
  if (anchored_end) return add("json_string_pattern_end", GE::literal("\""));
  return add("json_string_pattern_end", GE::sequence({chars_any(), GE::literal("\"")}));
}

GE PatternSplitter::add_prefix_chunk_terminal(uint64_t k) {
  return add("json_string_pattern_prefix_chunk", GE::repeat(GE::ref(char_rule_), Quantifier::range(k, k)));
}

GE PatternSplitter::add_middle_terminal(const std::string& body, uint64_t k) {
  GE b = add_body_terminal(body);
  return add("json_string_pattern_middle",
             GE::sequence({GE::repeat(GE::ref(char_rule_), Quantifier::range(0, k - 1)), std::move(b)}));
}

GE PatternSplitter::add_open_middle_terminal(const std::string& body) {
  GE b = add_body_terminal(body);
  return add("json_string_pattern_open_middle", GE::sequence({GE::literal("\""), chars_any(), std::move(b)}));
}

GE PatternSplitter::add_anchored_start_terminal(const std::string& body, bool anchored_end) {
  GE b = add_body_terminal(body);
  std::vector<GE> items{GE::literal("\""), std::move(b)};
  if (!anchored_end) items.push_back(chars_any());
  items.push_back(GE::literal("\""));
  return add("json_string_constrained_part", GE::sequence(std::move(items)));
}

GE PatternSplitter::split_expr(const std::vector<SplitBranch>& branches, UnanchoredPatternSplitMode mode, uint64_t k,
                               bool internal) {
  std::string key = cat(int(mode), ":", k, ":", internal);
  for (const SplitBranch& b : branches) key += cat(std::string_view("\0", 1), b.anchored_start, b.anchored_end, b.body);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  internal_ = internal;
  GE out = build(branches, mode, k);
  internal_ = false;
  cache_.emplace(std::move(key), out);
  return out;
}

GE PatternSplitter::build(const std::vector<SplitBranch>& branches, UnanchoredPatternSplitMode mode, uint64_t k) {
  std::vector<GE> alts;
  for (const SplitBranch& b : branches) {
    if (b.anchored_start) {
      alts.push_back(add_anchored_start_terminal(b.body, b.anchored_end));
    } else if (mode == UnanchoredPatternSplitMode::OpenMiddle) {
      GE open = add_open_middle_terminal(b.body);
      alts.push_back(GE::sequence({std::move(open), add_end_terminal(b.anchored_end)}));
    } else {
      GE chunk = add_prefix_chunk_terminal(k);
      GE middle = add_middle_terminal(b.body, k);
      alts.push_back(GE::sequence({GE::literal("\""), GE::repeat(std::move(chunk), Quantifier::zero_or_more()),
                                   std::move(middle), add_end_terminal(b.anchored_end)}));
    }
  }
  return choice(std::move(alts));
}

GE PatternSplitter::complex_pattern_expr(const ComplexPatternPlan& plan,
                                         const std::function<void(const std::string&)>& record) {
  auto add = [&](const std::string& base, GE body) {
    GE ref = this->add(base, std::move(body));
    record(ref.get_if<GE::Ref>()->name);
    return ref;
  };
  std::vector<GE> alts;
  for (const ComplexPatternBranch& b : plan.branches) {
    if (!b.counted) {
      alts.push_back(add("json_string_complex_pattern_passthrough",
                         GE::sequence({GE::literal("\""), GE::pattern(pattern_node_body_regex(b.plain)), GE::literal("\"")})));
      continue;
    }
    const CountedPatternBranch& c = *b.counted;
    const uint64_t q = c.max_count / c.chunk, r = c.max_count % c.chunk;
    const GE sub = GE::pattern(pattern_node_body_regex(c.repeated));
    const GE suffix = GE::pattern(pattern_node_body_regex(c.suffix));
    GE prefix = add("json_string_complex_pattern_prefix",
                    GE::sequence({GE::literal("\""), GE::pattern(pattern_node_body_regex(c.prefix))}));
    GE chunk = add("json_string_complex_pattern_chunk", GE::repeat(sub, Quantifier::range(c.chunk, c.chunk)));
    GE full_tail = add("json_string_complex_pattern_full_tail",
                       GE::sequence({GE::repeat(sub, Quantifier::range(0, c.chunk - 1)), suffix, GE::literal("\"")}));
    GE final_tail = add("json_string_complex_pattern_final_tail",
                        GE::sequence({GE::repeat(sub, Quantifier::range(0, r)), suffix, GE::literal("\"")}));
    std::vector<GE> below{prefix};
    if (q > 1) below.push_back(GE::repeat(chunk, Quantifier::range(0, q - 1)));
    below.push_back(std::move(full_tail));
    std::vector<GE> above{prefix, GE::repeat(chunk, Quantifier::range(q, q)), std::move(final_tail)};
    alts.push_back(GE::choice({GE::sequence(std::move(below)), GE::sequence(std::move(above))}));
  }
  return choice(std::move(alts));
}

}  // namespace kestrum::json_schema
