// GrammarExpr, ExprNFA, NamedRule, NamedGrammar: the named grammar model.
//
// Every grammar front end (KESG, Lark, EBNF, JSON Schema) builds rule bodies
// as GrammarExpr trees; grammar transforms rewrite them; terminal resolution
// (grammar/terminal_resolve.h) turns terminal bodies into lexer expressions
// and the lowering (grammar/lower.h) turns the rest into the flat GrammarDef.
// Trees are used as hash-map keys (expression-automaton symbol tables,
// helper-rule caches), hence structural equality and hashing.
//
// GrammarExpr and ExprNFA are declared together because each contains the
// other: an ExprNFA's edge labels index its own table of GrammarExpr
// symbols, and a GrammarExpr::ExprNFA node boxes an ExprNFA. The builder and
// determinization live in grammar/expr_nfa.h.
//
// Ownership and threading: plain values. A tree owns all its nodes; the one
// shared part is the lexer DFA of a LexerDfa node (reference-counted,
// immutable, never copied). Copies are deep otherwise. Any number of threads
// may read one tree.
//
// Trees may be very deep (front ends build them from untrusted grammar
// text): copying, destruction, equality and hashing walk with explicit
// stacks, never with native recursion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "finite_automata/dfa.h"
#include "finite_automata/nfa.h"

namespace kestrum::lexer {
class DFA;
}

namespace kestrum::grammar {

// Repetition bound of Repeat and of separated-sequence items. Only a Range
// carries bounds; `max` absent means unbounded. Nothing checks max >= min.
struct Quantifier {
  enum class Kind : uint8_t { Optional = 0, ZeroOrMore = 1, OneOrMore = 2, Range = 3 };

  Kind kind = Kind::Optional;
  uint64_t min = 0;              // Range only
  std::optional<uint64_t> max;   // Range only

  static Quantifier optional() { return {Kind::Optional, 0, std::nullopt}; }
  static Quantifier zero_or_more() { return {Kind::ZeroOrMore, 0, std::nullopt}; }
  static Quantifier one_or_more() { return {Kind::OneOrMore, 0, std::nullopt}; }
  static Quantifier range(uint64_t min, std::optional<uint64_t> max) {
    return {Kind::Range, min, max};
  }

  // True when zero occurrences are allowed.
  bool allows_zero() const {
    return kind == Kind::Optional || kind == Kind::ZeroOrMore ||
           (kind == Kind::Range && min == 0);
  }

  // Same kind; for Range equal min and max (bounds of other kinds ignored).
  friend bool operator==(const Quantifier& a, const Quantifier& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::Range || (a.min == b.min && a.max == b.max);
  }
};

struct ExprNFA;

// The expression of a named rule. The variant order is fixed: the index is
// the first value fed to the hash.
//
//    0 Ref                reference to a rule (terminal or nonterminal)
//    1 Group              parenthesised child; means exactly its child
//    2 Sequence           concatenation (no item = the empty string)
//    3 Choice             alternation (no alternative = nothing)
//    4 Eps                the empty string
//    5 Exclude            strings of `expr` not in `exclude`
//    6 Intersect          strings of both operands
//    7 Repeat             repetition of the child by the quantifier
//    8 Literal            anonymous literal terminal (raw bytes)
//    9 SpecialToken       one special model token by id
//   10 CharClass          one character class (`body` without brackets)
//   11 Pattern            a regular expression, parsed UTF-8-aware
//   12 LexerDfa           a ready shared byte automaton
//   13 AnyByte            any single byte
//   14 SeparatedSequence  items joined by a separator
//   15 ExprNFA            an automaton over GrammarExpr symbols
//
// Group and a one-element Sequence are distinct from their child for
// equality and hashing, although they mean the same language.
class GrammarExpr {
 public:
  enum class Kind : uint8_t {
    Ref = 0,
    Group = 1,
    Sequence = 2,
    Choice = 3,
    Eps = 4,
    Exclude = 5,
    Intersect = 6,
    Repeat = 7,
    Literal = 8,
    SpecialToken = 9,
    CharClass = 10,
    Pattern = 11,
    LexerDfa = 12,
    AnyByte = 13,
    SeparatedSequence = 14,
    ExprNFA = 15,
  };
  static constexpr uint32_t kVariantCount = 16;

  struct SeparatedItem;

  // Boxed children are never null in a live expression.
  struct Ref {
    std::string name;
  };
  struct Group {
    std::unique_ptr<GrammarExpr> expr;
  };
  struct Sequence {
    std::vector<GrammarExpr> items;
  };
  struct Choice {
    std::vector<GrammarExpr> alternatives;
  };
  struct Eps {};
  struct Exclude {
    std::unique_ptr<GrammarExpr> expr;
    std::unique_ptr<GrammarExpr> exclude;
  };
  struct Intersect {
    std::unique_ptr<GrammarExpr> expr;
    std::unique_ptr<GrammarExpr> intersect;
  };
  struct Repeat {
    std::unique_ptr<GrammarExpr> expr;
    Quantifier quantifier;
  };
  // Raw bytes, not necessarily UTF-8 (std::string orders bytewise).
  struct Literal {
    std::string bytes;
  };
  struct SpecialToken {
    uint32_t token_id = 0;
  };
  // `negated` puts a caret before `body`; `utf8` selects UTF-8-aware
  // parsing of the class.
  struct CharClass {
    std::string body;
    bool negated = false;
    bool utf8 = false;
  };
  struct Pattern {
    std::string pattern;
  };
  // Never null.
  struct LexerDfa {
    std::shared_ptr<const lexer::DFA> dfa;
  };
  struct AnyByte {};
  // The items in order, each absent/present/repeated as its quantifier says
  // (exactly once without one), one `separator` between consecutive item
  // occurrences. `allow_empty` false: at least one item occurrence.
  struct SeparatedSequence {
    std::vector<SeparatedItem> items;
    std::unique_ptr<GrammarExpr> separator;
    bool allow_empty = false;
  };
  // Never null.
  struct ExprNFA {
    std::unique_ptr<grammar::ExprNFA> nfa;
  };

  using Variant = std::variant<Ref, Group, Sequence, Choice, Eps, Exclude,
                               Intersect, Repeat, Literal, SpecialToken,
                               CharClass, Pattern, LexerDfa, AnyByte,
                               SeparatedSequence, ExprNFA>;

  // Eps.
  GrammarExpr();
  GrammarExpr(const GrammarExpr& o);
  // Leaves `o` as Eps.
  GrammarExpr(GrammarExpr&& o) noexcept;
  GrammarExpr& operator=(const GrammarExpr& o);
  // Safe when `o` lives inside this expression.
  GrammarExpr& operator=(GrammarExpr&& o) noexcept;
  ~GrammarExpr();

  // Deep copy (the LexerDfa automaton is shared, not copied).
  GrammarExpr clone() const { return *this; }

  // ---- Construction of each variant.
  static GrammarExpr ref(std::string name);
  static GrammarExpr group(GrammarExpr expr);
  static GrammarExpr sequence(std::vector<GrammarExpr> items);
  static GrammarExpr choice(std::vector<GrammarExpr> alternatives);
  static GrammarExpr eps() { return GrammarExpr(); }
  static GrammarExpr exclude(GrammarExpr expr, GrammarExpr exclude);
  static GrammarExpr intersect(GrammarExpr expr, GrammarExpr intersect);
  static GrammarExpr repeat(GrammarExpr expr, Quantifier quantifier);
  static GrammarExpr literal(std::string bytes);
  static GrammarExpr special_token(uint32_t token_id);
  static GrammarExpr char_class(std::string body, bool negated, bool utf8);
  static GrammarExpr pattern(std::string pattern);
  static GrammarExpr lexer_dfa(std::shared_ptr<const lexer::DFA> dfa);
  static GrammarExpr any_byte();
  static GrammarExpr separated_sequence(std::vector<SeparatedItem> items,
                                        GrammarExpr separator, bool allow_empty);
  static GrammarExpr expr_nfa(grammar::ExprNFA nfa);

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

  // Structural equality (see the variant table). LexerDfa: the same shared
  // automaton, else automaton equality. ExprNFA: ExprNFA equality (state
  // names, cached DFA and flags ignored).
  friend bool operator==(const GrammarExpr& a, const GrammarExpr& b);

  // Feeds the structural hash values in order: the variant index as a word,
  // then the payload (strings: bytes then one 0xFF byte; lists: count word
  // then elements; flags: one byte each; LexerDfa: the automaton's cached
  // structural hash; ExprNFA: its automaton and symbols).
  void hash_walk(absl::FunctionRef<void(uint64_t)> word,
                 absl::FunctionRef<void(std::span<const uint8_t>)> bytes) const;
  template <class H>
  friend H AbslHashValue(H h, const GrammarExpr& e) {
    e.hash_walk([&](uint64_t w) { h = H::combine(std::move(h), w); },
                [&](std::span<const uint8_t> b) {
                  h = H::combine_contiguous(std::move(h), b.data(), b.size());
                });
    return h;
  }

  // Number of nodes: the node, plus the children of Group, Repeat,
  // Sequence, Choice, Exclude, Intersect and SeparatedSequence (item
  // expressions and separator). An ExprNFA node counts 1.
  size_t node_count() const;

  // Compact readable text for messages and test failures, e.g.
  // `Sequence([Literal("a"), Repeat(Ref("x"), *)])`.
  std::string debug_string() const;

 private:
  explicit GrammarExpr(Variant v);
  // Moves every owned child of this node onto `out`, leaving it childless.
  void detach_children(std::vector<GrammarExpr>& out);

  // Set by every constructor (Eps unless given). No default member
  // initializer: it would instantiate the variant's constructors inside the
  // class, where SeparatedItem is still incomplete (clang refuses that).
  Variant v_;
};

// One item of a separated sequence: absent quantifier = exactly once.
struct GrammarExpr::SeparatedItem {
  GrammarExpr expr;
  std::optional<Quantifier> quantifier;
};

// A rule body given as an automaton: reading from a start state to an
// accepting state spells a sequence of symbols; the language is the union
// over those sequences. Label i stands for `symbols[i]`.
//
// Invariants the builder keeps (grammar/expr_nfa.h): every edge label is an
// index into `symbols`, labels are numbered in order of first interning,
// every target is an existing state. Unused symbols may remain.
struct ExprNFA {
  fa::NFA nfa;
  std::vector<GrammarExpr> symbols;
  // One display name per state, when a KESG automaton body names them.
  std::optional<std::vector<std::string>> state_names;
  // The minimal deterministic form `nfa` was rebuilt from (same state ids);
  // present only together with `determinized`.
  std::optional<fa::DFA> minimized_dfa;
  // `nfa` is its own determinized minimal form (set only by
  // into_determinized_and_minimized).
  bool determinized = false;
  // Lower the automaton state by state as it stands, without determinizing.
  bool direct = false;
  // With `direct`: the automaton becomes the grammar's direct-regular
  // automaton.
  bool direct_regular = false;

  // Replaces the state names (the length is not checked).
  ExprNFA with_state_names(std::vector<std::string> names) &&;

  // grammar/expr_nfa.cc: the minimal DFA over the same labels, and this
  // automaton rebuilt from it (symbols kept, names dropped, `determinized`
  // set, `direct` and `direct_regular` cleared).
  fa::DFA determinize_and_minimize() const;
  ExprNFA into_determinized_and_minimized() &&;

  // Equal automata (state by state, then start states) and equal symbol
  // tables; names, cached DFA and flags are ignored.
  friend bool operator==(const ExprNFA& a, const ExprNFA& b);
  template <class H>
  friend H AbslHashValue(H h, const ExprNFA& n) {
    n.hash_walk([&](uint64_t w) { h = H::combine(std::move(h), w); },
                [&](std::span<const uint8_t> b) {
                  h = H::combine_contiguous(std::move(h), b.data(), b.size());
                });
    return h;
  }
  // The automaton part (state count; per state accepting flag, labelled
  // edges, epsilons; start states), then the symbol count and each symbol.
  void hash_walk(absl::FunctionRef<void(uint64_t)> word,
                 absl::FunctionRef<void(std::span<const uint8_t>)> bytes) const;
};

// Hashers for standard and absl containers; consistent with equality.
struct GrammarExprHash {
  size_t operator()(const GrammarExpr& e) const;
};

// One rule of a named grammar. Several rules with one name are the
// alternatives of that name.
struct NamedRule {
  std::string name;
  GrammarExpr expr;
  // A terminal rule (KESG `t`).
  bool is_terminal = false;
  // A terminal referenced only from other terminal bodies (KESG
  // `internal t`); some generated nonterminal helper rules set it too.
  bool is_internal = false;
};

// The named grammar produced by the front ends and lowered to GrammarDef.
struct NamedGrammar {
  std::vector<NamedRule> rules;
  // Name of the start rule.
  std::string start;
  // Name of the terminal ignored between tokens.
  std::optional<std::string> ignore;
  // Literal bytes -> lexer partition name (bytewise order).
  std::map<std::string, std::string> literal_lexer_partitions;
  // Terminal name -> lexer partition name.
  std::map<std::string, std::string> terminal_lexer_partitions;
  // Partition of every terminal that no other setting assigns (KESG `*`).
  std::optional<std::string> catch_all_lexer_partition;

  // Names of all terminal rules, internal ones included.
  absl::flat_hash_set<std::string> terminal_names_set() const;
  // The non-empty Literal contents reachable from nonterminal rule bodies
  // through Group, Repeat, Sequence, Choice, SeparatedSequence (separator
  // first) and ExprNFA symbols; Ref, Exclude and Intersect are not entered.
  std::set<std::string> emitted_anonymous_literals() const;
  // Assigns each literal to `partition`, replacing earlier assignments of
  // those literals; other entries stay.
  void set_literal_lexer_partition(const std::string& partition,
                                   std::set<std::string> literals);
};

// Inserts the literals emitted_anonymous_literals collects from one
// expression into `out`.
void collect_emitted_anonymous_literals(const GrammarExpr& expr,
                                        std::set<std::string>& out);

}  // namespace kestrum::grammar
