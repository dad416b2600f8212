// GrammarDef: the flat grammar every compile path starts from.
//
// A context-free grammar over numbered nonterminals and numbered terminals,
// the terminal definitions, display names, the lexer settings that group
// terminals into lexer partitions and, when an automaton rule body asked for
// it, a ready automaton over terminals (`DirectRegularAutomaton`).
//
// Built by the lowering of a named grammar (grammar/lower.h), by the
// grammar-definition JSON reader and by grammar transforms; rules, symbols
// and the direct-regular automaton also travel inside saved artifacts
// (grammar/grammar_def_bytes.h). The read-only queries declared here are
// implemented in grammar_query.cc.
//
// Ownership and threading: plain values (owned lists, strings, ordered
// maps); copies are deep. A built definition is only read, by any number of
// threads; a stage that needs a changed grammar builds a new one.
//
// Invariants the producers keep (nothing here checks them): nonterminal ids
// run from 0 to num_nonterminals() - 1; terminal ids are positions in
// `terminals` (terminal i has id i); every terminal id mentioned anywhere
// (symbols, ignore, map keys, automaton labels) is such a position; state
// numbers of the direct-regular automaton are positions in `states`.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lexer/expr.h"

namespace kestrum::grammar {

// A grammar symbol. Compared, ordered and hashed as (kind, id): every
// terminal sorts before every nonterminal, ids compare unsigned. Ordered
// containers of symbols and sorted right-hand sides depend on this order.
struct Symbol {
  // The values are the variant indices of both external forms.
  enum class Kind : uint8_t { Terminal = 0, Nonterminal = 1 };

  Kind kind = Kind::Terminal;
  uint32_t id = 0;

  static constexpr Symbol terminal(uint32_t id) { return {Kind::Terminal, id}; }
  static constexpr Symbol nonterminal(uint32_t id) {
    return {Kind::Nonterminal, id};
  }
  constexpr bool is_terminal() const { return kind == Kind::Terminal; }
  constexpr bool is_nonterminal() const { return kind == Kind::Nonterminal; }

  friend constexpr bool operator==(const Symbol&, const Symbol&) = default;
  friend constexpr auto operator<=>(const Symbol&, const Symbol&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Symbol& s) {
    return H::combine(std::move(h), static_cast<uint8_t>(s.kind), s.id);
  }
  // "Terminal(5)", "Nonterminal(7)".
  std::string debug_string() const;
};

// One production `lhs -> rhs`; its position in GrammarDef::rules is its rule
// number. An empty `rhs` is an empty production.
struct Rule {
  uint32_t lhs = 0;
  std::vector<Symbol> rhs;

  friend bool operator==(const Rule&, const Rule&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Rule& r) {
    return H::combine(std::move(h), r.lhs, r.rhs);
  }
  // "Rule { lhs: 2, rhs: [Terminal(5), Nonterminal(7)] }".
  std::string debug_string() const;
};

// A terminal definition. Every variant carries the terminal's id.
//
//   0 Literal       exactly `bytes` (raw bytes, not necessarily UTF-8)
//   1 Pattern       a regular expression in the lexer's dialect, parsed with
//                   `utf8` as the parser's UTF-8 flag
//   2 Expr          a lexer expression given directly
//   3 SpecialToken  one special model token, matched by id, never by bytes
struct Terminal {
  enum class Kind : uint8_t { Literal = 0, Pattern = 1, Expr = 2, SpecialToken = 3 };

  struct Literal {
    uint32_t id = 0;
    std::string bytes;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Pattern {
    uint32_t id = 0;
    std::string pattern;
    bool utf8 = false;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct Expr {
    uint32_t id = 0;
    lexer::Expr expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  struct SpecialToken {
    uint32_t id = 0;
    uint32_t token_id = 0;
    friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
  };
  using Variant = std::variant<Literal, Pattern, Expr, SpecialToken>;

  Variant value;

  static Terminal literal(uint32_t id, std::string bytes) {
    return {Literal{id, std::move(bytes)}};
  }
  static Terminal pattern(uint32_t id, std::string pattern, bool utf8) {
    return {Pattern{id, std::move(pattern), utf8}};
  }
  static Terminal expr(uint32_t id, lexer::Expr expr) {
    return {Expr{id, std::move(expr)}};
  }
  static Terminal special_token(uint32_t id, uint32_t token_id) {
    return {SpecialToken{id, token_id}};
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  uint32_t id() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Readable name: a literal's bytes as UTF-8 (invalid sequences become
  // U+FFFD), the pattern text, the expression's debug text, or
  // "@token({token_id})".
  std::string name() const;
  // Whether the terminal matches the empty byte string. A pattern is parsed
  // for the answer (the parser never fails); a special token never is.
  bool is_nullable() const;

  friend bool operator==(const Terminal&, const Terminal&) = default;
  std::string debug_string() const;
};

// One state of the direct-regular automaton.
struct DirectRegularState {
  bool is_accepting = false;
  // Terminal id -> target states (several targets: nondeterminism).
  std::map<uint32_t, std::vector<uint32_t>> transitions;
  // Targets reached without input.
  std::vector<uint32_t> epsilons;

  friend bool operator==(const DirectRegularState&,
                         const DirectRegularState&) = default;
};

// An automaton over terminal ids (never nonterminals). It accepts a terminal
// sequence when some path from a start state, taking epsilon edges freely,
// reads it and ends in an accepting state. A state's number is its position.
struct DirectRegularAutomaton {
  std::vector<DirectRegularState> states;
  std::vector<uint32_t> start_states;

  friend bool operator==(const DirectRegularAutomaton&,
                         const DirectRegularAutomaton&) = default;
  std::string debug_string() const;
};

// The flat grammar. Field order is the element order of the JSON array form.
struct GrammarDef {
  std::vector<Rule> rules;
  uint32_t start = 0;
  // Terminal i stands at position i.
  std::vector<Terminal> terminals;
  // Display names; may cover only some ids.
  std::map<uint32_t, std::string> nonterminal_names;
  std::map<uint32_t, std::string> terminal_names;
  // The terminal ignored between tokens, if any.
  std::optional<uint32_t> ignore_terminal;
  // Terminal id -> lexer partition name; terminals without an entry go to
  // the default partition.
  std::map<uint32_t, std::string> lexer_partitions;
  // Terminal id -> residual isolation class (takes precedence over the
  // partition name where the compile front end forms partitions). The
  // lowering leaves it empty.
  std::map<uint32_t, uint32_t> residual_isolation_classes;
  // Set when terminals must be observed over the whole tokenizer (no
  // structural tokenizer pair is prepared then).
  bool requires_global_terminal_observation = false;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  friend bool operator==(const GrammarDef&, const GrammarDef&) = default;

  // ---- Queries (grammar_query.cc). Pure; none fails.

  // One more than the largest nonterminal id used as an lhs or in any rhs;
  // 0 without rules (`start` is not consulted).
  uint32_t num_nonterminals() const;
  // Whether `start` derives the empty terminal sequence, counting nullable
  // terminals (Terminal::is_nullable) as empty; the direct-regular
  // automaton, when present, is searched first.
  bool start_is_nullable() const;
  // The terminal_names entry; else the name of the first terminal carrying
  // the id; else "T{id}".
  std::string terminal_display_name(uint32_t terminal_id) const;

  // "GrammarDef { rules: [...], start: 0, ... }".
  std::string debug_string() const;
};

}  // namespace kestrum::grammar
