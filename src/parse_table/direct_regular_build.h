// Direct-regular tables: the parse table of a grammar whose language is
// given by a nondeterministic automaton over terminals (with epsilon
// edges). Entries: try_build_direct_regular_table() (action rows read off
// the automaton) and try_build_compact_direct_regular_table() (no action
// rows: per state only the terminals it can read, plus the widest target
// sets).
//
// Table state 0 is the start (the closure of every start state); table
// state s + 1 stands for automaton state s. Every shift replaces the stack
// top, so each parse stack keeps one entry and the parser follows every
// automaton state the input can reach: one target gives a replace-top
// Shift, several a ReplaceShifts over a shared sorted list, an accepting
// closure Accept at end of input.
//
// A malformed automaton (a terminal at or past the terminal count, a state
// id outside the state list, too many states) is not an error: the build
// declines with a short reason (`decline_reason`) and the caller takes
// another construction. The compact build also declines on an epsilon
// cycle. Rows of the plain build are computed in parallel over states and
// collected in state order.
//
// Switches read at every call: KESTRUM_DISABLE_DIRECT_REGULAR_DAG_ROWS (set:
// always the closure rows), KESTRUM_PROFILE_COMPILE (profile lines; the
// compact build also KESTRUM_PROFILE_COMPILE_SUMMARY).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// Why a direct-regular build gave no table.
struct DirectRegularDecline {
  std::string reason;  // "no_automaton", "terminal_out_of_range", "state_out_of_range",
                       // "epsilon_cycle", "too_many_states"
};

std::optional<GLRTable> try_build_direct_regular_table(const AnalyzedGrammar& grammar,
                                                       DirectRegularDecline* decline = nullptr);
std::optional<GLRTable> try_build_compact_direct_regular_table(const AnalyzedGrammar& grammar,
                                                               DirectRegularDecline* decline = nullptr);

// The descriptor of the cell of `row` under `terminal`: its targets (a
// Shift's target, a ReplaceShifts list, or the pushes of a StackShifts
// whose every shift pops one and pushes one), sorted and distinct; nullopt
// for any other cell or no cell.
std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(
    std::uint32_t source_state, std::uint32_t terminal, const ActionRow& row);

// Sets of table-state ids over a fixed domain, hash-consed as a perfect
// binary trie over 64-bit words: equal sets are one node, unions reuse
// shared subtrees and are memoised, and every node knows its size.
class DirectRegularPersistentTargetSets {
 public:
  explicit DirectRegularPersistentTargetSets(std::uint64_t domain);

  std::uint32_t levels() const { return levels_; }
  std::uint32_t empty(std::uint32_t level) const;
  std::uint32_t intern_leaf(std::uint64_t word);
  std::uint32_t intern_branch(std::uint32_t level, std::uint32_t left, std::uint32_t right);
  std::uint32_t set_union(std::uint32_t level, std::uint32_t a, std::uint32_t b);
  // The root-level set {element}, built once per element.
  std::uint32_t singleton(std::uint32_t element);
  std::uint32_t count(std::uint32_t node) const;
  // Elements of a root-level node, ascending.
  std::vector<std::uint32_t> materialize(std::uint32_t node) const;
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t memo_entries() const;

 private:
  struct Node {
    bool leaf = true;
    std::uint32_t count = 0;
    std::uint64_t word = 0;  // leaf
    std::uint32_t left = 0, right = 0;  // branch
  };
  const Node& node(std::uint32_t id) const;
  void visit(std::uint32_t id, std::uint32_t level, std::uint64_t base, std::vector<std::uint32_t>& out) const;

  std::uint32_t levels_ = 0;
  std::vector<Node> nodes_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> leaves_;
  std::vector<absl::flat_hash_map<std::uint64_t, std::uint32_t>> branches_;  // per level
  std::vector<absl::flat_hash_map<std::uint64_t, std::uint32_t>> unions_;    // per level
  std::vector<std::uint32_t> empty_;                                          // per level
  absl::flat_hash_map<std::uint32_t, std::uint32_t> singletons_;
};

}  // namespace kestrum::parse_table
