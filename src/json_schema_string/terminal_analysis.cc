// Terminal simplification, byte-length and short-match analyses, and the
// repeated single-byte terminal audit.
#include "json_schema_string/terminal_analysis.h"

#include <algorithm>
#include <set>

#include "base/diag.h"
#include "base/env.h"
#include "lexer_compiler/regex_build.h"
#include "json_schema_string/expr_helpers.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;
using lexer::Expr;

constexpr uint64_t kSat = UINT64_MAX;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kSat - b ? kSat : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kSat / b ? kSat : a * b; }

// The literal a one-character regex stands for, if any.
std::optional<std::string> one_char_literal(const std::string& t) {
  if (t.size() == 1) {
    const unsigned char c = t[0];
    const bool plain = (c >= 0x20 && c <= 0x23) || (c >= 0x25 && c <= 0x27) || (c >= 0x2C && c <= 0x2D) ||
                       (c >= 0x2F && c <= 0x3E) || (c >= 0x40 && c <= 0x5A) || (c >= 0x5F && c <= 0x7A) || c == 0x7E;
    if (plain) return t;
  }
  if (t.size() == 2 && t[0] == '\\') {
    const unsigned char c = t[1];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (c >= 0x20 && c <= 0x7E && !alnum) return t.substr(1);
  }
  return std::nullopt;
}

void merge_sorted(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

GE simplify_terminal_expr(GE expr) {
  switch (expr.kind()) {
    case GE::Kind::Group: {
      GE inner = simplify_terminal_expr(std::move(*expr.get_if<GE::Group>()->expr));
      return GE::group(std::move(inner));
    }
    case GE::Kind::Sequence: {
      std::vector<GE> out;
      std::string pending;
      bool has_pending = false;
      auto flush = [&] {
        if (has_pending && !pending.empty()) out.push_back(GE::literal(pending));
        pending.clear();
        has_pending = false;
      };
      // Spliced sequences are processed in place (a work list in order).
      std::vector<GE> work;
      for (GE& item : expr.get_if<GE::Sequence>()->items) work.push_back(simplify_terminal_expr(std::move(item)));
      std::vector<GE> stack(std::make_move_iterator(work.rbegin()), std::make_move_iterator(work.rend()));
      while (!stack.empty()) {
        GE item = std::move(stack.back());
        stack.pop_back();
        if (item.kind() == GE::Kind::Eps) continue;
        if (auto* s = item.get_if<GE::Sequence>()) {
          for (auto it = s->items.rbegin(); it != s->items.rend(); ++it) stack.push_back(std::move(*it));
          continue;
        }
        if (auto* l = item.get_if<GE::Literal>()) {
          pending += l->bytes;
          has_pending = true;
          continue;
        }
        flush();
        out.push_back(std::move(item));
      }
      flush();
      if (out.empty()) return GE::eps();
      if (out.size() == 1) return std::move(out[0]);
      return GE::sequence(std::move(out));
    }
    case GE::Kind::Choice: {
      std::vector<GE> alts;
      for (GE& a : expr.get_if<GE::Choice>()->alternatives) alts.push_back(simplify_terminal_expr(std::move(a)));
      return choice(std::move(alts));
    }
    case GE::Kind::Exclude: {
      auto* x = expr.get_if<GE::Exclude>();
      GE a = simplify_terminal_expr(std::move(*x->expr));
      GE b = simplify_terminal_expr(std::move(*x->exclude));
      return GE::exclude(std::move(a), std::move(b));
    }
    case GE::Kind::Intersect: {
      auto* x = expr.get_if<GE::Intersect>();
      GE a = simplify_terminal_expr(std::move(*x->expr));
      GE b = simplify_terminal_expr(std::move(*x->intersect));
      return GE::intersect(std::move(a), std::move(b));
    }
    case GE::Kind::Repeat: {
      auto* r = expr.get_if<GE::Repeat>();
      const grammar::Quantifier q = r->quantifier;
      return GE::repeat(simplify_terminal_expr(std::move(*r->expr)), q);
    }
    case GE::Kind::SeparatedSequence: {
      auto* s = expr.get_if<GE::SeparatedSequence>();
      std::vector<GE::SeparatedItem> items;
      for (GE::SeparatedItem& i : s->items)
        items.push_back({simplify_terminal_expr(std::move(i.expr)), i.quantifier});
      GE sep = simplify_terminal_expr(std::move(*s->separator));
      return GE::separated_sequence(std::move(items), std::move(sep), s->allow_empty);
    }
    case GE::Kind::Pattern: {
      if (std::optional<std::string> l = one_char_literal(expr.get_if<GE::Pattern>()->pattern))
        return GE::literal(std::move(*l));
      return expr;
    }
    default:
      return expr;
  }
}

uint64_t expr_min_byte_len(const Expr& e) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Expr::U8Seq>) {
          return v.bytes.size();
        } else if constexpr (std::is_same_v<T, Expr::U8Class>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Expr::Dfa>) {
          return v.dfa->min_match_byte_len().value_or(0);
        } else if constexpr (std::is_same_v<T, Expr::Intersect>) {
          return std::max(expr_min_byte_len(*v.expr), expr_min_byte_len(*v.intersect));
        } else if constexpr (std::is_same_v<T, Expr::Seq>) {
          uint64_t n = 0;
          for (const Expr& i : v.items) n = sat_add(n, expr_min_byte_len(i));
          return n;
        } else if constexpr (std::is_same_v<T, Expr::Choice>) {
          if (v.items.empty()) return 0;
          uint64_t n = kSat;
          for (const Expr& i : v.items) n = std::min(n, expr_min_byte_len(i));
          return n;
        } else if constexpr (std::is_same_v<T, Expr::Exclude>) {
          return expr_min_byte_len(*v.expr);
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          return sat_mul(expr_min_byte_len(*v.expr), v.min);
        } else if constexpr (std::is_same_v<T, Expr::Shared>) {
          return expr_min_byte_len(*v.inner);
        } else {
          return 0;
        }
      },
      e.variant());
}

std::optional<uint64_t> expr_max_byte_len(const Expr& e) {
  using Out = std::optional<uint64_t>;
  return std::visit(
      [](const auto& v) -> Out {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Expr::U8Seq>) {
          return v.bytes.size();
        } else if constexpr (std::is_same_v<T, Expr::U8Class>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Expr::Dfa>) {
          return Out();
        } else if constexpr (std::is_same_v<T, Expr::Intersect>) {
          const Out a = expr_max_byte_len(*v.expr), b = expr_max_byte_len(*v.intersect);
          if (a && b) return std::min(*a, *b);
          return a ? a : b;
        } else if constexpr (std::is_same_v<T, Expr::Seq> || std::is_same_v<T, Expr::Choice>) {
          uint64_t n = 0;
          for (const Expr& i : v.items) {
            const Out m = expr_max_byte_len(i);
            if (!m) return Out();
            if constexpr (std::is_same_v<T, Expr::Seq>) {
              if (*m > kSat - n) return Out();
              n += *m;
            } else {
              n = std::max(n, *m);
            }
          }
          return n;
        } else if constexpr (std::is_same_v<T, Expr::Exclude>) {
          return expr_max_byte_len(*v.expr);
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          const Out b = expr_max_byte_len(*v.expr);
          if (!b) return Out();
          if (!v.max) return *b == 0 ? Out(0) : Out();
          if (*v.max != 0 && *b > kSat / *v.max) return Out();
          return *b * *v.max;
        } else if constexpr (std::is_same_v<T, Expr::Shared>) {
          return expr_max_byte_len(*v.inner);
        } else {
          return 0;
        }
      },
      e.variant());
}

std::optional<std::vector<uint64_t>> expr_match_ends_small(const Expr& e0, const std::vector<uint8_t>& bytes,
                                                           uint64_t start) {
  using Ends = std::vector<uint64_t>;
  using Out = std::optional<Ends>;
  const Expr* e = &e0;
  while (const auto* s = e->get_if<Expr::Shared>()) e = s->inner.get();
  const uint64_t n = bytes.size();
  // Ends of `x` from every position of `from`, merged.
  auto step = [&](const Expr& x, const Ends& from) -> Out {
    Ends out;
    for (uint64_t p : from) {
      Out r = expr_match_ends_small(x, bytes, p);
      if (!r) return Out();
      out.insert(out.end(), r->begin(), r->end());
    }
    merge_sorted(out);
    return out;
  };
  switch (e->kind()) {
    case Expr::Kind::U8Class: {
      if (start < n && e->get_if<Expr::U8Class>()->set.contains(bytes[start])) return Ends{start + 1};
      return Ends{};
    }
    case Expr::Kind::U8Seq: {
      const auto& seq = e->get_if<Expr::U8Seq>()->bytes;
      const uint64_t k = seq.size();
      if (start <= n && k <= n - start && std::equal(seq.begin(), seq.end(), bytes.begin() + start))
        return Ends{start + k};
      return Ends{};
    }
    case Expr::Kind::Epsilon:
      return Ends{start};
    case Expr::Kind::Dfa:
      return Out();
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude: {
      const bool intersect = e->kind() == Expr::Kind::Intersect;
      const Expr& a = intersect ? *e->get_if<Expr::Intersect>()->expr : *e->get_if<Expr::Exclude>()->expr;
      const Expr& b = intersect ? *e->get_if<Expr::Intersect>()->intersect : *e->get_if<Expr::Exclude>()->exclude;
      Out x = expr_match_ends_small(a, bytes, start);
      Out y = expr_match_ends_small(b, bytes, start);
      if (!x || !y) return Out();
      Ends out;
      for (uint64_t p : *x)
        if (std::binary_search(y->begin(), y->end(), p) == intersect) out.push_back(p);
      return out;
    }
    case Expr::Kind::Seq: {
      Ends frontier{start};
      for (const Expr& i : e->get_if<Expr::Seq>()->items) {
        Out next = step(i, frontier);
        if (!next) return Out();
        frontier = std::move(*next);
        if (frontier.empty()) return Ends{};
      }
      return frontier;
    }
    case Expr::Kind::Choice: {
      Ends out;
      for (const Expr& i : e->get_if<Expr::Choice>()->items) {
        Out r = expr_match_ends_small(i, bytes, start);
        if (!r) return Out();
        out.insert(out.end(), r->begin(), r->end());
      }
      merge_sorted(out);
      return out;
    }
    case Expr::Kind::Repeat: {
      const auto* r = e->get_if<Expr::Repeat>();
      const uint64_t m = expr_min_byte_len(*r->expr);
      if (!r->max && m == 0) return Out();
      const uint64_t limit = r->max ? *r->max : (start > n ? 0 : (n - start) / m);
      Ends out;
      if (r->min == 0) out.push_back(start);
      Ends frontier{start};
      for (uint64_t i = 1; i <= limit; ++i) {
        Out next = step(*r->expr, frontier);
        if (!next) return Out();
        frontier = std::move(*next);
        if (frontier.empty()) break;
        if (i >= r->min) out.insert(out.end(), frontier.begin(), frontier.end());
      }
      merge_sorted(out);
      return out;
    }
    case Expr::Kind::Shared:
      break;
  }
  return Out();
}

namespace {

bool qualifies(const grammar::Quantifier& q) {
  using K = grammar::Quantifier::Kind;
  switch (q.kind) {
    case K::ZeroOrMore:
    case K::OneOrMore:
      return true;
    case K::Range:
      return !q.max || *q.max >= 10;
    case K::Optional:
      return false;
  }
  return false;
}

std::optional<std::string> direct_terminal_ref(const GE& e, const std::set<std::string>& terminals) {
  const GE* x = &e;
  while (const auto* g = x->get_if<GE::Group>()) x = g->expr.get();
  if (const auto* r = x->get_if<GE::Ref>())
    if (terminals.contains(r->name)) return r->name;
  return std::nullopt;
}

struct Site {
  grammar::Quantifier quantifier;
  std::string nonterminal, terminal;
};

void collect_repeated_terminal_sites(const std::string& name, const GE& body, const std::set<std::string>& terminals,
                                     std::vector<Site>& out) {
  std::vector<const GE*> stack{&body};
  auto test = [&](const GE& repeated, const grammar::Quantifier& q) {
    if (!qualifies(q)) return;
    if (std::optional<std::string> t = direct_terminal_ref(repeated, terminals)) out.push_back({q, name, *t});
  };
  while (!stack.empty()) {
    const GE* e = stack.back();
    stack.pop_back();
    std::vector<const GE*> kids;
    switch (e->kind()) {
      case GE::Kind::Group:
        kids.push_back(e->get_if<GE::Group>()->expr.get());
        break;
      case GE::Kind::Sequence:
        for (const GE& i : e->get_if<GE::Sequence>()->items) kids.push_back(&i);
        break;
      case GE::Kind::Choice:
        for (const GE& i : e->get_if<GE::Choice>()->alternatives) kids.push_back(&i);
        break;
      case GE::Kind::Exclude:
        kids.push_back(e->get_if<GE::Exclude>()->expr.get());
        kids.push_back(e->get_if<GE::Exclude>()->exclude.get());
        break;
      case GE::Kind::Intersect:
        kids.push_back(e->get_if<GE::Intersect>()->expr.get());
        kids.push_back(e->get_if<GE::Intersect>()->intersect.get());
        break;
      case GE::Kind::Repeat: {
        const auto* r = e->get_if<GE::Repeat>();
        test(*r->expr, r->quantifier);
        kids.push_back(r->expr.get());
        break;
      }
      case GE::Kind::SeparatedSequence: {
        const auto* s = e->get_if<GE::SeparatedSequence>();
        // Sites in walk order: the separator, then each item.
        std::vector<Site> before;
        std::swap(before, out);
        collect_repeated_terminal_sites(name, *s->separator, terminals, out);
        for (const GE::SeparatedItem& i : s->items) {
          if (i.quantifier) test(i.expr, *i.quantifier);
          collect_repeated_terminal_sites(name, i.expr, terminals, out);
        }
        before.insert(before.end(), out.begin(), out.end());
        out = std::move(before);
        break;
      }
      case GE::Kind::ExprNFA:
        for (const GE& sym : e->get_if<GE::ExprNFA>()->nfa->symbols) kids.push_back(&sym);
        break;
      default:
        break;
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

bool problematic(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) ||
         (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E);
}

bool alphanumeric(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// The bytes the expression matches alone but never as a run.
std::vector<uint8_t> single_byte_like(const Expr& e) {
  std::vector<uint8_t> out;
  if (expr_min_byte_len(e) != 1) return out;
  if (std::optional<uint64_t> k = expr_max_byte_len(e); k && *k <= 16) {
    bool decided = true;
    for (int b = 0; b < 256 && decided; ++b) {
      std::vector<uint8_t> input{uint8_t(b)};
      auto one = expr_match_ends_small(e, input, 0);
      if (!one) {
        decided = false;
        break;
      }
      if (!std::binary_search(one->begin(), one->end(), 1)) continue;
      bool run = false;
      for (uint64_t m = 2; m <= *k && !run; ++m) {
        input.assign(m, uint8_t(b));
        auto ends = expr_match_ends_small(e, input, 0);
        if (!ends) {
          decided = false;
          break;
        }
        run = std::binary_search(ends->begin(), ends->end(), m);
      }
      if (decided && !run) out.push_back(uint8_t(b));
    }
    if (decided) return out;
    out.clear();
  }
  // The automaton of the expression alone, walked on runs of each byte.
  const lexer::DFA dfa = lexer_compiler::compile_terminal_expr_dfa(e);
  auto accepts = [&](uint32_t s) { return dfa.states()[s].finalizers.contains(0); };
  std::vector<uint32_t> stamp(dfa.num_states(), 0);
  for (int b = 0; b < 256; ++b) {
    std::optional<uint32_t> s = dfa.step(0, uint8_t(b));
    if (!s || !accepts(*s)) continue;
    const uint32_t mark = uint32_t(b) + 1;
    bool like = true;
    stamp[*s] = mark;
    while (true) {
      s = dfa.step(*s, uint8_t(b));
      if (!s) break;
      if (accepts(*s)) {
        like = false;
        break;
      }
      if (stamp[*s] == mark) break;
      stamp[*s] = mark;
    }
    if (like) out.push_back(uint8_t(b));
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string quantifier_text(const grammar::Quantifier& q) {
  using K = grammar::Quantifier::Kind;
  switch (q.kind) {
    case K::Optional:
      return "?";
    case K::ZeroOrMore:
      return "*";
    case K::OneOrMore:
      return "+";
    case K::Range:
      return q.max ? cat("{", q.min, ",", *q.max, "}") : cat("{", q.min, ",}");
  }
  return "";
}

}  // namespace

std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& g, const std::map<std::string, Expr>& resolved) {
  std::set<std::string> terminals;
  for (const grammar::NamedRule& r : g.rules)
    if (r.is_terminal && !r.is_internal) terminals.insert(r.name);
  std::vector<Site> sites;
  for (const grammar::NamedRule& r : g.rules)
    if (!r.is_terminal) collect_repeated_terminal_sites(r.name, r.expr, terminals, sites);
  std::vector<RepeatedSingleByteTerminalHazard> out;
  if (sites.empty()) return out;
  std::map<std::string, std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>> analysed;
  for (const Site& s : sites) {
    auto [it, fresh] = analysed.try_emplace(s.terminal);
    if (fresh) {
      auto e = resolved.find(s.terminal);
      if (e != resolved.end()) {
        std::vector<uint8_t> alnum, bad;
        for (uint8_t b : single_byte_like(e->second)) {
          if (alphanumeric(b)) alnum.push_back(b);
          if (problematic(b)) bad.push_back(b);
        }
        if (alnum.size() > 9 || !bad.empty()) it->second.emplace(std::move(alnum), std::move(bad));
      }
    }
    if (it->second) out.push_back({s.quantifier, s.nonterminal, s.terminal, it->second->first, it->second->second});
  }
  return out;
}

std::string format_warning_bytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      const char* hex = "0123456789abcdef";
      out += cat("\\x", hex[b >> 4], hex[b & 15]);
    } else {
      out.push_back(char(b));
    }
  }
  return out;
}

std::string hazard_warning_line(const RepeatedSingleByteTerminalHazard& h) {
  return cat("[kestrum/warn][json_schema_repeated_single_byte_terminal] nonterminal=", quoted(h.nonterminal),
             " terminal=", quoted(h.terminal), " repeat=", quantifier_text(h.quantifier),
             " alphanumeric_single_byte_count=", h.alphanumeric_bytes.size(),
             " alphanumeric_bytes=", quoted(format_warning_bytes(h.alphanumeric_bytes)),
             " problematic_bytes=", quoted(format_warning_bytes(h.problematic_bytes)),
             " warning=\"repeating a single-byte-like terminal at grammar level can create pathological "
             "token-internal terminal paths; prefer a wider terminal or grammar-level chunking\"");
}

void report_repeated_single_byte_terminal_hazards(const grammar::NamedGrammar& g,
                                                  const std::map<std::string, Expr>& resolved) {
  // An audit for whoever profiles the compile; silent otherwise.
  if (!env_flag_enabled("KESTRUM_PROFILE_COMPILE")) return;
  for (const RepeatedSingleByteTerminalHazard& h : find_repeated_single_byte_terminal_hazards(g, resolved))
    DiagLine::raw(hazard_warning_line(h)).emit();
}

}  // namespace kestrum::json_schema
