// Expr: the lexer's expression language over bytes.
//
// Every terminal body ends up as an Expr: pattern terminals through the
// regular-expression parser (regex_parse.h), literal terminals as byte
// strings, and grammar-level operators (intersection, exclusion, bounded
// repetition, embedded automata, shared sub-expressions) as the matching
// variants. The lexer compiler turns expressions into automata; the wire
// forms are in expr_wire.h.
//
// The variant order is fixed: the index is the tag of the wire forms and the
// first value fed to a hasher.
//
//   0 U8Seq      exactly that byte string (empty = the empty string)
//   1 U8Class    the one-byte strings of the set (empty set = no string)
//   2 Dfa        what the shared lexer DFA accepts from state 0
//   3 Intersect  strings of both children
//   4 Seq        concatenation (empty list = the empty string)
//   5 Choice     union (empty list = no string)
//   6 Exclude    strings of `expr` not in `exclude`
//   7 Repeat     min..max concatenations of `expr` (no max = unbounded)
//   8 Shared     the language of the shared inner expression
//   9 Epsilon    the empty string only
//
// Ownership and threading: a plain value. Children of Intersect, Exclude,
// Repeat and the lists of Seq and Choice are owned; Dfa and Shared payloads
// are shared, immutable and may be read from any thread. Copies are deep
// except for those shared payloads (reference count increments).
//
// Trees may be very deep (a pattern of nested quantified groups, a binary
// form read from untrusted bytes): copying, destruction, equality, hashing,
// `is_nullable`, `optimize` and the debug text all walk with explicit stacks,
// never with native recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/bytes.h"
#include "base/error.h"
#include "vocab/u8set.h"

namespace kestrum::lexer {

class DFA;

class Expr {
 public:
  enum class Kind : uint8_t {
    U8Seq = 0,
    U8Class = 1,
    Dfa = 2,
    Intersect = 3,
    Seq = 4,
    Choice = 5,
    Exclude = 6,
    Repeat = 7,
    Shared = 8,
    Epsilon = 9,
  };
  static constexpr uint32_t kVariantCount = 10;

  struct U8Seq {
    std::vector<uint8_t> bytes;
  };
  struct U8Class {
    U8Set set;
  };
  // Never null; the automaton has at least one state.
  struct Dfa {
    std::shared_ptr<const DFA> dfa;
  };
  // Children are never null in a live expression.
  struct Intersect {
    std::unique_ptr<Expr> expr;
    std::unique_ptr<Expr> intersect;
  };
  struct Seq {
    std::vector<Expr> items;
  };
  struct Choice {
    std::vector<Expr> items;
  };
  struct Exclude {
    std::unique_ptr<Expr> expr;
    std::unique_ptr<Expr> exclude;
  };
  // `max` below `min` is allowed by the type (an empty language).
  struct Repeat {
    std::unique_ptr<Expr> expr;
    uint64_t min = 0;
    std::optional<uint64_t> max;
  };
  // Never null.
  struct Shared {
    std::shared_ptr<const Expr> inner;
  };
  struct Epsilon {};

  using Variant = std::variant<U8Seq, U8Class, Dfa, Intersect, Seq, Choice,
                               Exclude, Repeat, Shared, Epsilon>;

  // Epsilon.
  Expr() = default;
  Expr(const Expr& o);
  // Leaves `o` as Epsilon.
  Expr(Expr&& o) noexcept;
  Expr& operator=(const Expr& o);
  // Safe when `o` lives inside this expression (e.g. `e = std::move(child)`).
  Expr& operator=(Expr&& o) noexcept;
  ~Expr();

  // ---- Construction of each variant.
  static Expr u8seq(std::vector<uint8_t> bytes);
  static Expr u8seq(std::string_view bytes);
  static Expr u8class(const U8Set& set);
  static Expr dfa(std::shared_ptr<const DFA> dfa);
  static Expr intersect(Expr expr, Expr intersect);
  static Expr seq(std::vector<Expr> items);
  static Expr choice(std::vector<Expr> items);
  static Expr exclude(Expr expr, Expr exclude);
  static Expr repeat(Expr expr, uint64_t min, std::optional<uint64_t> max);
  static Expr shared(std::shared_ptr<const Expr> inner);
  static Expr shared(Expr inner);
  static Expr epsilon() { return Expr(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // True when the empty byte string belongs to the language. A Dfa is
  // nullable when state 0 accepts some group (its epsilon edges are not
  // followed); a Repeat when `min` is 0 or its body is nullable.
  bool is_nullable() const;

  // Concatenation in normal form: nested Seq items are spliced one level
  // (their own items are not looked at again), Epsilon items dropped,
  // one-member classes become one-byte strings, adjacent byte strings merge;
  // no item gives Epsilon and one item gives itself.
  static Expr make_seq(std::vector<Expr> items);
  // Union in normal form: Choices are flattened to any depth (the flattened
  // alternatives come out in reverse order), every class and one-byte string
  // merges into one class placed last; nothing else is removed or sorted.
  // No alternative gives an empty Choice and one gives itself.
  static Expr make_choice(std::vector<Expr> items);
  // Bottom-up simplification through `make_seq` and `make_choice`;
  // Repeat {0,0} becomes Epsilon and Repeat {1,1} its body. A Shared node is
  // replaced by a new shared node holding an optimised copy of its content.
  static Expr optimize(Expr e);

  // Structural equality: order matters in Seq and Choice; Dfa and Shared
  // compare by identity first, then by content.
  friend bool operator==(const Expr& a, const Expr& b);

  // Feeds the structural hash values, depth first: the variant index, then
  // the payload (Dfa: the automaton's structural hash; Shared: the inner
  // expression). `word` takes 64-bit values, `bytes` byte strings.
  void hash_walk(absl::FunctionRef<void(uint64_t)> word,
                 absl::FunctionRef<void(std::span<const uint8_t>)> bytes) const;
  template <class H>
  friend H AbslHashValue(H h, const Expr& e) {
    e.hash_walk([&](uint64_t w) { h = H::combine(std::move(h), w); },
                [&](std::span<const uint8_t> b) {
                  h = H::combine_contiguous(std::move(h), b.data(), b.size());
                });
    return h;
  }

  // ---- Wire forms (expr_wire.cc). Both are externally tagged by the
  // variant; children are written in full wherever they are reached, so
  // sharing is not preserved (a shared child reached twice is written twice
  // and read back as two shared nodes).

  // Appends the binary form to `out`. The only error is an embedded DFA's
  // refusal (a transition to the reserved dead target); every embedded DFA
  // is checked before the first byte is written, so nothing is appended
  // then.
  Result<void> serialize(std::vector<uint8_t>& out) const;
  Result<void> serialize(ByteWriter& out) const;
  // Exact byte count `serialize` appends (same error).
  Result<size_t> serialized_size() const;
  // Reads one expression at the cursor; bytes after it are left to the
  // caller. Untrusted input: no native recursion, counts checked against the
  // remaining bytes before anything is reserved.
  static Result<Expr> deserialize(ByteReader& in);
  // Reads one expression from a whole JSON document (nesting budget 128).
  static Result<Expr> deserialize_json(std::string_view text);

  // "U8Seq([97, 98])", "Seq([...])", "Repeat { expr: ..., min: 0, max: None }",
  // "Dfa(DFA { .. })", "Epsilon", ...
  std::string debug_string() const;

 private:
  explicit Expr(Variant v) : v_(std::move(v)) {}
  // Moves every child of this node onto `out` and leaves it childless.
  void detach_children(std::vector<Expr>& out);
  bool has_owned_children() const;

  Variant v_{Epsilon{}};
};

// Hasher for standard containers; consistent with equality.
struct ExprHash {
  size_t operator()(const Expr& e) const;
};

}  // namespace kestrum::lexer
