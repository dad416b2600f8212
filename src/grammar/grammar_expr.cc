// GrammarExpr: construction, iterative copy/destroy/equality/hash, node
// count, debug text; NamedGrammar queries. ExprNFA equality and hashing live
// here too because they are part of the tree walk.
#include "grammar/grammar_expr.h"

#include <cstring>
#include <type_traits>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::grammar {
namespace {

using Kind = GrammarExpr::Kind;

bool has_owned_children(const GrammarExpr::Variant& v) {
  switch (static_cast<Kind>(v.index())) {
    case Kind::Group:
    case Kind::Exclude:
    case Kind::Intersect:
    case Kind::Repeat:
    case Kind::SeparatedSequence:
      return true;
    case Kind::Sequence:
      return !std::get<GrammarExpr::Sequence>(v).items.empty();
    case Kind::Choice:
      return !std::get<GrammarExpr::Choice>(v).alternatives.empty();
    case Kind::ExprNFA: {
      const auto& n = std::get<GrammarExpr::ExprNFA>(v).nfa;
      return n && !n->symbols.empty();
    }
    default:
      return false;
  }
}

std::unique_ptr<GrammarExpr> boxed() { return std::make_unique<GrammarExpr>(); }

// The automaton part of an ExprNFA's hash: state count; per state the
// accepting flag, the labelled edges (count, then label and target list)
// and the epsilon list; then the start states.
void hash_nfa_part(const fa::NFA& nfa, absl::FunctionRef<void(uint64_t)> word,
                   absl::FunctionRef<void(std::span<const uint8_t>)> bytes) {
  word(nfa.states.size());
  for (const fa::NFAState& s : nfa.states) {
    const uint8_t acc = s.is_accepting ? 1 : 0;
    bytes(std::span<const uint8_t>(&acc, 1));
    word(s.transitions.size());
    for (const auto& [label, targets] : s.transitions) {
      word(static_cast<uint64_t>(static_cast<int64_t>(label)));
      word(targets.size());
      for (uint32_t t : targets) word(t);
    }
    word(s.epsilons.size());
    for (uint32_t t : s.epsilons) word(t);
  }
  word(nfa.start_states.size());
  for (uint32_t t : nfa.start_states) word(t);
}

void hash_string(std::string_view s,
                 absl::FunctionRef<void(std::span<const uint8_t>)> bytes) {
  bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  const uint8_t end = 0xFF;
  bytes(std::span<const uint8_t>(&end, 1));
}

// Words of a quantifier's hash: its variant index and, for Range, min, the
// presence of max and max.
struct QuantWords {
  uint64_t w[5] = {0, 0, 0, 0, 0};  // presence flag + up to 4 words
  uint8_t n = 0;
};
QuantWords quantifier_words(const Quantifier& q) {
  QuantWords out;
  out.w[out.n++] = static_cast<uint64_t>(q.kind);
  if (q.kind == Quantifier::Kind::Range) {
    out.w[out.n++] = q.min;
    out.w[out.n++] = q.max ? 1 : 0;
    if (q.max) out.w[out.n++] = *q.max;
  }
  return out;
}

std::string quantifier_text(const Quantifier& q) {
  switch (q.kind) {
    case Quantifier::Kind::Optional:
      return "?";
    case Quantifier::Kind::ZeroOrMore:
      return "*";
    case Quantifier::Kind::OneOrMore:
      return "+";
    case Quantifier::Kind::Range:
      return absl::StrCat("{", q.min, ",", q.max ? absl::StrCat(*q.max) : "", "}");
  }
  return "?";
}

}  // namespace

// ---- Special members.

GrammarExpr::GrammarExpr() : v_(std::in_place_type<Eps>) {}

GrammarExpr::GrammarExpr(Variant v) : v_(std::move(v)) {}

GrammarExpr::GrammarExpr(const GrammarExpr& o) : v_(std::in_place_type<Eps>) {
  std::vector<std::pair<const GrammarExpr*, GrammarExpr*>> stack{{&o, this}};
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Group>) {
            auto& d = dst->v_.emplace<Group>(Group{boxed()});
            stack.push_back({x.expr.get(), d.expr.get()});
          } else if constexpr (std::is_same_v<T, Exclude>) {
            auto& d = dst->v_.emplace<Exclude>(Exclude{boxed(), boxed()});
            stack.push_back({x.expr.get(), d.expr.get()});
            stack.push_back({x.exclude.get(), d.exclude.get()});
          } else if constexpr (std::is_same_v<T, Intersect>) {
            auto& d = dst->v_.emplace<Intersect>(Intersect{boxed(), boxed()});
            stack.push_back({x.expr.get(), d.expr.get()});
            stack.push_back({x.intersect.get(), d.intersect.get()});
          } else if constexpr (std::is_same_v<T, Repeat>) {
            auto& d = dst->v_.emplace<Repeat>(Repeat{boxed(), x.quantifier});
            stack.push_back({x.expr.get(), d.expr.get()});
          } else if constexpr (std::is_same_v<T, Sequence>) {
            auto& d = dst->v_.emplace<Sequence>();
            d.items.resize(x.items.size());
            for (size_t i = 0; i < x.items.size(); ++i)
              stack.push_back({&x.items[i], &d.items[i]});
          } else if constexpr (std::is_same_v<T, Choice>) {
            auto& d = dst->v_.emplace<Choice>();
            d.alternatives.resize(x.alternatives.size());
            for (size_t i = 0; i < x.alternatives.size(); ++i)
              stack.push_back({&x.alternatives[i], &d.alternatives[i]});
          } else if constexpr (std::is_same_v<T, SeparatedSequence>) {
            auto& d = dst->v_.emplace<SeparatedSequence>();
            d.allow_empty = x.allow_empty;
            d.separator = boxed();
            d.items.resize(x.items.size());
            for (size_t i = 0; i < x.items.size(); ++i) {
              d.items[i].quantifier = x.items[i].quantifier;
              stack.push_back({&x.items[i].expr, &d.items[i].expr});
            }
            stack.push_back({x.separator.get(), d.separator.get()});
          } else if constexpr (std::is_same_v<T, ExprNFA>) {
            auto n = std::make_unique<grammar::ExprNFA>();
            n->nfa = x.nfa->nfa;
            n->state_names = x.nfa->state_names;
            n->minimized_dfa = x.nfa->minimized_dfa;
            n->determinized = x.nfa->determinized;
            n->direct = x.nfa->direct;
            n->direct_regular = x.nfa->direct_regular;
            n->symbols.resize(x.nfa->symbols.size());
            auto& d = dst->v_.emplace<ExprNFA>(ExprNFA{std::move(n)});
            for (size_t i = 0; i < x.nfa->symbols.size(); ++i)
              stack.push_back({&x.nfa->symbols[i], &d.nfa->symbols[i]});
          } else {
            dst->v_.emplace<T>(x);  // leaves; LexerDfa shares its automaton
          }
        },
        src->v_);
  }
}

GrammarExpr::GrammarExpr(GrammarExpr&& o) noexcept : v_(std::move(o.v_)) {
  o.v_.emplace<Eps>();
}

GrammarExpr& GrammarExpr::operator=(const GrammarExpr& o) {
  if (this != &o) {
    GrammarExpr copy(o);
    *this = std::move(copy);
  }
  return *this;
}

GrammarExpr& GrammarExpr::operator=(GrammarExpr&& o) noexcept {
  if (this == &o) return *this;
  // Take `o`'s content first: `o` may live inside the old tree.
  Variant incoming = std::move(o.v_);
  o.v_.emplace<Eps>();
  GrammarExpr old(std::move(v_));
  v_ = std::move(incoming);
  return *this;  // `old` is torn down iteratively here
}

GrammarExpr::~GrammarExpr() {
  if (!has_owned_children(v_)) return;
  std::vector<GrammarExpr> pending;
  detach_children(pending);
  while (!pending.empty()) {
    GrammarExpr e = std::move(pending.back());
    pending.pop_back();
    if (has_owned_children(e.v_)) e.detach_children(pending);
  }
}

void GrammarExpr::detach_children(std::vector<GrammarExpr>& out) {
  auto take = [&](std::unique_ptr<GrammarExpr>& p) {
    if (p) out.push_back(std::move(*p));
  };
  switch (kind()) {
    case Kind::Group:
      take(std::get<Group>(v_).expr);
      break;
    case Kind::Exclude: {
      auto& x = std::get<Exclude>(v_);
      take(x.expr);
      take(x.exclude);
      break;
    }
    case Kind::Intersect: {
      auto& x = std::get<Intersect>(v_);
      take(x.expr);
      take(x.intersect);
      break;
    }
    case Kind::Repeat:
      take(std::get<Repeat>(v_).expr);
      break;
    case Kind::Sequence:
      for (auto& c : std::get<Sequence>(v_).items) out.push_back(std::move(c));
      break;
    case Kind::Choice:
      for (auto& c : std::get<Choice>(v_).alternatives) out.push_back(std::move(c));
      break;
    case Kind::SeparatedSequence: {
      auto& x = std::get<SeparatedSequence>(v_);
      for (auto& it : x.items) out.push_back(std::move(it.expr));
      take(x.separator);
      break;
    }
    case Kind::ExprNFA: {
      auto& n = std::get<ExprNFA>(v_).nfa;
      if (n)
        for (auto& s : n->symbols) out.push_back(std::move(s));
      break;
    }
    default:
      break;
  }
}

// ---- Construction.

GrammarExpr GrammarExpr::ref(std::string name) {
  return GrammarExpr(Variant(Ref{std::move(name)}));
}
GrammarExpr GrammarExpr::group(GrammarExpr expr) {
  return GrammarExpr(Variant(Group{std::make_unique<GrammarExpr>(std::move(expr))}));
}
GrammarExpr GrammarExpr::sequence(std::vector<GrammarExpr> items) {
  return GrammarExpr(Variant(Sequence{std::move(items)}));
}
GrammarExpr GrammarExpr::choice(std::vector<GrammarExpr> alternatives) {
  return GrammarExpr(Variant(Choice{std::move(alternatives)}));
}
GrammarExpr GrammarExpr::exclude(GrammarExpr expr, GrammarExpr exclude) {
  return GrammarExpr(
      Variant(Exclude{std::make_unique<GrammarExpr>(std::move(expr)),
                      std::make_unique<GrammarExpr>(std::move(exclude))}));
}
GrammarExpr GrammarExpr::intersect(GrammarExpr expr, GrammarExpr intersect) {
  return GrammarExpr(
      Variant(Intersect{std::make_unique<GrammarExpr>(std::move(expr)),
                        std::make_unique<GrammarExpr>(std::move(intersect))}));
}
GrammarExpr GrammarExpr::repeat(GrammarExpr expr, Quantifier quantifier) {
  return GrammarExpr(
      Variant(Repeat{std::make_unique<GrammarExpr>(std::move(expr)), quantifier}));
}
GrammarExpr GrammarExpr::literal(std::string bytes) {
  return GrammarExpr(Variant(Literal{std::move(bytes)}));
}
GrammarExpr GrammarExpr::special_token(uint32_t token_id) {
  return GrammarExpr(Variant(SpecialToken{token_id}));
}
GrammarExpr GrammarExpr::char_class(std::string body, bool negated, bool utf8) {
  return GrammarExpr(Variant(CharClass{std::move(body), negated, utf8}));
}
GrammarExpr GrammarExpr::pattern(std::string pattern) {
  return GrammarExpr(Variant(Pattern{std::move(pattern)}));
}
GrammarExpr GrammarExpr::lexer_dfa(std::shared_ptr<const lexer::DFA> dfa) {
  if (!dfa) fail_internal_invariant("GrammarExpr::lexer_dfa: null automaton");
  return GrammarExpr(Variant(LexerDfa{std::move(dfa)}));
}
GrammarExpr GrammarExpr::any_byte() { return GrammarExpr(Variant(AnyByte{})); }
GrammarExpr GrammarExpr::separated_sequence(std::vector<SeparatedItem> items,
                                            GrammarExpr separator, bool allow_empty) {
  return GrammarExpr(Variant(SeparatedSequence{
      std::move(items), std::make_unique<GrammarExpr>(std::move(separator)), allow_empty}));
}
GrammarExpr GrammarExpr::expr_nfa(grammar::ExprNFA nfa) {
  return GrammarExpr(
      Variant(ExprNFA{std::make_unique<grammar::ExprNFA>(std::move(nfa))}));
}

// ---- Equality.

bool operator==(const GrammarExpr& a0, const GrammarExpr& b0) {
  using G = GrammarExpr;
  std::vector<std::pair<const G*, const G*>> stack{{&a0, &b0}};
  auto push = [&](const std::unique_ptr<G>& x, const std::unique_ptr<G>& y) {
    stack.push_back({x.get(), y.get()});
  };
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a == b) continue;
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case Kind::Ref:
        if (a->get_if<G::Ref>()->name != b->get_if<G::Ref>()->name) return false;
        break;
      case Kind::Group:
        push(a->get_if<G::Group>()->expr, b->get_if<G::Group>()->expr);
        break;
      case Kind::Sequence: {
        const auto& x = a->get_if<G::Sequence>()->items;
        const auto& y = b->get_if<G::Sequence>()->items;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) stack.push_back({&x[i], &y[i]});
        break;
      }
      case Kind::Choice: {
        const auto& x = a->get_if<G::Choice>()->alternatives;
        const auto& y = b->get_if<G::Choice>()->alternatives;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) stack.push_back({&x[i], &y[i]});
        break;
      }
      case Kind::Eps:
      case Kind::AnyByte:
        break;
      case Kind::Exclude: {
        const auto* x = a->get_if<G::Exclude>();
        const auto* y = b->get_if<G::Exclude>();
        push(x->expr, y->expr);
        push(x->exclude, y->exclude);
        break;
      }
      case Kind::Intersect: {
        const auto* x = a->get_if<G::Intersect>();
        const auto* y = b->get_if<G::Intersect>();
        push(x->expr, y->expr);
        push(x->intersect, y->intersect);
        break;
      }
      case Kind::Repeat: {
        const auto* x = a->get_if<G::Repeat>();
        const auto* y = b->get_if<G::Repeat>();
        if (!(x->quantifier == y->quantifier)) return false;
        push(x->expr, y->expr);
        break;
      }
      case Kind::Literal:
        if (a->get_if<G::Literal>()->bytes != b->get_if<G::Literal>()->bytes) return false;
        break;
      case Kind::SpecialToken:
        if (a->get_if<G::SpecialToken>()->token_id != b->get_if<G::SpecialToken>()->token_id)
          return false;
        break;
      case Kind::CharClass: {
        const auto* x = a->get_if<G::CharClass>();
        const auto* y = b->get_if<G::CharClass>();
        if (x->negated != y->negated || x->utf8 != y->utf8 || x->body != y->body) return false;
        break;
      }
      case Kind::Pattern:
        if (a->get_if<G::Pattern>()->pattern != b->get_if<G::Pattern>()->pattern) return false;
        break;
      case Kind::LexerDfa: {
        const auto& x = a->get_if<G::LexerDfa>()->dfa;
        const auto& y = b->get_if<G::LexerDfa>()->dfa;
        if (x != y && !(*x == *y)) return false;
        break;
      }
      case Kind::SeparatedSequence: {
        const auto* x = a->get_if<G::SeparatedSequence>();
        const auto* y = b->get_if<G::SeparatedSequence>();
        if (x->allow_empty != y->allow_empty || x->items.size() != y->items.size())
          return false;
        for (size_t i = 0; i < x->items.size(); ++i) {
          if (x->items[i].quantifier != y->items[i].quantifier) return false;
          stack.push_back({&x->items[i].expr, &y->items[i].expr});
        }
        push(x->separator, y->separator);
        break;
      }
      case Kind::ExprNFA: {
        const auto& x = *a->get_if<G::ExprNFA>()->nfa;
        const auto& y = *b->get_if<G::ExprNFA>()->nfa;
        if (!(x.nfa == y.nfa) || x.symbols.size() != y.symbols.size()) return false;
        for (size_t i = 0; i < x.symbols.size(); ++i)
          stack.push_back({&x.symbols[i], &y.symbols[i]});
        break;
      }
    }
  }
  return true;
}

bool operator==(const ExprNFA& a, const ExprNFA& b) {
  if (!(a.nfa == b.nfa) || a.symbols.size() != b.symbols.size()) return false;
  for (size_t i = 0; i < a.symbols.size(); ++i)
    if (!(a.symbols[i] == b.symbols[i])) return false;
  return true;
}

// ---- Hashing.

void GrammarExpr::hash_walk(
    absl::FunctionRef<void(uint64_t)> word,
    absl::FunctionRef<void(std::span<const uint8_t>)> bytes) const {
  // A task either visits an expression or feeds deferred words and an
  // optional trailing byte (values that follow a child in the hash order).
  struct Task {
    const GrammarExpr* expr = nullptr;
    QuantWords words;
    int16_t byte = -1;
  };
  std::vector<Task> stack;
  stack.push_back(Task{this, {}, -1});
  auto one_byte = [&](bool v) {
    const uint8_t b = v ? 1 : 0;
    bytes(std::span<const uint8_t>(&b, 1));
  };
  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    if (t.expr == nullptr) {
      for (uint8_t i = 0; i < t.words.n; ++i) word(t.words.w[i]);
      if (t.byte >= 0) one_byte(t.byte != 0);
      continue;
    }
    const GrammarExpr& e = *t.expr;
    word(static_cast<uint64_t>(e.kind()));
    switch (e.kind()) {
      case Kind::Ref:
        hash_string(e.get_if<Ref>()->name, bytes);
        break;
      case Kind::Pattern:
        hash_string(e.get_if<Pattern>()->pattern, bytes);
        break;
      case Kind::Group:
        stack.push_back(Task{e.get_if<Group>()->expr.get(), {}, -1});
        break;
      case Kind::Sequence:
      case Kind::Choice: {
        const auto& items = e.kind() == Kind::Sequence ? e.get_if<Sequence>()->items
                                                       : e.get_if<Choice>()->alternatives;
        word(items.size());
        for (size_t i = items.size(); i-- > 0;) stack.push_back(Task{&items[i], {}, -1});
        break;
      }
      case Kind::Exclude: {
        const auto* x = e.get_if<Exclude>();
        stack.push_back(Task{x->exclude.get(), {}, -1});
        stack.push_back(Task{x->expr.get(), {}, -1});
        break;
      }
      case Kind::Intersect: {
        const auto* x = e.get_if<Intersect>();
        stack.push_back(Task{x->intersect.get(), {}, -1});
        stack.push_back(Task{x->expr.get(), {}, -1});
        break;
      }
      case Kind::Repeat: {
        const auto* x = e.get_if<Repeat>();
        stack.push_back(Task{nullptr, quantifier_words(x->quantifier), -1});
        stack.push_back(Task{x->expr.get(), {}, -1});
        break;
      }
      case Kind::Literal: {
        const std::string& s = e.get_if<Literal>()->bytes;
        word(s.size());
        bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        break;
      }
      case Kind::SpecialToken: {
        uint8_t le[4];
        const uint32_t id = e.get_if<SpecialToken>()->token_id;
        for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(id >> (8 * i));
        bytes(std::span<const uint8_t>(le, 4));
        break;
      }
      case Kind::CharClass: {
        const auto* x = e.get_if<CharClass>();
        hash_string(x->body, bytes);
        one_byte(x->negated);
        one_byte(x->utf8);
        break;
      }
      case Kind::LexerDfa:
        word(e.get_if<LexerDfa>()->dfa->structural_hash());
        break;
      case Kind::SeparatedSequence: {
        const auto* x = e.get_if<SeparatedSequence>();
        word(x->items.size());
        stack.push_back(Task{nullptr, {}, static_cast<int16_t>(x->allow_empty ? 1 : 0)});
        stack.push_back(Task{x->separator.get(), {}, -1});
        for (size_t i = x->items.size(); i-- > 0;) {
          const auto& q = x->items[i].quantifier;
          QuantWords w;
          if (q) {
            w = quantifier_words(*q);
            // Presence flag first, then the quantifier words.
            for (uint8_t k = w.n; k > 0; --k) w.w[k] = w.w[k - 1];
            w.w[0] = 1;
            ++w.n;
          } else {
            w.w[0] = 0;
            w.n = 1;
          }
          stack.push_back(Task{nullptr, w, -1});
          stack.push_back(Task{&x->items[i].expr, {}, -1});
        }
        break;
      }
      case Kind::ExprNFA: {
        const auto& n = *e.get_if<ExprNFA>()->nfa;
        hash_nfa_part(n.nfa, word, bytes);
        word(n.symbols.size());
        for (size_t i = n.symbols.size(); i-- > 0;) stack.push_back(Task{&n.symbols[i], {}, -1});
        break;
      }
      case Kind::Eps:
      case Kind::AnyByte:
        break;
    }
  }
}

void ExprNFA::hash_walk(absl::FunctionRef<void(uint64_t)> word,
                        absl::FunctionRef<void(std::span<const uint8_t>)> bytes) const {
  hash_nfa_part(nfa, word, bytes);
  word(symbols.size());
  for (const GrammarExpr& s : symbols) s.hash_walk(word, bytes);
}

size_t GrammarExprHash::operator()(const GrammarExpr& e) const {
  return absl::Hash<GrammarExpr>{}(e);
}

// ---- Node count and debug text.

size_t GrammarExpr::node_count() const {
  size_t count = 0;
  std::vector<const GrammarExpr*> stack{this};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    ++count;
    switch (e->kind()) {
      case Kind::Group:
        stack.push_back(e->get_if<Group>()->expr.get());
        break;
      case Kind::Repeat:
        stack.push_back(e->get_if<Repeat>()->expr.get());
        break;
      case Kind::Sequence:
        for (const auto& c : e->get_if<Sequence>()->items) stack.push_back(&c);
        break;
      case Kind::Choice:
        for (const auto& c : e->get_if<Choice>()->alternatives) stack.push_back(&c);
        break;
      case Kind::Exclude:
        stack.push_back(e->get_if<Exclude>()->expr.get());
        stack.push_back(e->get_if<Exclude>()->exclude.get());
        break;
      case Kind::Intersect:
        stack.push_back(e->get_if<Intersect>()->expr.get());
        stack.push_back(e->get_if<Intersect>()->intersect.get());
        break;
      case Kind::SeparatedSequence: {
        const auto* x = e->get_if<SeparatedSequence>();
        for (const auto& it : x->items) stack.push_back(&it.expr);
        stack.push_back(x->separator.get());
        break;
      }
      default:
        break;
    }
  }
  return count;
}

std::string GrammarExpr::debug_string() const {
  // Tasks: an expression to render, or literal text to append.
  struct Task {
    const GrammarExpr* expr;
    std::string text;
  };
  std::string out;
  std::vector<Task> stack;
  stack.push_back({this, {}});
  auto list = [&](std::string_view open, const std::vector<GrammarExpr>& xs,
                  std::string close) {
    out += open;
    stack.push_back({nullptr, std::move(close)});
    for (size_t i = xs.size(); i-- > 0;) {
      stack.push_back({&xs[i], {}});
      if (i > 0) stack.push_back({nullptr, ", "});
    }
  };
  while (!stack.empty()) {
    Task t = std::move(stack.back());
    stack.pop_back();
    if (t.expr == nullptr) {
      out += t.text;
      continue;
    }
    const GrammarExpr& e = *t.expr;
    switch (e.kind()) {
      case Kind::Ref:
        out += "Ref(" + debug_quote(e.get_if<Ref>()->name) + ")";
        break;
      case Kind::Group:
        out += "Group(";
        stack.push_back({nullptr, ")"});
        stack.push_back({e.get_if<Group>()->expr.get(), {}});
        break;
      case Kind::Sequence:
        list("Sequence([", e.get_if<Sequence>()->items, "])");
        break;
      case Kind::Choice:
        list("Choice([", e.get_if<Choice>()->alternatives, "])");
        break;
      case Kind::Eps:
        out += "Eps";
        break;
      case Kind::Exclude:
        out += "Exclude(";
        stack.push_back({nullptr, ")"});
        stack.push_back({e.get_if<Exclude>()->exclude.get(), {}});
        stack.push_back({nullptr, ", "});
        stack.push_back({e.get_if<Exclude>()->expr.get(), {}});
        break;
      case Kind::Intersect:
        out += "Intersect(";
        stack.push_back({nullptr, ")"});
        stack.push_back({e.get_if<Intersect>()->intersect.get(), {}});
        stack.push_back({nullptr, ", "});
        stack.push_back({e.get_if<Intersect>()->expr.get(), {}});
        break;
      case Kind::Repeat:
        out += "Repeat(";
        stack.push_back({nullptr, ", " + quantifier_text(e.get_if<Repeat>()->quantifier) + ")"});
        stack.push_back({e.get_if<Repeat>()->expr.get(), {}});
        break;
      case Kind::Literal:
        out += "Literal(" + debug_quote(e.get_if<Literal>()->bytes) + ")";
        break;
      case Kind::SpecialToken:
        out += absl::StrCat("SpecialToken(", e.get_if<SpecialToken>()->token_id, ")");
        break;
      case Kind::CharClass: {
        const auto* x = e.get_if<CharClass>();
        out += "CharClass(" + debug_quote(std::string(x->negated ? "^" : "") + x->body) +
               (x->utf8 ? ", utf8)" : ")");
        break;
      }
      case Kind::Pattern:
        out += "Pattern(" + debug_quote(e.get_if<Pattern>()->pattern) + ")";
        break;
      case Kind::LexerDfa:
        out += absl::StrCat("LexerDfa(", e.get_if<LexerDfa>()->dfa->num_states(), " states)");
        break;
      case Kind::AnyByte:
        out += "AnyByte";
        break;
      case Kind::SeparatedSequence: {
        const auto* x = e.get_if<SeparatedSequence>();
        out += "SeparatedSequence(";
        stack.push_back({nullptr, x->allow_empty ? "], allow_empty)" : "])"});
        for (size_t i = x->items.size(); i-- > 0;) {
          if (x->items[i].quantifier)
            stack.push_back({nullptr, " " + quantifier_text(*x->items[i].quantifier)});
          stack.push_back({&x->items[i].expr, {}});
          if (i > 0) stack.push_back({nullptr, ", "});
        }
        stack.push_back({nullptr, ", ["});
        stack.push_back({x->separator.get(), {}});
        break;
      }
      case Kind::ExprNFA: {
        const auto& n = *e.get_if<ExprNFA>()->nfa;
        out += absl::StrCat("ExprNFA(", n.nfa.states.size(), " states, ");
        list("[", n.symbols, "])");
        break;
      }
    }
  }
  return out;
}

// ---- ExprNFA.

ExprNFA ExprNFA::with_state_names(std::vector<std::string> names) && {
  state_names = std::move(names);
  return std::move(*this);
}

// ---- NamedGrammar.

absl::flat_hash_set<std::string> NamedGrammar::terminal_names_set() const {
  absl::flat_hash_set<std::string> out;
  for (const NamedRule& r : rules)
    if (r.is_terminal) out.insert(r.name);
  return out;
}

void collect_emitted_anonymous_literals(const GrammarExpr& expr,
                                        std::set<std::string>& out) {
  // Children are pushed in reverse so that they are visited in order (the
  // order only matters for readability; the result is a set).
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case Kind::Literal: {
        const std::string& b = e->get_if<GrammarExpr::Literal>()->bytes;
        if (!b.empty()) out.insert(b);
        break;
      }
      case Kind::Group:
        stack.push_back(e->get_if<GrammarExpr::Group>()->expr.get());
        break;
      case Kind::Repeat:
        stack.push_back(e->get_if<GrammarExpr::Repeat>()->expr.get());
        break;
      case Kind::Sequence: {
        const auto& xs = e->get_if<GrammarExpr::Sequence>()->items;
        for (size_t i = xs.size(); i-- > 0;) stack.push_back(&xs[i]);
        break;
      }
      case Kind::Choice: {
        const auto& xs = e->get_if<GrammarExpr::Choice>()->alternatives;
        for (size_t i = xs.size(); i-- > 0;) stack.push_back(&xs[i]);
        break;
      }
      case Kind::SeparatedSequence: {
        const auto* x = e->get_if<GrammarExpr::SeparatedSequence>();
        for (size_t i = x->items.size(); i-- > 0;) stack.push_back(&x->items[i].expr);
        stack.push_back(x->separator.get());
        break;
      }
      case Kind::ExprNFA: {
        const auto& xs = e->get_if<GrammarExpr::ExprNFA>()->nfa->symbols;
        for (size_t i = xs.size(); i-- > 0;) stack.push_back(&xs[i]);
        break;
      }
      default:
        break;  // Ref, Exclude and Intersect operands are not entered.
    }
  }
}

std::set<std::string> NamedGrammar::emitted_anonymous_literals() const {
  std::set<std::string> out;
  for (const NamedRule& r : rules)
    if (!r.is_terminal) collect_emitted_anonymous_literals(r.expr, out);
  return out;
}

void NamedGrammar::set_literal_lexer_partition(const std::string& partition,
                                               std::set<std::string> literals) {
  for (const std::string& lit : literals) literal_lexer_partitions[lit] = partition;
}

}  // namespace kestrum::grammar
