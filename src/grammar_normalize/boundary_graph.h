// Which nonterminals derive the empty string, and which nonterminal can
// stand at the left (or right) boundary of another once nullable
// neighbours vanish: the boundary graph, with the test for an indirect
// cycle (two or more nonterminals) and the first such cycle. Both are
// rebuilt after every rewrite that changes the rules.
//
// Arrays are sized by the largest nonterminal id in the view; an id space
// far sparser than the rules is refused as a compile resource limit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <functional>
#include <optional>
#include <vector>

#include "base/invariant.h"
#include "grammar_normalize/rule_edit.h"

namespace kestrum::grammar_normalize {

struct Nullable {
  std::vector<bool> flags;  // empty when no rule is empty
  std::size_t nullable_count = 0;

  static Nullable compute(const View& view);
  bool contains(std::uint32_t nt) const { return nt < flags.size() && flags[nt]; }
};

struct BoundaryGraph {
  std::vector<std::vector<std::uint32_t>> edges;  // per nonterminal id 0 .. max_nt
  bool normalized = false;

  // right: A -> B when B can end A's rule behind nullable symbols; left: the
  // mirror.
  static BoundaryGraph build(const View& view, const Nullable& nullable, bool right);
  // A cycle through two or more nonterminals (self-loops ignored).
  bool has_indirect_cycle() const;
  // The first such cycle of a depth-first search from ascending roots over
  // sorted successors: its first id has an edge to its second.
  std::optional<std::vector<std::uint32_t>> first_indirect_cycle();
};

// Indirect left recursion (through nullable prefixes) in a rule list.
bool has_indirect_left_recursion(const std::vector<Rule>& rules);

// Right recursion turned into left recursion: indirect right recursion is
// first inlined down to direct (at most 200 inlining steps; false when the
// cap stopped it), then each directly right-recursive A gets one fresh
// nonterminal A' from `fresh`: A -> beta | A' beta, A' -> alpha | A' alpha.
template <class Fresh>
bool eliminate_right_recursion_in(Edit& edit, Fresh&& fresh);
bool eliminate_right_recursion(std::vector<Rule>& rules, const std::function<std::uint32_t()>& fresh);

// The rightmost occurrence of `b` in the right end of each live rule of
// `a` (behind nullable symbols) replaced by each rule body of `b`.
void inline_right_end(Edit& edit, std::uint32_t a, std::uint32_t b, const Nullable& nullable);
void resolve_direct_right_recursion(Edit& edit, const std::function<std::uint32_t()>& fresh);

template <class Fresh>
bool eliminate_right_recursion_in(Edit& edit, Fresh&& fresh) {
  bool complete = true;
  std::size_t steps = 0;
  // One inlining step multiplies a rule by the bodies it inlines; a cycle
  // of right ends that keeps re-forming can grow the rules without end.
  const std::size_t limit = std::max<std::size_t>(std::size_t{1} << 16, 64 * edit.handles().size());
  for (;;) {
    Nullable nullable = Nullable::compute(edit.view());
    BoundaryGraph graph = BoundaryGraph::build(edit.view(), nullable, true);
    if (!graph.has_indirect_cycle()) break;
    std::optional<std::vector<std::uint32_t>> cycle = graph.first_indirect_cycle();
    if (!cycle) break;
    inline_right_end(edit, cycle->at(0), cycle->at(1), nullable);
    if (edit.handles().size() > limit)
      fail_compilation_resource_limit("right-recursion elimination grew the grammar to " +
                                      std::to_string(edit.handles().size()) + " rules");
    if (++steps == 200) {
      complete = false;
      break;
    }
  }
  resolve_direct_right_recursion(edit, std::function<std::uint32_t()>(fresh));
  return complete;
}

}  // namespace kestrum::grammar_normalize
