// Choice factoring of terminal expressions.
#include "lexer_compiler/choice_factoring.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/invariant.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/prefix_nfa.h"

namespace kestrum::lexer_compiler {

using lexer::Expr;
using lexer::ExprHash;
namespace {

const std::vector<uint8_t>* literal_bytes(const Expr& arm) {
  const auto* seq = unwrap_shared(arm).get_if<Expr::U8Seq>();
  return seq ? &seq->bytes : nullptr;
}

bool all_literals(const std::vector<Expr>& arms) {
  for (const Expr& a : arms)
    if (!literal_bytes(a)) return false;
  return true;
}

// The first (or last) part of an arm: of its Seq, or the whole unwrapped
// arm; none for Epsilon and an empty Seq.
const Expr* edge_part(const Expr& arm, bool first) {
  const Expr& u = unwrap_shared(arm);
  if (u.kind() == Expr::Kind::Epsilon) return nullptr;
  if (const auto* seq = u.get_if<Expr::Seq>()) {
    if (seq->items.empty()) return nullptr;
    return first ? &seq->items.front() : &seq->items.back();
  }
  return &u;
}

Expr without_edge_part(const Expr& arm, bool first) {
  const auto* seq = unwrap_shared(arm).get_if<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return Expr::epsilon();
  const size_t n = seq->items.size();
  if (n == 1) return Expr::epsilon();
  if (n == 2) return seq->items[first ? 1 : 0];
  std::vector<Expr> rest(seq->items.begin() + (first ? 1 : 0),
                         seq->items.end() - (first ? 0 : 1));
  return Expr::seq(std::move(rest));
}

// Step 3: every arm a non-empty literal starting with one byte.
std::optional<Expr> factor_common_first_byte(const std::vector<Expr>& arms, size_t depth);
Expr factor_choice(std::vector<Expr> arms, size_t depth);

// Steps 4 and 5.
std::optional<Expr> factor_common_edge(const std::vector<Expr>& arms, bool first, size_t depth) {
  const Expr* p = edge_part(arms.front(), first);
  if (p == nullptr) return std::nullopt;
  for (const Expr& a : arms) {
    const Expr* q = edge_part(a, first);
    if (q == nullptr || !(*q == *p)) return std::nullopt;
  }
  const Expr part = *p;
  std::vector<Expr> rests;
  rests.reserve(arms.size());
  for (const Expr& a : arms) rests.push_back(without_edge_part(a, first));
  Expr rest = factor_choice(std::move(rests), depth + 1);
  if (first) {
    std::vector<Expr> parts;
    parts.push_back(part);
    parts.push_back(std::move(rest));
    return Expr::seq(std::move(parts));
  }
  std::vector<Expr> parts;
  parts.push_back(std::move(rest));
  parts.push_back(part);
  return seq_from_parts(std::move(parts));
}

// Step 6: arms subtracting the same right-hand side share one subtraction.
std::optional<Expr> factor_repeated_exclusions(const std::vector<Expr>& arms) {
  // Groups in order of first member, keyed by the unwrapped right side.
  absl::flat_hash_map<Expr, size_t, ExprHash> group_of;
  std::vector<std::vector<size_t>> groups;
  std::vector<std::optional<size_t>> arm_group(arms.size());
  for (size_t i = 0; i < arms.size(); ++i) {
    const auto* ex = unwrap_shared(arms[i]).get_if<Expr::Exclude>();
    if (ex == nullptr) continue;
    auto [it, inserted] = group_of.emplace(unwrap_shared(*ex->exclude), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(i);
    arm_group[i] = it->second;
  }
  bool any = false;
  for (const auto& g : groups) any |= g.size() >= 2;
  if (!any) return std::nullopt;

  std::vector<Expr> out;
  for (size_t i = 0; i < arms.size(); ++i) {
    if (!arm_group[i] || groups[*arm_group[i]].size() < 2) {
      out.push_back(arms[i]);
      continue;
    }
    const std::vector<size_t>& members = groups[*arm_group[i]];
    if (members.front() != i) continue;  // folded into the first member
    std::vector<Expr> lefts;
    for (size_t m : members) {
      const auto* ex = unwrap_shared(arms[m]).get_if<Expr::Exclude>();
      if (ex == nullptr)
        fail_internal_invariant(
            "internal error: entered unreachable code: repeated exclusion group contains a "
            "non-exclusion arm");
      lefts.push_back(*ex->expr);
    }
    const auto* first = unwrap_shared(arms[i]).get_if<Expr::Exclude>();
    bool one_left = true;
    for (const Expr& l : lefts) one_left &= l == lefts.front();
    Expr left = one_left ? std::move(lefts.front()) : Expr::choice(std::move(lefts));
    out.push_back(Expr::exclude(std::move(left), *first->exclude));
  }
  if (out.size() == 1) return std::move(out.front());
  return Expr::choice(std::move(out));
}

// Steps 7 and 8: the first group of arms (2 <= size < all) with an equal
// first (last) part is factored on its own, then the whole list again.
std::optional<Expr> factor_edge_subset(const std::vector<Expr>& arms, bool first, size_t depth) {
  absl::flat_hash_map<Expr, std::vector<size_t>, ExprHash> groups;
  for (size_t i = 0; i < arms.size(); ++i)
    if (const Expr* p = edge_part(arms[i], first)) groups[*p].push_back(i);
  for (size_t i = 0; i < arms.size(); ++i) {
    const Expr* p = edge_part(arms[i], first);
    if (p == nullptr) continue;
    const std::vector<size_t>& members = groups.at(*p);
    if (members.size() < 2 || members.size() == arms.size()) continue;
    const Expr part = *p;
    std::vector<Expr> rests;
    for (size_t m : members) rests.push_back(without_edge_part(arms[m], first));
    Expr rest = factor_choice(std::move(rests), depth + 1);
    std::vector<Expr> pair;
    if (first) {
      pair.push_back(part);
      pair.push_back(std::move(rest));
    } else {
      pair.push_back(std::move(rest));
      pair.push_back(part);
    }
    Expr grouped = Expr::seq(std::move(pair));
    std::vector<Expr> next;
    for (size_t k = 0; k < arms.size(); ++k) {
      if (k == members.front())
        next.push_back(std::move(grouped));
      else if (std::find(members.begin(), members.end(), k) == members.end())
        next.push_back(arms[k]);
    }
    return factor_choice(std::move(next), depth + 1);
  }
  return std::nullopt;
}

std::optional<Expr> factor_common_first_byte(const std::vector<Expr>& arms, size_t depth) {
  std::optional<uint8_t> b;
  for (const Expr& a : arms) {
    const std::vector<uint8_t>* bytes = literal_bytes(a);
    if (bytes == nullptr || bytes->empty()) return std::nullopt;
    if (b && *b != bytes->front()) return std::nullopt;
    b = bytes->front();
  }
  std::vector<Expr> rests;
  rests.reserve(arms.size());
  for (const Expr& a : arms) {
    const std::vector<uint8_t>* bytes = literal_bytes(a);
    if (bytes == nullptr)
      fail_internal_invariant(
          "internal error: entered unreachable code: literal choice was validated above");
    rests.push_back(bytes->size() == 1
                        ? Expr::epsilon()
                        : Expr::u8seq(std::vector<uint8_t>(bytes->begin() + 1, bytes->end())));
  }
  Expr rest = factor_choice(std::move(rests), depth + 1);
  std::vector<Expr> parts;
  parts.push_back(Expr::u8seq(std::vector<uint8_t>{*b}));
  parts.push_back(std::move(rest));
  return seq_from_parts(std::move(parts));
}

Expr factor_choice(std::vector<Expr> arms, size_t depth) {
  const size_t n = arms.size();
  if (n > kLiteralChoiceThreshold && all_literals(arms)) return Expr::choice(std::move(arms));
  if (n == 1) return std::move(arms.front());
  if (n == 0 || depth >= kMaxFactorDepth) return Expr::choice(std::move(arms));
  if (auto r = factor_common_first_byte(arms, depth)) return std::move(*r);
  if (auto r = factor_common_edge(arms, true, depth)) return std::move(*r);
  if (auto r = factor_common_edge(arms, false, depth)) return std::move(*r);
  if (auto r = factor_repeated_exclusions(arms)) return std::move(*r);
  if (auto r = factor_edge_subset(arms, true, depth)) return std::move(*r);
  if (auto r = factor_edge_subset(arms, false, depth)) return std::move(*r);
  return Expr::choice(std::move(arms));
}

Expr factor_impl(const Expr& e, const SharedFactorCache* cache, size_t depth) {
  if (depth >= kMaxFactorDepth) return e;
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
    case Expr::Kind::U8Class:
    case Expr::Kind::Dfa:
    case Expr::Kind::Epsilon:
      return e;
    case Expr::Kind::Seq: {
      std::vector<Expr> parts;
      for (const Expr& item : e.get_if<Expr::Seq>()->items) {
        Expr f = factor_impl(item, cache, depth + 1);
        if (auto* seq = f.get_if<Expr::Seq>()) {
          for (Expr& x : seq->items) parts.push_back(std::move(x));
        } else if (f.kind() != Expr::Kind::Epsilon) {
          parts.push_back(std::move(f));
        }
      }
      if (parts.empty()) return Expr::epsilon();
      if (parts.size() == 1) return std::move(parts.front());
      return Expr::seq(std::move(parts));
    }
    case Expr::Kind::Choice: {
      const std::vector<Expr>& items = e.get_if<Expr::Choice>()->items;
      if (items.size() > kLiteralChoiceThreshold && all_literals(items)) return e;
      std::vector<Expr> arms;
      arms.reserve(items.size());
      for (const Expr& item : items) arms.push_back(factor_impl(item, cache, depth + 1));
      return factor_choice(std::move(arms), depth + 1);
    }
    case Expr::Kind::Exclude: {
      const auto& x = *e.get_if<Expr::Exclude>();
      return Expr::exclude(factor_impl(*x.expr, cache, depth + 1),
                           factor_impl(*x.exclude, cache, depth + 1));
    }
    case Expr::Kind::Intersect: {
      const auto& x = *e.get_if<Expr::Intersect>();
      // TODO: fold intersections of bounded repeats (needs the repeat base-DFA cache).
      return Expr::intersect(factor_impl(*x.expr, cache, depth + 1),
                             factor_impl(*x.intersect, cache, depth + 1));
    }
    case Expr::Kind::Repeat: {
      const auto& x = *e.get_if<Expr::Repeat>();
      return Expr::repeat(factor_impl(*x.expr, cache, depth + 1), x.min, x.max);
    }
    case Expr::Kind::Shared: {
      const std::shared_ptr<const Expr>& inner = e.get_if<Expr::Shared>()->inner;
      if (cache != nullptr && !cache->empty())
        if (auto it = cache->find(inner.get()); it != cache->end()) return Expr::shared(it->second);
      return factor_impl(*inner, cache, depth + 1);
    }
  }
  return e;
}

}  // namespace

Expr factor_regex_expr(Expr expr) { return factor_impl(expr, nullptr, 0); }

Expr factor_regex_expr_with_shared_cache(Expr expr, const SharedFactorCache& cache) {
  return factor_impl(expr, &cache, 0);
}

Expr factor_choice_of_factored(std::vector<Expr> arms) { return factor_choice(std::move(arms), 0); }

Expr choice_without_first_part(const Expr& arm) { return without_edge_part(arm, true); }
Expr choice_without_last_part(const Expr& arm) { return without_edge_part(arm, false); }

}  // namespace kestrum::lexer_compiler
