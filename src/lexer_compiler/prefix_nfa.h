// Prefix-shared byte NFA builder: the start of every NFA-based compile of
// the lexer compiler.
//
// `append_prefix_shared_expressions` adds (group, expression) pairs to a
// byte NFA so that each expression leads from state 0 to a state accepting
// its group, and expressions that begin with the same bytes or byte classes
// share one chain of trie states. The leading fixed bytes and classes of an
// expression are found by `deterministic_prefix::collect`; the rest is built
// by `append_compiled_expr` (expr_dfa.h).
//
// Threading: no state of its own; edits only the caller's NFA.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_nfa.h"
#include "vocab/u8set.h"

namespace kestrum::lexer_compiler {

// One step of a deterministic prefix: exactly one byte, or any byte of a
// class. A Byte never equals a Class, even a class of one byte.
class DeterministicPrefixAtom {
 public:
  struct Byte {
    uint8_t byte;
    friend bool operator==(const Byte&, const Byte&) = default;
  };
  struct Class {
    U8Set set;
    friend bool operator==(const Class&, const Class&) = default;
  };

  static DeterministicPrefixAtom byte(uint8_t b) { return {Byte{b}}; }
  static DeterministicPrefixAtom cls(const U8Set& s) { return {Class{s}}; }

  bool is_byte() const { return std::holds_alternative<Byte>(v_); }
  const Byte* as_byte() const { return std::get_if<Byte>(&v_); }
  const Class* as_class() const { return std::get_if<Class>(&v_); }

  friend bool operator==(const DeterministicPrefixAtom&,
                         const DeterministicPrefixAtom&) = default;
  template <class H>
  friend H AbslHashValue(H h, const DeterministicPrefixAtom& a) {
    if (const Byte* b = a.as_byte()) return H::combine(std::move(h), 0, b->byte);
    return H::combine(std::move(h), 1, a.as_class()->set);
  }

 private:
  DeterministicPrefixAtom(std::variant<Byte, Class> v) : v_(v) {}
  std::variant<Byte, Class> v_;
};

namespace deterministic_prefix {

// Appends the atoms of the longest prefix of fixed bytes and byte classes
// of `expr` (Shared nodes read through) and returns the rest: for a Seq the
// rest is the first part's remainder followed by the later parts; every
// variant other than U8Seq, U8Class and Seq gives no atoms and itself.
lexer::Expr collect(const lexer::Expr& expr, std::vector<DeterministicPrefixAtom>& atoms);

}  // namespace deterministic_prefix

// Adds every pair to `nfa` (its state 0 must exist): the prefix atoms walk
// a trie from state 0; a pair whose rest is Epsilon accepts its group at the
// trie node, any other rest is built from the trie node into a new state
// that accepts the group. Accepting marks are applied before the rests are
// built, so rests get higher state ids than every trie node.
void append_prefix_shared_expressions(lexer::NFA& nfa,
                                      std::vector<std::pair<uint32_t, lexer::Expr>> exprs);

// Epsilon for no parts, the part for one, else a Seq of the parts unchanged
// (no flattening, Epsilon parts kept).
lexer::Expr seq_from_parts(std::vector<lexer::Expr> parts);

}  // namespace kestrum::lexer_compiler
