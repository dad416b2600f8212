// Additional-property and pattern-property key-colon expressions, and the
// document-wide shared exclusion.
#include "json_schema_string/key_colon.h"

#include <algorithm>

#include "json_schema_string/expr_helpers.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_string/string_pattern.h"
#include "json_schema_string/string_spellings.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;

bool is_size_limit(const Error& e) {
  return e.message().find("Compiled regex exceeds size limit") != std::string::npos;
}

}  // namespace

KeyColons::KeyColons(StringRuleSink& sink, RegexCache& cache, SharedKeyScan scan, std::string key_colon_rule,
                     std::string any_char, bool compat, uint64_t counter_base)
    : sink_(sink),
      cache_(cache),
      scan_(std::move(scan)),
      key_colon_rule_(std::move(key_colon_rule)),
      any_char_(std::move(any_char)),
      compat_(compat),
      counter_(counter_base) {}

std::string literal_key_colon_text(std::string_view name) { return cat(json_string_text(name), ": "); }

GE KeyColons::literal_key_colon(const std::string& name) { return GE::literal(literal_key_colon_text(name)); }

GE KeyColons::spelled_key_colon(const std::string& name) {
  return GE::pattern(cat(string_spellings_regex(name), ": "));
}

std::string KeyColons::fresh(const std::string& prefix) { return cat(prefix, "_", counter_++); }

GE KeyColons::terminal_for(GE body, JsonTerminalPartitionClass cls) {
  const std::string key = cat(int(cls), body.debug_string());
  auto it = body_terminals_.find(key);
  if (it != body_terminals_.end()) return GE::ref(it->second);
  const std::string name = fresh("json_key_colon");
  sink_.add_terminal(name, std::move(body), cls);
  body_terminals_.emplace(key, name);
  return GE::ref(name);
}

// ---- Pattern keys.

Result<PatternKeyColonLowered> pattern_key_colon_lowered(std::string_view pattern, bool want_anchors,
                                                         std::string_view any_char) {
  PatternKeyColonLowered out;
  out.target = pattern.empty() ? StringPatternTarget::EmptyPropertyName : StringPatternTarget::PropertyName;
  KESTRUM_TRY(std::string body, pattern_body_regex(pattern, any_char));
  out.regex = cat("\"", body, "\": ");
  if (want_anchors) {
    KESTRUM_TRY(ParsedPattern parsed, parse_pattern(pattern));
    out.starts_anchored = parsed.anchored_start;
    out.ends_anchored = parsed.anchored_end;
  }
  return out;
}

Result<GE> KeyColons::pattern_key_colon_regex_cached(const std::string& pattern) {
  auto it = pattern_regex_.find(pattern);
  if (it == pattern_regex_.end()) {
    Result<PatternKeyColonLowered> l = pattern_key_colon_lowered(pattern, false, any_char_);
    Result<GE> r = l.ok() ? Result<GE>(GE::intersect(GE::pattern(std::move(l->regex)), kc()))
                          : Result<GE>(Error::grammar_parse(cat("unsupported pattern ", quoted_debug(pattern),
                                                                ": ", l.error().message())));
    it = pattern_regex_.emplace(pattern, std::move(r)).first;
  }
  return it->second;
}

Result<bool> KeyColons::property_name_matches_pattern_cached(const std::string& pattern, const std::string& name) {
  return property_name_matches_pattern(pattern, name, cache_);
}

Result<std::vector<std::string>> KeyColons::pattern_overlapping_literal_keys(const std::string& pattern) {
  auto it = overlaps_.find(pattern);
  if (it != overlaps_.end()) return it->second;
  std::vector<std::string> out;
  for (const std::string& n : scan_.names) {
    KESTRUM_TRY(bool hit, property_name_matches_pattern_cached(pattern, n));
    if (hit) out.push_back(n);
  }
  overlaps_.emplace(pattern, out);
  return out;
}

Result<GE> KeyColons::lower_pattern_key_colon_terminal(const std::string& pattern) {
  auto it = pattern_rules_.find(pattern);
  if (it != pattern_rules_.end()) return GE::ref(it->second);
  KESTRUM_TRY(std::vector<std::string> overlaps, pattern_overlapping_literal_keys(pattern));
  GE body;
  if (compat_ && (pattern.empty() || pattern == ".*")) {
    body = kc();
  } else {
    KESTRUM_TRY(body, pattern_key_colon_regex_cached(pattern));
  }
  if (!overlaps.empty()) {
    std::vector<GE> names;
    for (const std::string& n : overlaps) names.push_back(spelled_key_colon(n));
    body = GE::exclude(std::move(body), choice(std::move(names)));
  }
  const std::string name = fresh("json_pattern_key_colon");
  sink_.add_terminal(name, std::move(body), JsonTerminalPartitionClass::Pattern);
  pattern_rules_.emplace(pattern, name);
  return GE::ref(name);
}

Result<std::optional<GE>> KeyColons::shared_pattern_overlap_literal_rule(const std::string& pattern) {
  KESTRUM_TRY(std::vector<std::string> overlaps, pattern_overlapping_literal_keys(pattern));
  if (overlaps.empty()) return std::optional<GE>();
  auto it = overlap_rules_.find(pattern);
  if (it != overlap_rules_.end()) return std::optional<GE>(GE::ref(it->second));
  std::vector<GE> names;
  for (const std::string& n : overlaps) names.push_back(literal_key_colon(n));
  const std::string name = fresh("json_pattern_key_colon_overlap_literals");
  sink_.add_terminal(name, choice(std::move(names)), JsonTerminalPartitionClass::Literal);
  overlap_rules_.emplace(pattern, name);
  return std::optional<GE>(GE::ref(name));
}

Result<GE> KeyColons::lower_pattern_key_colon_appearance(const std::string& pattern,
                                                         const std::set<std::string>& literal_keys) {
  KESTRUM_TRY(std::vector<std::string> overlaps, pattern_overlapping_literal_keys(pattern));
  std::vector<std::string> local;
  for (const std::string& n : literal_keys) {
    KESTRUM_TRY(bool hit, property_name_matches_pattern_cached(pattern, n));
    if (hit) local.push_back(n);
  }
  const auto key = std::make_pair(pattern, local);
  auto it = appearance_rules_.find(key);
  if (it != appearance_rules_.end()) return GE::ref(it->second);
  std::vector<GE> items;
  KESTRUM_TRY(GE terminal, lower_pattern_key_colon_terminal(pattern));
  items.push_back(std::move(terminal));
  KESTRUM_TRY(std::optional<GE> extra, shared_pattern_overlap_literal_rule(pattern));
  if (extra) {
    if (local.empty()) {
      items.push_back(std::move(*extra));
    } else {
      std::vector<GE> rest;
      for (const std::string& n : overlaps)
        if (std::find(local.begin(), local.end(), n) == local.end()) rest.push_back(literal_key_colon(n));
      if (!rest.empty()) items.push_back(choice(std::move(rest)));
    }
  }
  const std::string name = fresh("json_pattern_key_colon_appearance");
  sink_.add_nonterminal(name, choice(std::move(items)));
  appearance_rules_.emplace(key, name);
  return GE::ref(name);
}

// ---- The document-wide exclusion.

Result<GE> KeyColons::shared_additional_key_colon_base() {
  if (shared_base_) return GE::ref(*shared_base_);
  // Nothing document-wide to exclude.
  if (scan_.names.empty() && scan_.patterns.empty()) return kc();
  const char* excluded_terminal = "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED";
  if (!sink_.has_rule(excluded_terminal)) {
    // Every spelling of the names, and the pattern keys.
    std::vector<GE> items;
    for (const std::string& n : scan_.names) items.push_back(spelled_key_colon(n));
    for (const std::string& p : scan_.patterns) {
      KESTRUM_TRY(GE re, pattern_key_colon_regex_cached(p));
      items.push_back(std::move(re));
    }
    sink_.add_terminal(excluded_terminal, choice(std::move(items)), std::nullopt);
  }
  const std::string name = "JSON_ADDITIONAL_KEY_COLON_SHARED";
  sink_.add_terminal(name, GE::exclude(kc(), GE::ref(excluded_terminal)),
                     scan_.patterns.empty() ? JsonTerminalPartitionClass::Other : JsonTerminalPartitionClass::Pattern);
  shared_base_ = name;
  return GE::ref(name);
}

Result<GE> KeyColons::shared_additional_excluded_key_colon() {
  if (shared_excluded_) return GE::ref(*shared_excluded_);
  std::vector<GE> a;
  for (const std::string& n : scan_.names) a.push_back(literal_key_colon(n));
  for (const std::string& p : scan_.patterns) {
    if (share_additional_addback_choices_enabled()) {
      KESTRUM_TRY(std::vector<std::string> overlaps, pattern_overlapping_literal_keys(p));
      KESTRUM_TRY(GE re, pattern_key_colon_regex_cached(p));
      if (!overlaps.empty()) {
        std::vector<GE> names;
        for (const std::string& n : overlaps) names.push_back(spelled_key_colon(n));
        re = GE::exclude(std::move(re), choice(std::move(names)));
      }
      a.push_back(terminal_for(std::move(re), JsonTerminalPartitionClass::Pattern));
    } else {
      std::vector<GE> alts;
      KESTRUM_TRY(GE terminal, lower_pattern_key_colon_terminal(p));
      alts.push_back(std::move(terminal));
      KESTRUM_TRY(std::optional<GE> extra, shared_pattern_overlap_literal_rule(p));
      if (extra) alts.push_back(std::move(*extra));
      const std::string full = fresh("json_pattern_key_colon_full");
      sink_.add_nonterminal(full, choice(std::move(alts)));
      a.push_back(GE::ref(full));
    }
  }
  const std::string name = "json_additional_excluded_key_colon_shared";
  if (a.empty()) return Error::internal_invariant("the shared key exclusion needs a document-wide name or pattern");
  sink_.add_nonterminal(name, choice(std::move(a)));
  shared_excluded_ = name;
  return GE::ref(name);
}

Result<GE> KeyColons::lower_additional_key_colon_shared(const std::set<std::string>& declared,
                                                        const std::vector<std::string>& local_patterns) {
  if (!local_patterns.empty()) return lower_additional_key_colon_expanded_addback(declared, local_patterns);
  for (const std::string& d : declared) {
    if (scan_.names.contains(d)) continue;
    for (const std::string& p : scan_.patterns) {
      Result<bool> hit = property_name_matches_pattern_cached(p, d);
      if (!hit.ok() && !is_size_limit(hit.error())) return hit.error();
      if (!hit.ok() || *hit) return lower_additional_key_colon_expanded_addback(declared, {});
    }
  }
  const std::vector<std::string> key(declared.begin(), declared.end());
  auto it = shared_local_rules_.find(key);
  if (it != shared_local_rules_.end()) return GE::ref(it->second);
  KESTRUM_TRY(GE base, shared_additional_key_colon_base());
  KESTRUM_TRY(GE excluded, shared_additional_excluded_key_colon());
  // The object's own names leave the excluded-key rule as whole
  // alternatives (the rule lists each name's literal once).
  std::vector<GE> own;
  for (const std::string& d : declared)
    if (scan_.names.contains(d)) own.push_back(literal_key_colon(d));
  GE x = own.empty() ? std::move(excluded) : GE::exclude(std::move(excluded), choice(std::move(own)));
  const std::string name = fresh("json_additional_key_colon_local");
  std::vector<GE> alts;
  alts.push_back(std::move(base));
  alts.push_back(std::move(x));
  sink_.add_nonterminal(name, GE::choice(std::move(alts)));
  shared_local_rules_.emplace(key, name);
  return GE::ref(name);
}

// ---- Additional keys.

Result<GE> KeyColons::lower_pattern_key_colon_addback(const std::string& p, const std::set<std::string>& declared,
                                                      const std::vector<std::string>& local_patterns) {
  KESTRUM_TRY(GE e, pattern_key_colon_regex_cached(p));
  for (const std::string& d : declared) {
    KESTRUM_TRY(bool hit, property_name_matches_pattern_cached(p, d));
    if (hit) e = GE::exclude(std::move(e), spelled_key_colon(d));
  }
  for (const std::string& q : local_patterns) {
    KESTRUM_TRY(GE re, pattern_key_colon_regex_cached(q));
    e = GE::exclude(std::move(e), std::move(re));
  }
  return terminal_for(std::move(e), JsonTerminalPartitionClass::Pattern);
}

Result<GE> KeyColons::lower_additional_key_colon_expanded_addback(const std::set<std::string>& declared,
                                                                  const std::vector<std::string>& local_patterns) {
  std::vector<GE> items;
  KESTRUM_TRY(GE base, shared_additional_key_colon_base());
  items.push_back(std::move(base));
  for (const std::string& n : scan_.names) {
    if (declared.contains(n)) continue;
    bool matched = false;
    for (const std::string& q : local_patterns) {
      KESTRUM_TRY(matched, property_name_matches_pattern_cached(q, n));
      if (matched) break;
    }
    if (!matched) items.push_back(literal_key_colon(n));
  }
  for (const std::string& p : scan_.patterns) {
    if (std::find(local_patterns.begin(), local_patterns.end(), p) != local_patterns.end()) continue;
    KESTRUM_TRY(GE addback, lower_pattern_key_colon_addback(p, declared, local_patterns));
    items.push_back(std::move(addback));
  }
  return choice(std::move(items));
}

Result<GE> KeyColons::exclude_local_pattern_key_colons(GE expr, const std::vector<std::string>& local_patterns) {
  bool changed = false;
  for (const std::string& q : local_patterns) {
    if (universal_compat(q)) continue;
    KESTRUM_TRY(GE re, pattern_key_colon_regex_cached(q));
    expr = GE::exclude(std::move(expr), std::move(re));
    changed = true;
  }
  // One terminal for the whole subtraction (it reads the alternatives as
  // one language).
  if (changed) return terminal_for(std::move(expr), JsonTerminalPartitionClass::Pattern);
  return expr;
}

Result<std::optional<GE>> KeyColons::lower_additional_key_colon(const std::set<std::string>& declared,
                                                                const std::vector<std::string>& local_patterns) {
  using Out = std::optional<GE>;
  for (const std::string& p : local_patterns)
    if (p.empty() || (!compat_ && p == ".*")) return Out();
  if (declared.empty() && local_patterns.empty() && scan_.names.empty() && scan_.patterns.empty()) return Out(kc());
  // A listed name the document scan missed would pass the shared
  // terminal: subtract the object's own names directly.
  const bool all_collected =
      std::all_of(declared.begin(), declared.end(), [&](const std::string& d) { return scan_.names.contains(d); });
  const bool switch_on = share_additional_addback_choices_enabled();
  const bool many = scan_.names.size() > kSharedRuleNames;
  GE form;
  if (!declared.empty() && (compat_ || !all_collected)) {
    std::vector<GE> names;
    for (const std::string& d : declared) names.push_back(spelled_key_colon(d));
    form = terminal_for(GE::exclude(kc(), choice(std::move(names))), JsonTerminalPartitionClass::Other);
  } else if (!declared.empty()) {
    if (local_patterns.empty() && switch_on && many) {
      KESTRUM_TRY(GE shared, lower_additional_key_colon_shared(declared, {}));
      return Out(std::move(shared));
    }
    KESTRUM_TRY(form, lower_additional_key_colon_expanded_addback(declared, local_patterns));
  } else if (!compat_ && switch_on) {
    KESTRUM_TRY(form, lower_additional_key_colon_shared(declared, local_patterns));
  } else if (!many && local_patterns.empty() && scan_.patterns.empty()) {
    KESTRUM_TRY(GE base, shared_additional_key_colon_base());
    KESTRUM_TRY(GE excluded, shared_additional_excluded_key_colon());
    std::vector<GE> alts;
    alts.push_back(std::move(base));
    alts.push_back(std::move(excluded));
    return Out(GE::choice(std::move(alts)));
  } else {
    KESTRUM_TRY(form, lower_additional_key_colon_expanded_addback(declared, local_patterns));
  }
  KESTRUM_TRY(GE out, exclude_local_pattern_key_colons(std::move(form), local_patterns));
  return Out(std::move(out));
}

}  // namespace kestrum::json_schema
