// Test-only reference matcher over Expr: the set of end positions of every
// way an expression can match a byte string from a start position. Slow and
// obviously right; tests compare parser, simplifier and wire forms against
// it. Recursive, so only for the small trees tests build.
#pragma once

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer/regex_parse.h"

namespace kestrum::lexer::testing {

// Short builders for the expressions tests write: a byte-mode regex, A - B
// and A & B.
inline Expr re(std::string_view p) { return parse_regex(p, false); }
inline Expr minus(Expr a, Expr b) { return Expr::exclude(std::move(a), std::move(b)); }
inline Expr both(Expr a, Expr b) { return Expr::intersect(std::move(a), std::move(b)); }

using Ends = std::set<size_t>;

inline Ends match_ends(const Expr& e, std::string_view s, size_t start);

inline Ends match_ends_from(const Expr& e, std::string_view s, const Ends& starts) {
  Ends out;
  for (size_t p : starts) {
    Ends r = match_ends(e, s, p);
    out.insert(r.begin(), r.end());
  }
  return out;
}

inline Ends match_ends(const Expr& e, std::string_view s, size_t start) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      const auto& b = e.get_if<Expr::U8Seq>()->bytes;
      if (s.size() - start < b.size()) return {};
      for (size_t i = 0; i < b.size(); ++i)
        if (byte(start + i) != b[i]) return {};
      return {start + b.size()};
    }
    case Expr::Kind::U8Class:
      if (start < s.size() && e.get_if<Expr::U8Class>()->set.contains(byte(start)))
        return {start + 1};
      return {};
    case Expr::Kind::Dfa: {
      const DFA& d = *e.get_if<Expr::Dfa>()->dfa;
      uint32_t zero = 0;
      StateList cur = d.epsilon_closure({&zero, 1});
      Ends out;
      for (size_t i = start;; ++i) {
        for (uint32_t q : cur)
          if (!d.states()[q].finalizers.is_zero()) out.insert(i);
        if (i == s.size() || cur.empty()) break;
        cur = d.step_all({cur.data(), cur.size()}, byte(i));
      }
      return out;
    }
    case Expr::Kind::Intersect: {
      const auto& x = *e.get_if<Expr::Intersect>();
      Ends a = match_ends(*x.expr, s, start), b = match_ends(*x.intersect, s, start), out;
      for (size_t p : a)
        if (b.count(p)) out.insert(p);
      return out;
    }
    case Expr::Kind::Exclude: {
      const auto& x = *e.get_if<Expr::Exclude>();
      Ends a = match_ends(*x.expr, s, start), b = match_ends(*x.exclude, s, start), out;
      for (size_t p : a)
        if (!b.count(p)) out.insert(p);
      return out;
    }
    case Expr::Kind::Seq: {
      Ends cur{start};
      for (const auto& it : e.get_if<Expr::Seq>()->items) cur = match_ends_from(it, s, cur);
      return cur;
    }
    case Expr::Kind::Choice: {
      Ends out;
      for (const auto& it : e.get_if<Expr::Choice>()->items) {
        Ends r = match_ends(it, s, start);
        out.insert(r.begin(), r.end());
      }
      return out;
    }
    case Expr::Kind::Repeat: {
      const auto& r = *e.get_if<Expr::Repeat>();
      Ends cur{start};
      for (uint64_t k = 0; k < r.min; ++k) {
        cur = match_ends_from(*r.expr, s, cur);
        if (cur.empty()) return {};
      }
      if (r.max && *r.max < r.min) return {};
      Ends out = cur;
      // Past `min`, more than len + 1 further pieces add nothing new.
      const uint64_t extra = r.max ? *r.max - r.min : UINT64_MAX;
      for (uint64_t k = 0; k < extra && k <= s.size(); ++k) {
        cur = match_ends_from(*r.expr, s, cur);
        out.insert(cur.begin(), cur.end());
      }
      return out;
    }
    case Expr::Kind::Shared:
      return match_ends(*e.get_if<Expr::Shared>()->inner, s, start);
    case Expr::Kind::Epsilon:
      return {start};
  }
  return {};
}

// Whole-string membership.
inline bool full_match(const Expr& e, std::string_view s) { return match_ends(e, s, 0).count(s.size()) > 0; }

}  // namespace kestrum::lexer::testing
