// Expr value semantics, normal-form constructors and simplification. Every
// walk over a tree uses an explicit stack; see expr.h.
#include "lexer/expr.h"

#include <string_view>

#include "base/invariant.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::lexer {

namespace {

// Number of direct children (Shared counts its inner expression).
size_t child_count(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude:
      return 2;
    case Expr::Kind::Seq:
      return e.get_if<Expr::Seq>()->items.size();
    case Expr::Kind::Choice:
      return e.get_if<Expr::Choice>()->items.size();
    case Expr::Kind::Repeat:
    case Expr::Kind::Shared:
      return 1;
    default:
      return 0;
  }
}

const Expr& child_at(const Expr& e, size_t i) {
  switch (e.kind()) {
    case Expr::Kind::Intersect: {
      const auto& x = *e.get_if<Expr::Intersect>();
      return i == 0 ? *x.expr : *x.intersect;
    }
    case Expr::Kind::Exclude: {
      const auto& x = *e.get_if<Expr::Exclude>();
      return i == 0 ? *x.expr : *x.exclude;
    }
    case Expr::Kind::Seq:
      return e.get_if<Expr::Seq>()->items[i];
    case Expr::Kind::Choice:
      return e.get_if<Expr::Choice>()->items[i];
    case Expr::Kind::Repeat:
      return *e.get_if<Expr::Repeat>()->expr;
    case Expr::Kind::Shared:
      return *e.get_if<Expr::Shared>()->inner;
    default:
      fail_internal_invariant("expression child index out of range");
  }
}

// Post-order fold: `f(node, child_results)` is called once per node after
// all of its children. `T` must not be bool (child results are a span).
template <class T, class F>
T fold_post_order(const Expr& root, F&& f) {
  struct Frame {
    const Expr* e;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  std::vector<T> values;
  while (!stack.empty()) {
    Frame& fr = stack.back();
    const size_t n = child_count(*fr.e);
    if (fr.next < n) {
      const Expr* c = &child_at(*fr.e, fr.next++);
      stack.push_back({c, 0});
      continue;
    }
    T r = f(*fr.e, std::span<T>(values.data() + (values.size() - n), n));
    values.resize(values.size() - n);
    values.push_back(std::move(r));
    stack.pop_back();
  }
  return std::move(values.back());
}

void append_u64(std::string& s, uint64_t v) { s += std::to_string(v); }

}  // namespace

// ---- Value semantics.

Expr::Expr(Expr&& o) noexcept : v_(std::move(o.v_)) { o.v_.emplace<Epsilon>(); }

Expr& Expr::operator=(Expr&& o) noexcept {
  if (this != &o) {
    // `o` may live inside this tree: take it out before the old content goes.
    Expr tmp(std::move(o));
    v_.swap(tmp.v_);
  }
  return *this;
}

Expr& Expr::operator=(const Expr& o) {
  if (this != &o) {
    Expr tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Expr::Expr(const Expr& o) {
  std::vector<std::pair<const Expr*, Expr*>> stack{{&o, this}};
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Intersect>) {
            auto& d = dst->v_.emplace<Intersect>(
                Intersect{std::make_unique<Expr>(), std::make_unique<Expr>()});
            stack.push_back({x.expr.get(), d.expr.get()});
            stack.push_back({x.intersect.get(), d.intersect.get()});
          } else if constexpr (std::is_same_v<T, Exclude>) {
            auto& d = dst->v_.emplace<Exclude>(
                Exclude{std::make_unique<Expr>(), std::make_unique<Expr>()});
            stack.push_back({x.expr.get(), d.expr.get()});
            stack.push_back({x.exclude.get(), d.exclude.get()});
          } else if constexpr (std::is_same_v<T, Seq> || std::is_same_v<T, Choice>) {
            auto& d = dst->v_.emplace<T>();
            d.items.resize(x.items.size());
            for (size_t i = 0; i < x.items.size(); ++i) stack.push_back({&x.items[i], &d.items[i]});
          } else if constexpr (std::is_same_v<T, Repeat>) {
            auto& d = dst->v_.emplace<Repeat>(Repeat{std::make_unique<Expr>(), x.min, x.max});
            stack.push_back({x.expr.get(), d.expr.get()});
          } else {
            dst->v_.emplace<T>(x);  // leaves; Dfa and Shared share their payload
          }
        },
        src->v_);
  }
}

bool Expr::has_owned_children() const {
  switch (kind()) {
    case Kind::Intersect:
    case Kind::Exclude:
    case Kind::Repeat:
      return true;
    case Kind::Seq:
      return !get_if<Seq>()->items.empty();
    case Kind::Choice:
      return !get_if<Choice>()->items.empty();
    case Kind::Shared:
      // Only the last owner tears the shared node down.
      return get_if<Shared>()->inner.use_count() == 1;
    default:
      return false;
  }
}

void Expr::detach_children(std::vector<Expr>& out) {
  auto take = [&](std::unique_ptr<Expr>& p) {
    if (p) out.push_back(std::move(*p));
  };
  switch (kind()) {
    case Kind::Intersect: {
      auto& x = *get_if<Intersect>();
      take(x.expr);
      take(x.intersect);
      break;
    }
    case Kind::Exclude: {
      auto& x = *get_if<Exclude>();
      take(x.expr);
      take(x.exclude);
      break;
    }
    case Kind::Repeat:
      take(get_if<Repeat>()->expr);
      break;
    case Kind::Seq:
      for (auto& c : get_if<Seq>()->items) out.push_back(std::move(c));
      break;
    case Kind::Choice:
      for (auto& c : get_if<Choice>()->items) out.push_back(std::move(c));
      break;
    case Kind::Shared: {
      auto& s = get_if<Shared>()->inner;
      // Sole owner: nobody else can observe the inner expression any more.
      if (s && s.use_count() == 1) out.push_back(std::move(*const_cast<Expr*>(s.get())));
      break;
    }
    default:
      return;
  }
  v_.emplace<Epsilon>();
}

Expr::~Expr() {
  if (!has_owned_children()) return;
  std::vector<Expr> pending;
  detach_children(pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    if (e.has_owned_children()) e.detach_children(pending);
  }
}

// ---- Construction.

Expr Expr::u8seq(std::vector<uint8_t> bytes) { return Expr(Variant(U8Seq{std::move(bytes)})); }
Expr Expr::u8seq(std::string_view bytes) {
  return u8seq(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}
Expr Expr::u8class(const U8Set& set) { return Expr(Variant(U8Class{set})); }
Expr Expr::dfa(std::shared_ptr<const DFA> dfa) {
  check_invariant(dfa != nullptr, "embedded lexer DFA must not be null");
  return Expr(Variant(Dfa{std::move(dfa)}));
}
Expr Expr::intersect(Expr expr, Expr intersect) {
  return Expr(Variant(Intersect{std::make_unique<Expr>(std::move(expr)),
                                std::make_unique<Expr>(std::move(intersect))}));
}
Expr Expr::seq(std::vector<Expr> items) { return Expr(Variant(Seq{std::move(items)})); }
Expr Expr::choice(std::vector<Expr> items) { return Expr(Variant(Choice{std::move(items)})); }
Expr Expr::exclude(Expr expr, Expr exclude) {
  return Expr(Variant(Exclude{std::make_unique<Expr>(std::move(expr)),
                              std::make_unique<Expr>(std::move(exclude))}));
}
Expr Expr::repeat(Expr expr, uint64_t min, std::optional<uint64_t> max) {
  return Expr(Variant(Repeat{std::make_unique<Expr>(std::move(expr)), min, max}));
}
Expr Expr::shared(std::shared_ptr<const Expr> inner) {
  check_invariant(inner != nullptr, "shared expression must not be null");
  return Expr(Variant(Shared{std::move(inner)}));
}
Expr Expr::shared(Expr inner) { return shared(std::make_shared<const Expr>(std::move(inner))); }

// ---- Nullability.

bool Expr::is_nullable() const {
  return fold_post_order<uint8_t>(*this, [](const Expr& e, std::span<uint8_t> c) -> uint8_t {
    switch (e.kind()) {
      case Kind::U8Seq:
        return e.get_if<U8Seq>()->bytes.empty();
      case Kind::U8Class:
        return false;
      case Kind::Dfa: {
        const DFA& d = *e.get_if<Dfa>()->dfa;
        return d.num_states() > 0 && !d.states()[0].finalizers.is_zero();
      }
      case Kind::Intersect:
        return c[0] && c[1];
      case Kind::Seq:
        for (uint8_t v : c)
          if (!v) return false;
        return true;
      case Kind::Choice:
        for (uint8_t v : c)
          if (v) return true;
        return false;
      case Kind::Exclude:
        return c[0] && !c[1];
      case Kind::Repeat:
        return e.get_if<Repeat>()->min == 0 || c[0];
      case Kind::Shared:
        return c[0];
      case Kind::Epsilon:
        return true;
    }
    return false;
  });
}

// ---- Normal-form constructors.

Expr Expr::make_seq(std::vector<Expr> items) {
  std::vector<Expr> flat;
  flat.reserve(items.size());
  for (auto& it : items) {
    if (auto* s = it.get_if<Seq>()) {
      for (auto& inner : s->items) flat.push_back(std::move(inner));
    } else if (it.kind() != Kind::Epsilon) {
      flat.push_back(std::move(it));
    }
  }
  if (flat.empty()) return epsilon();
  std::vector<Expr> out;
  out.reserve(flat.size());
  for (auto& it : flat) {
    if (auto* c = it.get_if<U8Class>(); c && c->set.count() == 1) {
      it = u8seq(std::vector<uint8_t>{*c->set.lowest()});
    }
    if (auto* s = it.get_if<U8Seq>(); s && !out.empty()) {
      if (auto* prev = out.back().get_if<U8Seq>()) {
        prev->bytes.insert(prev->bytes.end(), s->bytes.begin(), s->bytes.end());
        continue;
      }
    }
    out.push_back(std::move(it));
  }
  if (out.size() == 1) return std::move(out[0]);
  return seq(std::move(out));
}

Expr Expr::make_choice(std::vector<Expr> items) {
  // Full flattening with the input as the stack; output is reversed.
  std::vector<Expr> stack = std::move(items);
  std::vector<Expr> flat;
  while (!stack.empty()) {
    Expr e = std::move(stack.back());
    stack.pop_back();
    if (auto* c = e.get_if<Choice>()) {
      for (auto& alt : c->items) stack.push_back(std::move(alt));
    } else {
      flat.push_back(std::move(e));
    }
  }
  if (flat.empty()) return choice({});
  if (flat.size() == 1) return std::move(flat[0]);
  U8Set acc;
  std::vector<Expr> out;
  out.reserve(flat.size());
  for (auto& e : flat) {
    if (auto* c = e.get_if<U8Class>()) {
      acc = acc | c->set;
    } else if (auto* s = e.get_if<U8Seq>(); s && s->bytes.size() == 1) {
      acc.insert(s->bytes[0]);
    } else {
      out.push_back(std::move(e));
    }
  }
  if (!acc.is_empty()) out.push_back(u8class(acc));
  if (out.size() == 1) return std::move(out[0]);
  return choice(std::move(out));
}

// ---- Simplification.

Expr Expr::optimize(Expr root) {
  // Post-order in place: a node is rewritten after all of its children.
  // Child slots do not move while their parent waits (containers are only
  // replaced when the parent itself is rewritten).
  std::vector<std::pair<Expr*, bool>> stack{{&root, false}};
  while (!stack.empty()) {
    auto [node, children_done] = stack.back();
    stack.pop_back();
    if (!children_done) {
      stack.push_back({node, true});
      switch (node->kind()) {
        case Kind::Intersect: {
          auto& x = *node->get_if<Intersect>();
          stack.push_back({x.expr.get(), false});
          stack.push_back({x.intersect.get(), false});
          break;
        }
        case Kind::Exclude: {
          auto& x = *node->get_if<Exclude>();
          stack.push_back({x.expr.get(), false});
          stack.push_back({x.exclude.get(), false});
          break;
        }
        case Kind::Seq:
          for (auto& c : node->get_if<Seq>()->items) stack.push_back({&c, false});
          break;
        case Kind::Choice:
          for (auto& c : node->get_if<Choice>()->items) stack.push_back({&c, false});
          break;
        case Kind::Repeat:
          stack.push_back({node->get_if<Repeat>()->expr.get(), false});
          break;
        case Kind::Shared: {
          // A fresh shared node around a copy; this walk is its only owner
          // until it returns, so the copy is optimised in place.
          auto copy = std::make_shared<Expr>(*node->get_if<Shared>()->inner);
          Expr* inner = copy.get();
          node->get_if<Shared>()->inner = std::move(copy);
          stack.push_back({inner, false});
          break;
        }
        default:
          break;
      }
      continue;
    }
    switch (node->kind()) {
      case Kind::Seq:
        *node = make_seq(std::move(node->get_if<Seq>()->items));
        break;
      case Kind::Choice:
        *node = make_choice(std::move(node->get_if<Choice>()->items));
        break;
      case Kind::Repeat: {
        auto& r = *node->get_if<Repeat>();
        if (r.min == 0 && r.max == std::optional<uint64_t>(0)) {
          *node = epsilon();
        } else if (r.min == 1 && r.max == std::optional<uint64_t>(1)) {
          *node = std::move(*r.expr);
        }
        break;
      }
      default:
        break;
    }
  }
  return root;
}

// ---- Equality and hashing.

bool operator==(const Expr& a, const Expr& b) {
  std::vector<std::pair<const Expr*, const Expr*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x == y) continue;
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Expr::Kind::U8Seq:
        if (x->get_if<Expr::U8Seq>()->bytes != y->get_if<Expr::U8Seq>()->bytes) return false;
        break;
      case Expr::Kind::U8Class:
        if (!(x->get_if<Expr::U8Class>()->set == y->get_if<Expr::U8Class>()->set)) return false;
        break;
      case Expr::Kind::Dfa: {
        const auto& p = x->get_if<Expr::Dfa>()->dfa;
        const auto& q = y->get_if<Expr::Dfa>()->dfa;
        if (p != q && !(*p == *q)) return false;
        break;
      }
      case Expr::Kind::Shared: {
        const auto& p = x->get_if<Expr::Shared>()->inner;
        const auto& q = y->get_if<Expr::Shared>()->inner;
        if (p != q) stack.push_back({p.get(), q.get()});
        break;
      }
      case Expr::Kind::Repeat: {
        const auto& p = *x->get_if<Expr::Repeat>();
        const auto& q = *y->get_if<Expr::Repeat>();
        if (p.min != q.min || p.max != q.max) return false;
        stack.push_back({p.expr.get(), q.expr.get()});
        break;
      }
      case Expr::Kind::Epsilon:
        break;
      default: {
        const size_t n = child_count(*x);
        if (n != child_count(*y)) return false;
        for (size_t i = 0; i < n; ++i) stack.push_back({&child_at(*x, i), &child_at(*y, i)});
        break;
      }
    }
  }
  return true;
}

void Expr::hash_walk(absl::FunctionRef<void(uint64_t)> word,
                     absl::FunctionRef<void(std::span<const uint8_t>)> bytes) const {
  // Work items: a node to visit, or the bounds of a Repeat, which follow
  // its body.
  struct Item {
    const Expr* e;
    const Repeat* tail;
  };
  std::vector<Item> stack{{this, nullptr}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.tail) {
      word(it.tail->min);
      word(it.tail->max.has_value() ? 1 : 0);
      if (it.tail->max) word(*it.tail->max);
      continue;
    }
    const Expr& e = *it.e;
    word(static_cast<uint64_t>(e.kind()));
    switch (e.kind()) {
      case Kind::U8Seq: {
        const auto& b = e.get_if<U8Seq>()->bytes;
        word(b.size());
        bytes(b);
        break;
      }
      case Kind::U8Class: {
        const U8Set& s = e.get_if<U8Class>()->set;
        for (unsigned i = 0; i < 4; ++i) word(s.word(i));
        break;
      }
      case Kind::Dfa:
        word(e.get_if<Dfa>()->dfa->structural_hash());
        break;
      case Kind::Seq:
      case Kind::Choice: {
        const size_t n = child_count(e);
        word(n);
        for (size_t i = n; i-- > 0;) stack.push_back({&child_at(e, i), nullptr});
        break;
      }
      case Kind::Repeat:
        stack.push_back({nullptr, e.get_if<Repeat>()});
        stack.push_back({e.get_if<Repeat>()->expr.get(), nullptr});
        break;
      case Kind::Intersect:
      case Kind::Exclude:
      case Kind::Shared:
        for (size_t i = child_count(e); i-- > 0;) stack.push_back({&child_at(e, i), nullptr});
        break;
      case Kind::Epsilon:
        break;
    }
  }
}

size_t ExprHash::operator()(const Expr& e) const {
  // FxHash-style mixing; only in-memory tables use it.
  uint64_t h = 0;
  auto mix = [&](uint64_t w) { h = ((h << 5) | (h >> 59)) ^ w, h *= 0x517cc1b727220a95ULL; };
  e.hash_walk(mix, [&](std::span<const uint8_t> b) {
    for (uint8_t x : b) mix(x);
  });
  return static_cast<size_t>(h);
}

// ---- Debug text.

std::string Expr::debug_string() const {
  // Work items: a node to print, or literal text closing an earlier node.
  struct Item {
    const Expr* e;
    std::string text;
  };
  std::string out;
  std::vector<Item> stack;
  stack.push_back({this, {}});
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (!it.e) {
      out += it.text;
      continue;
    }
    const Expr& e = *it.e;
    auto push_text = [&](std::string t) { stack.push_back({nullptr, std::move(t)}); };
    auto push_node = [&](const Expr& c) { stack.push_back({&c, {}}); };
    switch (e.kind()) {
      case Kind::U8Seq: {
        out += "U8Seq([";
        bool first = true;
        for (uint8_t b : e.get_if<U8Seq>()->bytes) {
          if (!first) out += ", ";
          first = false;
          append_u64(out, b);
        }
        out += "])";
        break;
      }
      case Kind::U8Class:
        out += "U8Class(" + e.get_if<U8Class>()->set.debug_string() + ")";
        break;
      case Kind::Dfa:
        out += "Dfa(DFA { .. })";
        break;
      case Kind::Intersect:
      case Kind::Exclude: {
        const bool is_int = e.kind() == Kind::Intersect;
        out += is_int ? "Intersect { expr: " : "Exclude { expr: ";
        push_text(" }");
        push_node(child_at(e, 1));
        push_text(is_int ? ", intersect: " : ", exclude: ");
        push_node(child_at(e, 0));
        break;
      }
      case Kind::Seq:
      case Kind::Choice: {
        out += e.kind() == Kind::Seq ? "Seq([" : "Choice([";
        push_text("])");
        const size_t n = child_count(e);
        for (size_t i = n; i-- > 0;) {
          push_node(child_at(e, i));
          if (i > 0) push_text(", ");
        }
        break;
      }
      case Kind::Repeat: {
        const auto& r = *e.get_if<Repeat>();
        out += "Repeat { expr: ";
        std::string tail = ", min: " + std::to_string(r.min) + ", max: ";
        tail += r.max ? "Some(" + std::to_string(*r.max) + ")" : std::string("None");
        push_text(tail + " }");
        push_node(*r.expr);
        break;
      }
      case Kind::Shared:
        out += "Shared(";
        push_text(")");
        push_node(*e.get_if<Shared>()->inner);
        break;
      case Kind::Epsilon:
        out += "Epsilon";
        break;
    }
  }
  return out;
}

}  // namespace kestrum::lexer
