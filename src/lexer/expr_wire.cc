// Binary and JSON forms of Expr. Writing and binary reading walk with
// explicit stacks; JSON reading recurses, bounded by the nesting budget.
#include "lexer/expr_wire.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/json.h"
#include "lexer/lexer_dfa.h"
#include "vocab/bitset.h"

namespace kestrum::lexer {

namespace {

namespace od = simdjson::ondemand;
using json_internal::cat;
using json_internal::json_error;
using json_internal::simdjson_error;

constexpr std::array<std::string_view, Expr::kVariantCount> kVariantNames = {
    "U8Seq", "U8Class", "Dfa", "Intersect", "Seq", "Choice", "Exclude", "Repeat", "Shared", "Epsilon"};

Error truncated() { return Error::serialization("unexpected end of input while reading Expr"); }

// ---- Binary writing.

// Work item of the writers: a node, or the bounds of a Repeat, which follow
// its body.
struct WriteItem {
  const Expr* e;
  const Expr::Repeat* tail;
};

template <class Node, class Tail>
Result<void> walk_pre_order(const Expr& root, Node&& node, Tail&& tail) {
  std::vector<WriteItem> stack{{&root, nullptr}};
  while (!stack.empty()) {
    WriteItem it = stack.back();
    stack.pop_back();
    if (it.tail) {
      tail(*it.tail);
      continue;
    }
    const Expr& e = *it.e;
    if (auto r = node(e); !r.ok()) return r;
    switch (e.kind()) {
      case Expr::Kind::Intersect: {
        const auto& x = *e.get_if<Expr::Intersect>();
        stack.push_back({x.intersect.get(), nullptr});
        stack.push_back({x.expr.get(), nullptr});
        break;
      }
      case Expr::Kind::Exclude: {
        const auto& x = *e.get_if<Expr::Exclude>();
        stack.push_back({x.exclude.get(), nullptr});
        stack.push_back({x.expr.get(), nullptr});
        break;
      }
      case Expr::Kind::Seq:
      case Expr::Kind::Choice: {
        const auto& items = e.kind() == Expr::Kind::Seq ? e.get_if<Expr::Seq>()->items
                                                        : e.get_if<Expr::Choice>()->items;
        for (size_t i = items.size(); i-- > 0;) stack.push_back({&items[i], nullptr});
        break;
      }
      case Expr::Kind::Repeat: {
        const auto& r = *e.get_if<Expr::Repeat>();
        stack.push_back({nullptr, &r});
        stack.push_back({r.expr.get(), nullptr});
        break;
      }
      case Expr::Kind::Shared:
        stack.push_back({e.get_if<Expr::Shared>()->inner.get(), nullptr});
        break;
      default:
        break;
    }
  }
  return {};
}

// ---- Binary reading.

// An expression whose children are still being read.
struct ReadFrame {
  Expr::Kind kind;
  uint64_t expected;  // children to read
  std::vector<Expr> children;
};

// Builds the node of a finished frame; Repeat reads its bounds here, since
// they follow the body.
Result<Expr> finish_frame(ReadFrame& f, ByteReader& in) {
  switch (f.kind) {
    case Expr::Kind::Intersect:
      return Expr::intersect(std::move(f.children[0]), std::move(f.children[1]));
    case Expr::Kind::Exclude:
      return Expr::exclude(std::move(f.children[0]), std::move(f.children[1]));
    case Expr::Kind::Seq:
      return Expr::seq(std::move(f.children));
    case Expr::Kind::Choice:
      return Expr::choice(std::move(f.children));
    case Expr::Kind::Shared:
      return Expr::shared(std::move(f.children[0]));
    case Expr::Kind::Repeat: {
      auto min = in.read_u64();
      auto tag = in.read_u8();
      if (!min || !tag) return truncated();
      std::optional<uint64_t> max;
      if (*tag == 1) {
        auto m = in.read_u64();
        if (!m) return truncated();
        max = *m;
      } else if (*tag != 0) {
        return Error::serialization(
            cat("invalid value: integer `", *tag, "`, expected an option tag 0 or 1"));
      }
      return Expr::repeat(std::move(f.children[0]), *min, max);
    }
    default:
      fail_internal_invariant("expression read frame of a leaf variant");
  }
}

// ---- JSON reading.

// Spends one unit of nesting budget for the scope of an array or object.
class NestingScope {
 public:
  explicit NestingScope(int& budget) : budget_(budget) { ok_ = --budget_ > 0; }
  ~NestingScope() { ++budget_; }
  bool ok() const { return ok_; }

 private:
  int& budget_;
  bool ok_;
};

Error recursion_limit() { return json_error("recursion limit exceeded"); }

std::string unknown_variant(std::string_view name) {
  std::string s = cat("unknown variant `", name, "`, expected one of ");
  for (size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i) s += ", ";
    s += cat("`", kVariantNames[i], "`");
  }
  return s;
}

std::optional<Expr::Kind> variant_by_name(std::string_view name) {
  for (size_t i = 0; i < kVariantNames.size(); ++i)
    if (kVariantNames[i] == name) return static_cast<Expr::Kind>(i);
  return std::nullopt;
}

Result<od::json_type> type_of(od::value& v) {
  od::json_type t;
  if (auto err = v.type().get(t)) return simdjson_error(err);
  return t;
}

// Deepest array/object nesting of a JSON text (strings skipped).
size_t nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<Expr> read_dfa_json(od::value v, int& budget) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  std::string_view raw;
  if (t == od::json_type::object) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return simdjson_error(err);
    if (auto err = obj.raw_json().get(raw)) return simdjson_error(err);
  } else if (t == od::json_type::array) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return simdjson_error(err);
    if (auto err = arr.raw_json().get(raw)) return simdjson_error(err);
  } else {
    return json_internal::invalid_type(v, "struct DfaWire");
  }
  // The automaton's own levels count against the document's budget.
  if (nesting_depth(raw) >= static_cast<size_t>(std::max(budget, 0))) return recursion_limit();
  KESTRUM_TRY(DFA dfa, DFA::deserialize_json(raw));
  if (dfa.num_states() == 0) return Error::serialization("embedded lexer DFA has no states");
  return Expr::dfa(std::make_shared<const DFA>(std::move(dfa)));
}

Result<Expr> read_expr_list(od::value v, int& budget, bool is_seq) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t != od::json_type::array) return json_internal::invalid_type(v, "a sequence");
  NestingScope scope(budget);
  if (!scope.ok()) return recursion_limit();
  od::array arr;
  if (auto err = v.get_array().get(arr)) return simdjson_error(err);
  std::vector<Expr> items;
  for (auto item : arr) {
    od::value iv;
    if (auto err = item.get(iv)) return simdjson_error(err);
    KESTRUM_TRY(Expr e, expr_from_json(iv, budget));
    items.push_back(std::move(e));
  }
  return is_seq ? Expr::seq(std::move(items)) : Expr::choice(std::move(items));
}

Result<Expr> read_u8seq(od::value v, int& budget) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t != od::json_type::array) return json_internal::invalid_type(v, "a sequence");
  NestingScope scope(budget);
  if (!scope.ok()) return recursion_limit();
  od::array arr;
  if (auto err = v.get_array().get(arr)) return simdjson_error(err);
  std::vector<uint8_t> bytes;
  for (auto item : arr) {
    od::value iv;
    if (auto err = item.get(iv)) return simdjson_error(err);
    KESTRUM_TRY(auto b, json_internal::read_unsigned(iv, 255, "u8"));
    bytes.push_back(static_cast<uint8_t>(b));
  }
  return Expr::u8seq(std::move(bytes));
}

// Intersect, Exclude and Repeat: an object of named fields (any order,
// unknown keys skipped) or the array of the fields in order.
Result<Expr> read_struct_variant(Expr::Kind kind, od::value v, int& budget) {
  const bool is_repeat = kind == Expr::Kind::Repeat;
  const std::string_view name = kVariantNames[static_cast<size_t>(kind)];
  const std::string_view second =
      kind == Expr::Kind::Intersect ? "intersect" : kind == Expr::Kind::Exclude ? "exclude" : "min";
  const std::string expected = cat("struct variant Expr::", name);
  const size_t field_count = is_repeat ? 3 : 2;

  std::optional<Expr> expr, other;
  std::optional<uint64_t> min;
  std::optional<uint64_t> max;
  bool max_seen = false;

  // Reads field `i` (0 expr, 1 intersect/exclude/min, 2 max).
  auto read_field = [&](size_t i, od::value fv) -> Result<void> {
    if (i == 0) {
      KESTRUM_TRY(expr, expr_from_json(fv, budget));
    } else if (i == 1 && !is_repeat) {
      KESTRUM_TRY(other, expr_from_json(fv, budget));
    } else if (i == 1) {
      KESTRUM_TRY(auto m, json_internal::read_unsigned(fv, UINT64_MAX, "u64"));
      min = static_cast<uint64_t>(m);
    } else {
      max_seen = true;
      bool is_null = false;
      if (auto err = fv.is_null().get(is_null)) return simdjson_error(err);
      if (!is_null) {
        KESTRUM_TRY(auto m, json_internal::read_unsigned(fv, UINT64_MAX, "u64"));
        max = static_cast<uint64_t>(m);
      }
    }
    return {};
  };

  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t == od::json_type::object) {
    NestingScope scope(budget);
    if (!scope.ok()) return recursion_limit();
    od::object obj;
    if (auto err = v.get_object().get(obj)) return simdjson_error(err);
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return simdjson_error(err);
      od::value fv;
      if (auto err = field.value().get(fv)) return simdjson_error(err);
      size_t i;
      if (key == "expr") {
        i = 0;
      } else if (key == second) {
        i = 1;
      } else if (is_repeat && key == "max") {
        i = 2;
      } else {
        continue;
      }
      const bool seen = i == 0 ? expr.has_value() : i == 1 ? (other || min) : max_seen;
      if (seen) return json_error(cat("duplicate field `", key, "`"));
      KESTRUM_TRY_VOID(read_field(i, fv));
    }
    if (!expr) return json_error("missing field `expr`");
    if (!other && !min) return json_error(cat("missing field `", second, "`"));
  } else if (t == od::json_type::array) {
    NestingScope scope(budget);
    if (!scope.ok()) return recursion_limit();
    od::array arr;
    if (auto err = v.get_array().get(arr)) return simdjson_error(err);
    size_t i = 0;
    for (auto item : arr) {
      od::value fv;
      if (auto err = item.get(fv)) return simdjson_error(err);
      if (i >= field_count)
        return json_error(cat("invalid length ", i + 1, ", expected ", expected, " with ",
                              field_count, " elements"));
      KESTRUM_TRY_VOID(read_field(i, fv));
      ++i;
    }
    if (i < field_count)
      return json_error(
          cat("invalid length ", i, ", expected ", expected, " with ", field_count, " elements"));
  } else {
    return json_internal::invalid_type(v, expected);
  }
  if (is_repeat) return Expr::repeat(std::move(*expr), *min, max);
  if (kind == Expr::Kind::Intersect) return Expr::intersect(std::move(*expr), std::move(*other));
  return Expr::exclude(std::move(*expr), std::move(*other));
}

Result<Expr> read_payload(Expr::Kind kind, od::value v, int& budget) {
  switch (kind) {
    case Expr::Kind::U8Seq:
      return read_u8seq(v, budget);
    case Expr::Kind::U8Class: {
      NestingScope scope(budget);
      if (!scope.ok()) return recursion_limit();
      KESTRUM_TRY(U8Set set, U8Set::from_json(v));
      return Expr::u8class(set);
    }
    case Expr::Kind::Dfa:
      return read_dfa_json(v, budget);
    case Expr::Kind::Seq:
    case Expr::Kind::Choice:
      return read_expr_list(v, budget, kind == Expr::Kind::Seq);
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude:
    case Expr::Kind::Repeat:
      return read_struct_variant(kind, v, budget);
    case Expr::Kind::Shared: {
      KESTRUM_TRY(Expr inner, expr_from_json(v, budget));
      return Expr::shared(std::move(inner));
    }
    case Expr::Kind::Epsilon: {
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return simdjson_error(err);
      if (!is_null) return json_internal::invalid_type(v, "unit variant");
      return Expr::epsilon();
    }
  }
  return json_error("unreachable expression variant");
}

// A bare variant name: only "Epsilon" carries no data.
Result<Expr> expr_from_name(std::string_view name) {
  auto kind = variant_by_name(name);
  if (!kind) return json_error(unknown_variant(name));
  switch (*kind) {
    case Expr::Kind::Epsilon:
      return Expr::epsilon();
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude:
    case Expr::Kind::Repeat:
      return json_error("invalid type: unit variant, expected struct variant");
    default:
      return json_error("invalid type: unit variant, expected newtype variant");
  }
}

}  // namespace

// ---- Binary.

Result<void> Expr::serialize(ByteWriter& out) const {
  // Embedded automata are checked before anything is written, so a refused
  // expression leaves the output untouched.
  auto writable = walk_pre_order(
      *this,
      [](const Expr& e) -> Result<void> {
        if (auto* d = e.get_if<Dfa>()) {
          auto size = d->dfa->serialized_size();
          if (!size.ok()) return size.error();
        }
        return {};
      },
      [](const Repeat&) {});
  if (!writable.ok()) return writable;
  return walk_pre_order(
      *this,
      [&](const Expr& e) -> Result<void> {
        out.write_u32(static_cast<uint32_t>(e.kind()));
        switch (e.kind()) {
          case Kind::U8Seq: {
            const auto& b = e.get_if<U8Seq>()->bytes;
            out.write_u64(b.size());
            out.write_bytes(b);
            break;
          }
          case Kind::U8Class:
            e.get_if<U8Class>()->set.write_binary(out);
            break;
          case Kind::Dfa:
            return e.get_if<Dfa>()->dfa->serialize(out);
          case Kind::Seq:
            out.write_u64(e.get_if<Seq>()->items.size());
            break;
          case Kind::Choice:
            out.write_u64(e.get_if<Choice>()->items.size());
            break;
          default:
            break;
        }
        return {};
      },
      [&](const Repeat& r) {
        out.write_u64(r.min);
        out.write_u8(r.max ? 1 : 0);
        if (r.max) out.write_u64(*r.max);
      });
}

Result<void> Expr::serialize(std::vector<uint8_t>& out) const {
  ByteWriter w(out);
  return serialize(w);
}

Result<size_t> Expr::serialized_size() const {
  size_t total = 0;
  auto r = walk_pre_order(
      *this,
      [&](const Expr& e) -> Result<void> {
        total += 4;
        switch (e.kind()) {
          case Kind::U8Seq:
            total += 8 + e.get_if<U8Seq>()->bytes.size();
            break;
          case Kind::U8Class:
            total += 32;
            break;
          case Kind::Dfa: {
            KESTRUM_TRY(size_t n, e.get_if<Dfa>()->dfa->serialized_size());
            total += n;
            break;
          }
          case Kind::Seq:
          case Kind::Choice:
            total += 8;
            break;
          default:
            break;
        }
        return {};
      },
      [&](const Repeat& r) { total += r.max ? 17 : 9; });
  if (!r.ok()) return r.error();
  return total;
}

Result<Expr> Expr::deserialize(ByteReader& in) {
  std::vector<ReadFrame> stack;
  for (;;) {
    // Read one node; a leaf is complete at once, an inner node opens a frame.
    auto index = in.read_u32();
    if (!index) return truncated();
    if (*index >= kVariantCount) {
      return Error::serialization(
          cat("invalid value: integer `", *index, "`, expected variant index 0 <= i < 10"));
    }
    const Kind kind = static_cast<Kind>(*index);
    std::optional<Expr> done;
    switch (kind) {
      case Kind::U8Seq: {
        auto n = in.read_u64();
        if (!n) return truncated();
        auto bytes = in.read_bytes(*n);  // fails when n exceeds the input
        if (!bytes) return truncated();
        done = u8seq(std::vector<uint8_t>(bytes->begin(), bytes->end()));
        break;
      }
      case Kind::U8Class: {
        KESTRUM_TRY(U8Set set, U8Set::read_binary(in));
        done = u8class(set);
        break;
      }
      case Kind::Dfa: {
        KESTRUM_TRY(DFA dfa, DFA::deserialize(in));
        if (dfa.num_states() == 0) return Error::serialization("embedded lexer DFA has no states");
        done = Expr::dfa(std::make_shared<const DFA>(std::move(dfa)));
        break;
      }
      case Kind::Epsilon:
        done = epsilon();
        break;
      case Kind::Seq:
      case Kind::Choice: {
        auto n = in.read_u64();
        if (!n) return truncated();
        // Every expression takes at least its 4-byte index.
        if (!in.fits(*n, 4)) return truncated();
        ReadFrame f{kind, *n, {}};
        // Bounded both by the input and absolutely; larger lists grow.
        f.children.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 4096)));
        stack.push_back(std::move(f));
        break;
      }
      case Kind::Intersect:
      case Kind::Exclude:
        stack.push_back({kind, 2, {}});
        break;
      case Kind::Repeat:
      case Kind::Shared:
        stack.push_back({kind, 1, {}});
        break;
    }
    if (!done) {
      if (stack.back().expected != 0) continue;
      // An empty Seq or Choice is complete at once.
      KESTRUM_TRY(done, finish_frame(stack.back(), in));
      stack.pop_back();
    }
    // Hand the finished node to its parent, closing every frame it completes.
    for (;;) {
      if (stack.empty()) return std::move(*done);
      ReadFrame& top = stack.back();
      top.children.push_back(std::move(*done));
      if (top.children.size() < top.expected) break;
      KESTRUM_TRY(done, finish_frame(top, in));
      stack.pop_back();
    }
  }
}

// ---- JSON.

Result<Expr> expr_from_json(od::value v, int& budget) {
  KESTRUM_TRY(od::json_type t, type_of(v));
  if (t == od::json_type::string) {
    std::string_view name;
    if (auto err = v.get_string().get(name)) return simdjson_error(err);
    return expr_from_name(name);
  }
  if (t != od::json_type::object) return json_internal::invalid_type(v, "enum Expr");
  NestingScope scope(budget);
  if (!scope.ok()) return recursion_limit();
  od::object obj;
  if (auto err = v.get_object().get(obj)) return simdjson_error(err);
  std::optional<Expr> out;
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return simdjson_error(err);
    if (out) {
      return json_error(
          cat("invalid type: map with a second key `", key, "`, expected enum Expr with one key"));
    }
    auto kind = variant_by_name(key);
    if (!kind) return json_error(unknown_variant(key));
    od::value payload;
    if (auto err = field.value().get(payload)) return simdjson_error(err);
    KESTRUM_TRY(out, read_payload(*kind, payload, budget));
  }
  if (!out) return json_error("invalid length 0, expected enum Expr with one key");
  return std::move(*out);
}

Result<Expr> Expr::deserialize_json(std::string_view text) {
  od::parser parser;
  simdjson::padded_string padded(text);
  od::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return simdjson_error(err);
  od::json_type t;
  if (auto err = doc.type().get(t)) return simdjson_error(err);
  std::optional<Expr> out;
  if (t == od::json_type::string) {
    // A scalar document is not an on-demand value: read the name directly.
    std::string_view name;
    if (auto err = doc.get_string().get(name)) return simdjson_error(err);
    KESTRUM_TRY(out, expr_from_name(name));
  } else if (t == od::json_type::object) {
    od::value v;
    if (auto err = doc.get_value().get(v)) return simdjson_error(err);
    int budget = kJsonNestingBudget;
    KESTRUM_TRY(out, expr_from_json(v, budget));
  } else if (auto bad = json_internal::check_composite_root(doc, "enum Expr")) {
    return std::move(*bad);
  } else {
    return json_error("invalid type: sequence, expected enum Expr");
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return json_error("trailing characters after JSON value");
  return std::move(*out);
}

}  // namespace kestrum::lexer
