#include "json_schema/object_symbol_paths.h"

#include <string_view>
#include <utility>

#include "json_schema_doc/config.h"

namespace kestrum::json_schema {

using grammar::GrammarExpr;
using GE = GrammarExpr;

namespace {

constexpr std::string_view kQuoteRule = "JSON_QUOTE";
constexpr std::string_view kKeySuffixRule = "JSON_KEY_SUFFIX";
constexpr std::string_view kSharedAdditionalKeyColon = "JSON_ADDITIONAL_KEY_COLON_SHARED";
constexpr std::string_view kSharedExcludedKeyColon = "json_additional_excluded_key_colon_shared";

bool is_ref_to(const GE& e, std::string_view name) {
  const auto* r = e.get_if<GE::Ref>();
  return r && r->name == name;
}

// Path-major product: every current path followed by every alternative.
void extend_paths(std::vector<SymbolPath>& paths, const std::vector<SymbolPath>& alternatives) {
  std::vector<SymbolPath> out;
  out.reserve(paths.size() * alternatives.size());
  for (const SymbolPath& p : paths) {
    for (const SymbolPath& a : alternatives) {
      SymbolPath q = p;
      q.insert(q.end(), a.begin(), a.end());
      out.push_back(std::move(q));
    }
  }
  paths = std::move(out);
}

std::vector<SymbolPath> paths_or_self(GE symbol) {
  std::optional<std::vector<SymbolPath>> p = structured_literal_key_symbol_paths(symbol);
  if (p) return std::move(*p);
  std::vector<SymbolPath> one(1);
  one[0].push_back(std::move(symbol));
  return one;
}

bool is_additional_key_colon_choice(const GE::Choice& c) {
  for (const GE& a : c.alternatives)
    if (is_ref_to(a, kSharedAdditionalKeyColon)) return true;
  for (const GE& a : c.alternatives) {
    if (is_ref_to(a, kSharedExcludedKeyColon)) return true;
    if (const auto* x = a.get_if<GE::Exclude>(); x && is_ref_to(*x->expr, kSharedExcludedKeyColon)) return true;
  }
  return false;
}

}  // namespace

bool expr_contains_ref(const GE& root, std::string_view name) {
  // Explicit stack: symbols come from schema documents of any depth.
  std::vector<const GE*> stack{&root};
  while (!stack.empty()) {
    const GE* e = stack.back();
    stack.pop_back();
    if (const auto* r = e->get_if<GE::Ref>()) {
      if (r->name == name) return true;
    } else if (const auto* g = e->get_if<GE::Group>()) {
      stack.push_back(g->expr.get());
    } else if (const auto* rep = e->get_if<GE::Repeat>()) {
      stack.push_back(rep->expr.get());
    } else if (const auto* s = e->get_if<GE::Sequence>()) {
      for (auto it = s->items.rbegin(); it != s->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* c = e->get_if<GE::Choice>()) {
      for (auto it = c->alternatives.rbegin(); it != c->alternatives.rend(); ++it) stack.push_back(&*it);
    }
  }
  return false;
}

bool is_structured_literal_key_symbol(const GE& e) {
  return expr_contains_ref(e, kQuoteRule) && expr_contains_ref(e, kKeySuffixRule);
}

std::optional<std::vector<SymbolPath>> structured_literal_key_symbol_paths(GE symbol) {
  if (!is_structured_literal_key_symbol(symbol)) return std::nullopt;
  if (auto* s = symbol.get_if<GE::Sequence>()) {
    std::vector<SymbolPath> paths(1);
    for (GE& child : s->items) extend_paths(paths, paths_or_self(std::move(child)));
    return paths;
  }
  if (auto* c = symbol.get_if<GE::Choice>()) {
    std::vector<SymbolPath> out;
    for (GE& alt : c->alternatives) {
      std::vector<SymbolPath> p = paths_or_self(std::move(alt));
      for (SymbolPath& q : p) out.push_back(std::move(q));
    }
    return out;
  }
  std::vector<SymbolPath> one(1);
  one[0].push_back(std::move(symbol));
  return one;
}

void flatten_structured_literal_key_parts(GE symbol, SymbolPath& out) {
  std::vector<GE> stack;
  stack.push_back(std::move(symbol));
  while (!stack.empty()) {
    GE e = std::move(stack.back());
    stack.pop_back();
    if (auto* s = e.get_if<GE::Sequence>()) {
      for (auto it = s->items.rbegin(); it != s->items.rend(); ++it) stack.push_back(std::move(*it));
    } else {
      out.push_back(std::move(e));
    }
  }
}

SymbolPath split_additional_key_colon_transition(GE symbol) {
  SymbolPath out;
  if (auto* c = symbol.get_if<GE::Choice>()) {
    if (c->alternatives.empty()) return out;
    if (is_additional_key_colon_choice(*c)) {
      if (c->alternatives.size() <= kMaxSpreadAdditionalKeyAlternatives) {
        for (GE& a : c->alternatives) out.push_back(std::move(a));
        return out;
      }
      out.push_back(GE::choice(std::move(c->alternatives)));
      return out;
    }
  }
  out.push_back(std::move(symbol));
  return out;
}

SymbolPath split_literal_key_symbol(GE key) {
  if (is_structured_literal_key_symbol(key)) {
    SymbolPath out;
    flatten_structured_literal_key_parts(std::move(key), out);
    return out;
  }
  if (const auto* l = key.get_if<GE::Literal>(); l && l->bytes.size() >= 2) {
    SymbolPath out;
    out.push_back(GE::literal(l->bytes.substr(0, 1)));
    out.push_back(GE::literal(l->bytes.substr(1)));
    return out;
  }
  return split_additional_key_colon_transition(std::move(key));
}

SymbolPath object_pair_path_symbols(GE key, GE value) {
  SymbolPath out = split_literal_key_symbol(std::move(key));
  out.push_back(std::move(value));
  return out;
}

std::array<GE, 2> split_object_pair_symbols(const GE& pair) {
  if (const auto* s = pair.get_if<GE::Sequence>(); s && s->items.size() >= 2) {
    if (s->items.size() == 2) return {s->items[0], s->items[1]};
    return {s->items[0], GE::sequence(std::vector<GE>(s->items.begin() + 1, s->items.end()))};
  }
  return {pair, GE::eps()};
}

std::vector<std::array<GE, 2>> split_object_pair_symbol_paths(const GE& e) {
  std::vector<std::array<GE, 2>> out;
  if (const auto* c = e.get_if<GE::Choice>()) {
    for (const GE& a : c->alternatives) out.push_back(split_object_pair_symbols(a));
    return out;
  }
  out.push_back(split_object_pair_symbols(e));
  return out;
}

void add_member_symbol_path(grammar::ExprNfaBuilder& builder, uint32_t from, bool separated, const GE& member,
                            uint32_t to) {
  auto [k, value] = split_object_pair_symbols(member);
  SymbolPath path;
  if (separated) path.push_back(GE::ref("JSON_ITEM_SEPARATOR"));
  path.push_back(std::move(k));
  path.push_back(std::move(value));
  add_expr_nfa_symbol_path(builder, from, std::move(path), to);
}

void add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, uint32_t from, SymbolPath symbols, uint32_t to) {
  if (symbols.empty()) {
    builder.add_epsilon(from, to);
    return;
  }
  std::vector<SymbolPath> paths;
  if (!split_literal_terminals_enabled()) {
    paths.push_back(std::move(symbols));
  } else {
    paths.emplace_back();
    for (GE& s : symbols) extend_paths(paths, paths_or_self(std::move(s)));
  }
  for (SymbolPath& path : paths) {
    uint32_t cursor = from;
    for (size_t i = 0; i < path.size(); ++i) {
      const uint32_t target = i + 1 == path.size() ? to : builder.add_state();
      for (GE& edge : split_additional_key_colon_transition(std::move(path[i])))
        builder.add_transition(cursor, std::move(edge), target);
      cursor = target;
    }
  }
}

}  // namespace kestrum::json_schema
