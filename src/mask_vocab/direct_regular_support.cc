// Direct-regular terminal support. Entry: DirectRegularTerminalSupport::build.
#include "mask_vocab/direct_regular_support.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {

namespace {

using Leaf = DirectRegularSupportNode::Leaf;
using Branch = DirectRegularSupportNode::Branch;

DirectRegularSmallSupport not_listed() {
  DirectRegularSmallSupport s;
  s.len = DirectRegularSmallSupport::kNotListed;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder.

DirectRegularTerminalSupportBuilder::DirectRegularTerminalSupportBuilder(std::uint8_t levels)
    : level_branches(std::size_t{levels} + 1), level_unions(std::size_t{levels} + 1) {
  zero.reserve(std::size_t{levels} + 1);
}

std::uint32_t DirectRegularTerminalSupportBuilder::intern_leaf(std::uint64_t word) {
  auto [it, fresh] = leaf_ids.try_emplace(word, static_cast<std::uint32_t>(nodes.size()));
  if (!fresh) return it->second;
  nodes.push_back(DirectRegularSupportNode{Leaf{word}});
  const int count = std::popcount(word);
  node_counts.push_back(static_cast<std::uint16_t>(count));
  DirectRegularSmallSupport small;
  if (count <= 4) {
    std::uint8_t n = 0;
    for (std::uint64_t bits = word; bits != 0; bits &= bits - 1)
      small.terminals[n++] = static_cast<std::uint16_t>(std::countr_zero(bits));
    small.len = n;
  } else {
    small = not_listed();
  }
  node_small_support.push_back(small);
  return it->second;
}

std::uint32_t DirectRegularTerminalSupportBuilder::intern_branch(std::uint8_t level, std::uint32_t left,
                                                                 std::uint32_t right) {
  auto [it, fresh] = level_branches[level].try_emplace(std::pair{left, right},
                                                        static_cast<std::uint32_t>(nodes.size()));
  if (!fresh) return it->second;
  nodes.push_back(DirectRegularSupportNode{Branch{left, right}});
  const std::uint32_t sum = std::uint32_t{node_counts[left]} + node_counts[right];
  node_counts.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, 65535)));
  // The upper half starts 64 * 2^(level - 1) terminals above the base; the
  // inline list holds u16 offsets, so it ends at level 11.
  const DirectRegularSmallSupport a = node_small_support[left];
  const DirectRegularSmallSupport b = node_small_support[right];
  DirectRegularSmallSupport small = not_listed();
  const std::uint64_t offset = std::uint64_t{64} << (level - 1);
  if (a.listed() && b.listed() && offset <= 65535 && a.len + b.len <= 4) {
    bool fits = true;
    for (std::uint8_t i = 0; i < b.len; ++i)
      if (b.terminals[i] + offset > 65535) fits = false;
    if (fits) {
      small = DirectRegularSmallSupport{};
      for (std::uint8_t i = 0; i < a.len; ++i) small.terminals[small.len++] = a.terminals[i];
      for (std::uint8_t i = 0; i < b.len; ++i)
        small.terminals[small.len++] = static_cast<std::uint16_t>(b.terminals[i] + offset);
    }
  }
  node_small_support.push_back(small);
  return it->second;
}

std::uint32_t DirectRegularTerminalSupportBuilder::union_nodes(std::uint8_t level, std::uint32_t a,
                                                               std::uint32_t b) {
  if (a == b || a == zero[level]) return b;
  if (b == zero[level]) return a;
  const std::pair key{std::min(a, b), std::max(a, b)};
  if (auto it = level_unions[level].find(key); it != level_unions[level].end()) return it->second;
  std::uint32_t result = 0;
  if (level > 0) {
    const Branch* x = std::get_if<Branch>(&nodes[a].value);
    const Branch* y = std::get_if<Branch>(&nodes[b].value);
    if (x == nullptr || y == nullptr) fail_internal_invariant("internal error: entered unreachable code");
    // Copies: the recursive calls grow `nodes`.
    const Branch bx = *x;
    const Branch by = *y;
    const std::uint32_t left = union_nodes(level - 1, bx.left, by.left);
    const std::uint32_t right = union_nodes(level - 1, bx.right, by.right);
    result = intern_branch(level, left, right);
  } else {
    const Leaf* x = std::get_if<Leaf>(&nodes[a].value);
    const Leaf* y = std::get_if<Leaf>(&nodes[b].value);
    if (x == nullptr || y == nullptr) fail_internal_invariant("internal error: entered unreachable code");
    result = intern_leaf(x->word | y->word);
  }
  level_unions[level].emplace(key, result);
  return result;
}

// ---------------------------------------------------------------------------
// Build.

DirectRegularTerminalSupport DirectRegularTerminalSupport::build(const grammar::DirectRegularAutomaton& automaton,
                                                                 std::size_t num_terminals) {
  const std::size_t n = num_terminals;
  const std::size_t state_count = automaton.states.size();
  if (n == 0 || state_count == 0) return {};
  const std::size_t words = (n + 63) / 64;
  const auto levels = static_cast<std::uint8_t>(std::bit_width(words - 1));
  DirectRegularTerminalSupportBuilder b(levels);

  b.zero.push_back(b.intern_leaf(0));
  for (std::uint8_t level = 1; level <= levels; ++level)
    b.zero.push_back(b.intern_branch(level, b.zero[level - 1], b.zero[level - 1]));

  // Singletons only for the terminals some transition reads: the set of a
  // terminal does not depend on when its nodes are made, and a terminal
  // count far above what the automaton uses then costs nothing.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> singletons;
  auto singleton = [&](std::uint32_t t) {
    auto it = singletons.find(t);
    if (it != singletons.end()) return it->second;
    std::uint32_t node = b.intern_leaf(std::uint64_t{1} << (t % 64));
    const std::uint64_t word_index = t / 64;
    for (std::uint8_t k = 0; k < levels; ++k) {
      const bool upper = ((word_index >> k) & 1) != 0;
      node = upper ? b.intern_branch(k + 1, b.zero[k], node) : b.intern_branch(k + 1, node, b.zero[k]);
    }
    singletons.emplace(t, node);
    return node;
  };

  for (const grammar::DirectRegularState& st : automaton.states)
    for (std::uint32_t e : st.epsilons)
      if (e >= state_count)
        fail_internal_invariant("direct-regular epsilon target " + std::to_string(e) + " is outside the " +
                                std::to_string(state_count) + "-state automaton");
  const std::optional<std::vector<std::uint32_t>> order = direct_regular_epsilon_order(automaton);
  if (!order) return {};

  const std::uint32_t empty_root = b.zero[levels];
  std::vector<std::uint32_t> roots(state_count, empty_root);
  for (const std::uint32_t s : *order) {
    const grammar::DirectRegularState& st = automaton.states[s];
    std::uint32_t set = empty_root;
    for (const auto& [t, targets] : st.transitions) {
      (void)targets;
      if (t < n) set = b.union_nodes(levels, set, singleton(t));
    }
    for (std::uint32_t e : st.epsilons) set = b.union_nodes(levels, set, roots[e]);
    roots[s] = set;
  }

  DirectRegularTerminalSupport out;
  out.roots = std::move(roots);
  out.nodes = std::move(b.nodes);
  out.node_counts = std::move(b.node_counts);
  out.node_small_support = std::move(b.node_small_support);
  out.zero = std::move(b.zero);
  out.levels = levels;
  out.num_terminals = n;
  for (std::uint32_t start : automaton.start_states) {
    std::vector<std::uint64_t> row(words, 0);
    out.or_state_into(start, row);
    out.dense_state_rows.insert_or_assign(start, std::make_shared<const std::vector<std::uint64_t>>(std::move(row)));
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> direct_regular_epsilon_order(
    const grammar::DirectRegularAutomaton& automaton) {
  // Kahn's order: a state is queued once every epsilon target is placed.
  const std::size_t n = automaton.states.size();
  std::vector<std::uint32_t> pending(n);
  std::vector<std::vector<std::uint32_t>> reverse(n);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    const std::vector<std::uint32_t>& eps = automaton.states[s].epsilons;
    pending[s] = static_cast<std::uint32_t>(eps.size());
    if (eps.empty()) queue.push_back(static_cast<std::uint32_t>(s));
    for (std::uint32_t e : eps) {
      if (e >= n) return std::nullopt;
      reverse[e].push_back(static_cast<std::uint32_t>(s));
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (std::uint32_t p : reverse[s])
      if (--pending[p] == 0) queue.push_back(p);
  }
  if (order.size() < n) return std::nullopt;
  return order;
}

// ---------------------------------------------------------------------------
// Queries.

void DirectRegularTerminalSupport::or_state_into(std::uint32_t state, std::span<std::uint64_t> words) const {
  if (auto it = dense_state_rows.find(state); it != dense_state_rows.end()) {
    const std::vector<std::uint64_t>& row = *it->second;
    const std::size_t k = std::min(row.size(), words.size());
    for (std::size_t i = 0; i < k; ++i) words[i] |= row[i];
    return;
  }
  if (state < roots.size()) or_node(roots[state], levels, 0, words);
}

void DirectRegularTerminalSupport::or_node(std::uint32_t node, std::uint8_t level, std::size_t first_word,
                                           std::span<std::uint64_t> words) const {
  if (level >= zero.size() || node >= nodes.size() || node == zero[level]) return;
  while (level > 0) {
    const Branch* br = std::get_if<Branch>(&nodes[node].value);
    if (br == nullptr) return;
    or_node(br->left, level - 1, first_word, words);
    if (br->right == zero[level - 1]) return;
    first_word += std::size_t{1} << (level - 1);
    node = br->right;
    --level;
  }
  const Leaf* leaf = std::get_if<Leaf>(&nodes[node].value);
  if (leaf != nullptr && first_word < words.size()) words[first_word] |= leaf->word;
}

bool DirectRegularTerminalSupport::contains(std::uint32_t state, std::uint32_t terminal) const {
  if (terminal >= num_terminals || state >= roots.size()) return false;
  std::uint32_t node = roots[state];
  const std::uint64_t word_index = terminal / 64;
  for (std::uint8_t k = levels; k-- > 0;) {
    const Branch* br = std::get_if<Branch>(&nodes[node].value);
    if (br == nullptr) return false;
    node = ((word_index >> k) & 1) != 0 ? br->right : br->left;
  }
  const Leaf* leaf = std::get_if<Leaf>(&nodes[node].value);
  return leaf != nullptr && ((leaf->word >> (terminal % 64)) & 1) != 0;
}

std::uint16_t DirectRegularTerminalSupport::support_count(std::uint32_t state) const {
  if (state >= roots.size()) return 0;
  const std::uint32_t node = roots[state];
  return node < node_counts.size() ? node_counts[node] : 0;
}

bool operator==(const DirectRegularTerminalSupport& a, const DirectRegularTerminalSupport& b) {
  if (a.roots != b.roots || a.nodes != b.nodes || a.node_counts != b.node_counts ||
      a.node_small_support != b.node_small_support || a.zero != b.zero || a.levels != b.levels ||
      a.num_terminals != b.num_terminals || a.dense_state_rows.size() != b.dense_state_rows.size())
    return false;
  for (const auto& [state, row] : a.dense_state_rows) {
    auto it = b.dense_state_rows.find(state);
    if (it == b.dense_state_rows.end() || *it->second != *row) return false;
  }
  return true;
}

std::string DirectRegularTerminalSupport::debug_string() const {
  return "DirectRegularTerminalSupport { roots: " + std::to_string(roots.size()) +
         ", nodes: " + std::to_string(nodes.size()) + ", levels: " + std::to_string(levels) +
         ", num_terminals: " + std::to_string(num_terminals) + " }";
}

const std::shared_ptr<const DirectRegularTerminalSupport>& empty_direct_regular_terminal_support() {
  static const auto* const empty =
      new std::shared_ptr<const DirectRegularTerminalSupport>(std::make_shared<const DirectRegularTerminalSupport>());
  return *empty;
}

void DynamicMaskVocab::set_direct_regular_terminal_support(DirectRegularTerminalSupport support) {
  direct_regular_terminal_support = std::make_shared<const DirectRegularTerminalSupport>(std::move(support));
}

}  // namespace kestrum::mask_vocab
