// Object members as paths of symbols in expression automata.
//
// The object bodies are expression NFAs whose edges carry grammar
// expressions (a key-colon term, a value, the item separator). The builders
// describe each step as a short list of symbols read one after another;
// add_expr_nfa_symbol_path turns such a list into states and edges, and
// decides how a key is cut into several symbols:
//   - a structured literal key (a symbol holding both a "JSON_QUOTE" and a
//     "JSON_KEY_SUFFIX" reference) into its quote, body and suffix parts,
//     only while the split-literal-terminals switch is on;
//   - a choice of additional-key forms (marked by a reference to
//     "JSON_ADDITIONAL_KEY_COLON_SHARED" or
//     "json_additional_excluded_key_colon_shared") into parallel edges, up
//     to 32 alternatives.
// A member expression is split into its key part and its value part by
// split_object_pair_symbols: a sequence is cut after its first element,
// anything else is a key with an empty value.
//
// Pure functions of their arguments, except that add_expr_nfa_symbol_path
// reads the split-literal-terminals switch once per non-empty call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "grammar/expr_nfa.h"
#include "grammar/grammar_expr.h"

namespace kestrum::json_schema {

using SymbolPath = std::vector<grammar::GrammarExpr>;

// Additional-key choices spread into parallel edges up to this many
// alternatives.
inline constexpr size_t kMaxSpreadAdditionalKeyAlternatives = 32;

// Adds the edges that read `symbols` in order from `from` to `to`: one
// epsilon edge for an empty list; otherwise one path per alternative of
// the structured keys (when the switch is on), each with intermediate
// states of its own.
void add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, uint32_t from, SymbolPath symbols,
                              uint32_t to);

// Whether `e` holds a reference named `name` (through groups, sequences,
// choices and repeats; exclusions and intersections are not searched).
bool expr_contains_ref(const grammar::GrammarExpr& e, std::string_view name);
bool is_structured_literal_key_symbol(const grammar::GrammarExpr& e);

// None when `symbol` is not a structured literal key; otherwise the
// alternative paths it stands for (sequences holding both references
// opened, choices spread).
std::optional<std::vector<SymbolPath>> structured_literal_key_symbol_paths(grammar::GrammarExpr symbol);
// Appends every part of `symbol` that is not a sequence, opening nested
// sequences whatever they hold.
void flatten_structured_literal_key_parts(grammar::GrammarExpr symbol, SymbolPath& out);
// The parts of one key: a structured key's parts; a literal of two or more
// bytes as its first byte and the rest; else the edges of
// split_additional_key_colon_transition.
SymbolPath split_literal_key_symbol(grammar::GrammarExpr key);
SymbolPath object_pair_path_symbols(grammar::GrammarExpr key, grammar::GrammarExpr value);
// The symbols of the parallel edges that stand for one step: none for an
// empty choice, the alternatives of an additional-key choice of at most 32,
// else the symbol itself.
SymbolPath split_additional_key_colon_transition(grammar::GrammarExpr symbol);
// Adds the edges that read one member from `from` to `to`: the item
// separator first when `separated`, then the member's key part and rest
// (split_object_pair_symbols).
void add_member_symbol_path(grammar::ExprNfaBuilder& builder, uint32_t from, bool separated,
                            const grammar::GrammarExpr& member, uint32_t to);
// (key part, rest) of one member, both copies.
std::array<grammar::GrammarExpr, 2> split_object_pair_symbols(const grammar::GrammarExpr& pair);
// One pair per alternative of a choice, else the pair of the symbol.
std::vector<std::array<grammar::GrammarExpr, 2>> split_object_pair_symbol_paths(const grammar::GrammarExpr& e);

}  // namespace kestrum::json_schema
