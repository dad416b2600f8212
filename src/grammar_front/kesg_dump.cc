// KESG dumper; see grammar_front/kesg_dump.h.
#include "grammar_front/kesg_dump.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace kestrum::grammar_front {
namespace {

// Printing recurses once per expression level; deeper parts are written as
// a placeholder (front ends bound nesting far below this).
constexpr size_t kMaxDumpDepth = 2000;

const char kNotReadable[] = "/* does not read back: ";

std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == delimiter) {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b > 0x7E) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump_quantifier(const Quantifier& q) {
  switch (q.kind) {
    case Quantifier::Kind::Optional: return "?";
    case Quantifier::Kind::ZeroOrMore: return "*";
    case Quantifier::Kind::OneOrMore: return "+";
    case Quantifier::Kind::Range: break;
  }
  if (q.max && *q.max == q.min) return absl::StrCat("{", q.min, "}");
  if (!q.max) return absl::StrCat("{", q.min, ",}");
  return absl::StrCat("{", q.min, ",", *q.max, "}");
}

class Printer {
 public:
  std::string expr(const GrammarExpr& x) {
    Depth d(*this);
    if (d.too_deep()) return too_deep();
    switch (x.kind()) {
      case GrammarExpr::Kind::Choice: {
        const auto& alts = x.get_if<GrammarExpr::Choice>()->alternatives;
        if (alts.empty()) return absl::StrCat(kNotReadable, "empty choice */");
        std::vector<std::string> parts;
        for (const GrammarExpr& a : alts) parts.push_back(seq(a));
        return absl::StrJoin(parts, " | ");
      }
      case GrammarExpr::Kind::Exclude:
        return exclude_text(*x.get_if<GrammarExpr::Exclude>());
      case GrammarExpr::Kind::Intersect: {
        const auto* i = x.get_if<GrammarExpr::Intersect>();
        return absl::StrCat(set_operand(*i->expr), " & ", set_operand(*i->intersect));
      }
      default:
        return seq(x);
    }
  }

 private:
  class Depth {
   public:
    explicit Depth(Printer& p) : p_(p) { ++p_.depth_; }
    ~Depth() { --p_.depth_; }
    bool too_deep() const { return p_.depth_ > kMaxDumpDepth; }

   private:
    Printer& p_;
  };

  static std::string too_deep() { return absl::StrCat(kNotReadable, "nested too deeply */ eps"); }

  std::string exclude_text(const GrammarExpr::Exclude& e) {
    // The reader wants parentheses around a sequence after `-`.
    auto is_long_seq = [](const GrammarExpr& x) {
      const auto* s = x.get_if<GrammarExpr::Sequence>();
      return s != nullptr && s->items.size() >= 2;
    };
    bool unreadable = is_long_seq(*e.exclude);
    if (const auto* c = e.exclude->get_if<GrammarExpr::Choice>()) {
      for (const GrammarExpr& a : c->alternatives) unreadable = unreadable || is_long_seq(a);
    }
    std::string out = unreadable ? absl::StrCat(kNotReadable, "sequence after '-' */ ") : "";
    out += set_operand(*e.expr);
    const auto* c = e.exclude->get_if<GrammarExpr::Choice>();
    if (c != nullptr && !c->alternatives.empty()) {
      for (const GrammarExpr& a : c->alternatives) absl::StrAppend(&out, " - ", set_operand(a));
    } else {
      absl::StrAppend(&out, " - ", set_operand(*e.exclude));
    }
    return out;
  }

  std::string seq(const GrammarExpr& x) {
    Depth d(*this);
    if (d.too_deep()) return too_deep();
    if (const auto* s = x.get_if<GrammarExpr::Sequence>()) {
      if (s->items.empty()) return absl::StrCat(kNotReadable, "empty sequence */");
      std::vector<std::string> parts;
      for (const GrammarExpr& i : s->items) parts.push_back(postfix(i));
      return absl::StrJoin(parts, " ");
    }
    return postfix(x);
  }

  std::string postfix(const GrammarExpr& x) {
    Depth d(*this);
    if (d.too_deep()) return too_deep();
    if (const auto* r = x.get_if<GrammarExpr::Repeat>()) {
      const bool sep = r->expr->kind() == GrammarExpr::Kind::SeparatedSequence;
      return absl::StrCat(sep ? absl::StrCat(kNotReadable, "repeated separated sequence */ ") : "",
                          atom(*r->expr), dump_quantifier(r->quantifier));
    }
    return atom(x);
  }

  std::string set_operand(const GrammarExpr& x) {
    switch (x.kind()) {
      case GrammarExpr::Kind::Choice:
      case GrammarExpr::Kind::Exclude:
      case GrammarExpr::Kind::Intersect:
        return absl::StrCat("(", expr(x), ")");
      default:
        return expr(x);
    }
  }

  std::string atom(const GrammarExpr& x) {
    Depth d(*this);
    if (d.too_deep()) return too_deep();
    using K = GrammarExpr::Kind;
    switch (x.kind()) {
      case K::Ref:
        return x.get_if<GrammarExpr::Ref>()->name;
      case K::Group:
        return absl::StrCat("(", expr(*x.get_if<GrammarExpr::Group>()->expr), ")");
      case K::Sequence:
      case K::Choice:
        return absl::StrCat("(", expr(x), ")");
      case K::Eps:
        return "eps";
      case K::Exclude:
        return absl::StrCat("(", exclude_text(*x.get_if<GrammarExpr::Exclude>()), ")");
      case K::Intersect: {
        const auto* i = x.get_if<GrammarExpr::Intersect>();
        return absl::StrCat("(", set_operand(*i->expr), " & ", set_operand(*i->intersect), ")");
      }
      case K::Repeat:
        return absl::StrCat("(", postfix(x), ")");
      case K::Literal:
        return format_literal(x.get_if<GrammarExpr::Literal>()->bytes);
      case K::SpecialToken:
        return absl::StrCat("@token(", x.get_if<GrammarExpr::SpecialToken>()->token_id, ")");
      case K::CharClass: {
        const auto* c = x.get_if<GrammarExpr::CharClass>();
        return absl::StrCat("[", c->negated ? "^" : "", c->body, "]", c->utf8 ? "/utf8" : "");
      }
      case K::Pattern: {
        std::string out = "/";
        for (char c : x.get_if<GrammarExpr::Pattern>()->pattern) {
          if (c == '/') out += '\\';
          out += c;
        }
        return out + "/";
      }
      case K::LexerDfa:
        return absl::StrCat(kNotReadable, "lexer DFA */ LexerDfa");
      case K::AnyByte:
        return ".";
      case K::SeparatedSequence: {
        const auto* s = x.get_if<GrammarExpr::SeparatedSequence>();
        std::vector<std::string> items;
        for (const auto& item : s->items) {
          items.push_back(
              absl::StrCat(atom(item.expr), item.quantifier ? dump_quantifier(*item.quantifier) : ""));
        }
        // Items and the separator are read as atoms: a separated sequence
        // there has no textual form.
        bool nested = s->separator->kind() == K::SeparatedSequence;
        for (const auto& item : s->items) nested = nested || item.expr.kind() == K::SeparatedSequence;
        std::string note;
        if (items.empty()) note = absl::StrCat(kNotReadable, "separated sequence without items */ ");
        if (nested) note = absl::StrCat(kNotReadable, "separated sequence inside a separated sequence */ ");
        return absl::StrCat(note,
                            atom(*s->separator), s->allow_empty ? " ~ ( " : " ~+ ( ",
                            absl::StrJoin(items, " "), " )");
      }
      case K::ExprNFA: {
        const ExprNFA& n = *x.get_if<GrammarExpr::ExprNFA>()->nfa;
        return absl::StrCat(kNotReadable, "nested automaton */ ExprNFA(states=", n.nfa.states.size(),
                            ", symbols=", n.symbols.size(), ")");
      }
    }
    return "eps";
  }

  size_t depth_ = 0;
};

const char* kind_word(const NamedRule& r) {
  if (!r.is_terminal) return "nt";
  return r.is_internal ? "internal t" : "t";
}

std::string state_name(const ExprNFA& n, size_t i) {
  if (n.state_names && i < n.state_names->size()) return (*n.state_names)[i];
  return absl::StrCat(i);
}

bool is_empty_label(const GrammarExpr& x) {
  const GrammarExpr* e = &x;
  while (const auto* g = e->get_if<GrammarExpr::Group>()) e = g->expr.get();
  if (e->kind() == GrammarExpr::Kind::Eps) return true;
  const auto* s = e->get_if<GrammarExpr::Sequence>();
  return s != nullptr && s->items.empty();
}

std::string dump_expr_nfa(const NamedRule& rule, const ExprNFA& n) {
  std::string out = rule.is_terminal ? absl::StrCat(kind_word(rule), " ", rule.name, " ::= fa {\n")
                                     : absl::StrCat("fa ", rule.name, " ::= {\n");
  std::vector<std::string> starts;
  for (uint32_t s : n.nfa.start_states) starts.push_back(state_name(n, s));
  std::vector<std::string> accepts;
  for (size_t i = 0; i < n.nfa.states.size(); ++i) {
    if (n.nfa.states[i].is_accepting) accepts.push_back(state_name(n, i));
  }
  absl::StrAppend(&out, "  start ", absl::StrJoin(starts, ", "), ";\n");
  absl::StrAppend(&out, "  accept ", absl::StrJoin(accepts, ", "), ";\n\n");
  for (size_t i = 0; i < n.nfa.states.size(); ++i) {
    const std::string from = state_name(n, i);
    for (uint32_t t : n.nfa.states[i].epsilons) absl::StrAppend(&out, "  ", from, " --> ", state_name(n, t), ";\n");
    for (const auto& [label, targets] : n.nfa.states[i].transitions) {
      for (uint32_t t : targets) {
        if (label < 0 || static_cast<size_t>(label) >= n.symbols.size()) {
          absl::StrAppend(&out, "  ", from, " -- /*invalid-symbol-", label, "*/ eps --> ",
                          state_name(n, t), ";\n");
        } else if (is_empty_label(n.symbols[static_cast<size_t>(label)])) {
          absl::StrAppend(&out, "  ", from, " --> ", state_name(n, t), ";\n");
        } else {
          absl::StrAppend(&out, "  ", from, " -- ", Printer().expr(n.symbols[static_cast<size_t>(label)]),
                          " --> ", state_name(n, t), ";\n");
        }
      }
    }
  }
  return out + "};\n";
}

}  // namespace

std::string format_literal(std::string_view bytes) {
  return absl::StrCat("\"", escape_bytes_for_delimiter(bytes, '"'), "\"");
}

std::string dump_nt_expr(const GrammarExpr& expr) { return Printer().expr(expr); }

std::vector<std::pair<std::string, std::vector<std::string>>> lexer_groups_for_dump(
    const NamedGrammar& g) {
  const std::set<std::string> emitted = g.emitted_anonymous_literals();
  std::optional<std::string> literals_group;
  bool all_grouped = !emitted.empty();
  std::map<std::string, size_t> counts;
  for (const std::string& l : emitted) {
    auto it = g.literal_lexer_partitions.find(l);
    if (it == g.literal_lexer_partitions.end()) {
      all_grouped = false;
      break;
    }
    ++counts[it->second];
  }
  if (all_grouped) {
    // Greatest (name contains "literal", count); equal keys: smallest name.
    std::tuple<bool, size_t> best{false, 0};
    for (const auto& [group, count] : counts) {
      const std::tuple<bool, size_t> key{group.find("literal") != std::string::npos, count};
      if (!literals_group || key > best) {
        literals_group = group;
        best = key;
      }
    }
  }
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& [terminal, group] : g.terminal_lexer_partitions) members[group].push_back(terminal);
  for (const auto& [literal, group] : g.literal_lexer_partitions) {
    if (literals_group && group == *literals_group && emitted.contains(literal)) continue;
    members[group].push_back(format_literal(literal));
  }
  if (literals_group) members[*literals_group].push_back("@literals");
  if (g.catch_all_lexer_partition) members[*g.catch_all_lexer_partition].push_back("*");
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& [group, list] : members) {
    std::sort(list.begin(), list.end());
    out.emplace_back(group, std::move(list));
  }
  return out;
}

std::string to_kesg(const NamedGrammar& g) {
  std::string out = absl::StrCat("start ", g.start, ";\n");
  if (g.ignore) absl::StrAppend(&out, "ignore ", *g.ignore, ";\n");
  for (const auto& [group, members] : lexer_groups_for_dump(g)) {
    absl::StrAppend(&out, "lexer group ", group, " ::= ", absl::StrJoin(members, ", "), ";\n");
  }
  out += "\n";
  for (const NamedRule& r : g.rules) {
    if (const auto* n = r.expr.get_if<GrammarExpr::ExprNFA>()) {
      out += dump_expr_nfa(r, *n->nfa);
    } else {
      absl::StrAppend(&out, kind_word(r), " ", r.name, " ::= ", dump_nt_expr(r.expr), ";\n");
    }
  }
  return out;
}

}  // namespace kestrum::grammar_front
