// DirectRegularTerminalSupport: per state of a direct-regular automaton (an
// automaton over terminal ids with epsilon moves), the set of terminals the
// state can read next: those on its own transitions together with the sets
// of every state it reaches by epsilon moves.
//
// All sets are stored at once as hash-consed binary trees over 64-terminal
// words. With n terminals there are words = ceil(n / 64) words and `levels`
// = bit length of (words - 1) branch levels above the leaves; a node of
// level L covers 2^L consecutive words, and every root is a level-`levels`
// node with base 0. Equal subtrees of one level are one node, so two nodes
// of one level hold equal sets exactly when their ids are equal; the empty
// node of level L is `zero[L]` (ids 0 to `levels`, node 0 the empty leaf).
// Per node the terminal count (saturated at 65535) and, for at most four
// terminals, the terminals themselves as offsets from the node's base; the
// sets of the start states are also kept as dense word rows, since a
// parse-stack start marker stands for all of them at once.
//
// Built once by the dynamic run-time preparation for a constraint that runs
// directly on its automaton (`build`), held by the dynamic mask vocabulary
// as a shared immutable value (`DynamicMaskVocab::
// direct_regular_terminal_support`); any number of threads read it. Every
// other constraint keeps the empty support, which answers every query with
// the empty set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "grammar/grammar_def.h"

namespace kestrum::mask_vocab {

struct DirectRegularSupportNode {
  // Level 0: bit i set means terminal base + i is in the set.
  struct Leaf {
    std::uint64_t word = 0;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  // Level L >= 1: `left` covers the lower 2^(L-1) words, `right` the upper.
  struct Branch {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    friend bool operator==(const Branch&, const Branch&) = default;
  };
  std::variant<Leaf, Branch> value;
  friend bool operator==(const DirectRegularSupportNode&, const DirectRegularSupportNode&) = default;
};

// The terminals of a small node, ascending, as offsets from the node's
// base; `len` 255 means not listed (more than four terminals, or a branch
// of level 11 or higher, whose upper half starts 65,536 terminals up).
struct DirectRegularSmallSupport {
  static constexpr std::uint8_t kNotListed = 255;
  std::array<std::uint16_t, 4> terminals{};
  std::uint8_t len = 0;
  bool listed() const { return len != kNotListed; }
  friend bool operator==(const DirectRegularSmallSupport&, const DirectRegularSmallSupport&) = default;
};

struct DirectRegularTerminalSupport {
  using DenseRow = std::shared_ptr<const std::vector<std::uint64_t>>;

  // Per automaton state, the node id of its set.
  std::vector<std::uint32_t> roots;
  std::vector<DirectRegularSupportNode> nodes;
  std::vector<std::uint16_t> node_counts;
  std::vector<DirectRegularSmallSupport> node_small_support;
  absl::flat_hash_map<std::uint32_t, DenseRow> dense_state_rows;
  std::vector<std::uint32_t> zero;
  std::uint8_t levels = 0;
  std::size_t num_terminals = 0;

  // The supports of every state of `automaton` over `num_terminals`
  // terminals (transitions on larger terminals are ignored). The empty
  // support when either count is 0 or the epsilon moves form a cycle; an
  // epsilon target outside the automaton is an internal invariant failure.
  static DirectRegularTerminalSupport build(const grammar::DirectRegularAutomaton& automaton,
                                            std::size_t num_terminals);

  bool is_empty() const { return roots.empty(); }
  // ORs the set of `state` into `words` (terminal t: bit t % 64 of word
  // t / 64); words past the span are not written, a state without a root
  // adds nothing. A start state's dense row is used when present.
  void or_state_into(std::uint32_t state, std::span<std::uint64_t> words) const;
  // ORs the set of `node` (level `level`, first word `first_word`) into
  // `words`; a node of the wrong kind for its level ends the walk.
  void or_node(std::uint32_t node, std::uint8_t level, std::size_t first_word,
               std::span<std::uint64_t> words) const;
  // Whether the set of `state` holds `terminal`, by one walk from the root.
  bool contains(std::uint32_t state, std::uint32_t terminal) const;
  // node_counts[roots[state]]; 0 when either index is out of range.
  std::uint16_t support_count(std::uint32_t state) const;

  friend bool operator==(const DirectRegularTerminalSupport&, const DirectRegularTerminalSupport&);
  // "DirectRegularTerminalSupport { roots: 3, nodes: 7, levels: 1, num_terminals: 70 }".
  std::string debug_string() const;
};

// The node store while a support is built; lives only inside `build`.
// Exposed for the tests of the interning and union rules.
class DirectRegularTerminalSupportBuilder {
 public:
  explicit DirectRegularTerminalSupportBuilder(std::uint8_t levels);

  std::uint32_t intern_leaf(std::uint64_t word);
  // Level >= 1; `left` and `right` are nodes of level - 1.
  std::uint32_t intern_branch(std::uint8_t level, std::uint32_t left, std::uint32_t right);
  // The node holding the union of the sets of nodes `a` and `b` of `level`.
  std::uint32_t union_nodes(std::uint8_t level, std::uint32_t a, std::uint32_t b);

  std::vector<DirectRegularSupportNode> nodes;
  std::vector<std::uint16_t> node_counts;
  std::vector<DirectRegularSmallSupport> node_small_support;
  std::vector<absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> level_branches;
  std::vector<absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> level_unions;
  std::vector<std::uint32_t> zero;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> leaf_ids;
};

// The states of `automaton`, each after every state its epsilon moves
// reach (states without epsilon moves first, in index order, then each as
// its last target is placed); none when the moves form a cycle or leave
// the automaton.
std::optional<std::vector<std::uint32_t>> direct_regular_epsilon_order(
    const grammar::DirectRegularAutomaton& automaton);

// One shared empty support (the value of a vocabulary that has none).
const std::shared_ptr<const DirectRegularTerminalSupport>& empty_direct_regular_terminal_support();

}  // namespace kestrum::mask_vocab
