// Shape statistics of a `LeveledGSS` for diagnostics: node kinds, edges,
// accumulators held and depth (`summary`). The commit engine's per-advance
// profile lines and the mask queue's debug output print them.
//
// Cheap bounded measures for hot paths (`node_count_at_most`,
// `path_count_at_most`) are in glr/gss_traverse.h; this one visits every
// distinct node once. Pure reads of immutable shared nodes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {

struct LeveledGSSSummary {
  std::size_t top_values_count = 0;    // distinct top states of the root
  std::size_t upperbranch_nodes = 0;   // distinct UpperBranch nodes reachable
  std::size_t interface_nodes = 0;     // distinct Interface nodes reachable
  std::size_t lower_nodes = 0;         // distinct Lower nodes (General + Segment)
  std::size_t lower_general_nodes = 0;
  std::size_t lower_segment_nodes = 0;
  std::size_t total_unique_nodes = 0;  // the three node counts above summed
  // Outgoing links of the distinct nodes: one per child of a branch or
  // General, one per Interface (its lower) and per Segment (its next).
  std::size_t total_edges = 0;
  // Accumulators held: one per Interface, one per branch with a bottom_acc
  // (equal accumulators in different nodes count separately).
  std::size_t accumulator_instances = 0;
  std::uint32_t max_depth = 0;  // the root's depth: the longest stack

  friend bool operator==(const LeveledGSSSummary&, const LeveledGSSSummary&) = default;

  // LeveledGSSSummary { top_values_count: 1, upperbranch_nodes: 0, .. }
  std::string debug_string() const {
    std::string out = "LeveledGSSSummary { ";
    auto field = [&](const char* name, std::size_t v, bool last = false) {
      out += name;
      out += ": ";
      out += std::to_string(v);
      out += last ? " }" : ", ";
    };
    field("top_values_count", top_values_count);
    field("upperbranch_nodes", upperbranch_nodes);
    field("interface_nodes", interface_nodes);
    field("lower_nodes", lower_nodes);
    field("lower_general_nodes", lower_general_nodes);
    field("lower_segment_nodes", lower_segment_nodes);
    field("total_unique_nodes", total_unique_nodes);
    field("total_edges", total_edges);
    field("accumulator_instances", accumulator_instances);
    field("max_depth", max_depth, true);
    return out;
  }
};

// The statistics of `g`, each node counted once however many parents share
// it (nodes are identified by their shared record).
template <class A>
LeveledGSSSummary summary(const Gss<A>& g) {
  LeveledGSSSummary s;
  // Breadth first, upper layer then lower layer, as the counts do not depend
  // on the order but a queue keeps wide graphs shallow in memory.
  std::deque<const Upper<A>*> upper{&g.root};
  std::deque<const Lower*> lower;
  VisitedPtrs seen_upper;
  VisitedPtrs seen_lower;
  while (!upper.empty()) {
    const Upper<A>* u = upper.front();
    upper.pop_front();
    if (!seen_upper.insert(u->id())) continue;
    if (const Interface<A>* i = u->as_interface()) {
      ++s.interface_nodes;
      ++s.accumulator_instances;
      ++s.total_edges;
      lower.push_back(&i->lower);
      continue;
    }
    const UpperBranch<A>& b = *u->as_branch();
    ++s.upperbranch_nodes;
    if (b.bottom_acc) ++s.accumulator_instances;
    for_each_child(b.children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) {
      ++s.total_edges;
      upper.push_back(&c);
    });
  }
  auto count_general = [&](const General& gen) {
    ++s.lower_nodes;
    ++s.lower_general_nodes;
    for_each_child(gen.children, [&](std::uint32_t, std::uint32_t, const Lower& c) {
      ++s.total_edges;
      lower.push_back(&c);
    });
  };
  while (!lower.empty()) {
    const Lower* l = lower.front();
    lower.pop_front();
    if (!seen_lower.insert(l->id())) continue;
    if (const General* gen = l->as_general()) {
      count_general(*gen);
      continue;
    }
    // A chain of Segments is followed at once down to its first General or
    // an already counted Segment.
    const Lower* at = l;
    while (true) {
      const Segment& seg = *at->as_segment();
      ++s.lower_nodes;
      ++s.lower_segment_nodes;
      ++s.total_edges;
      const Lower& next = seg.next;
      if (!seen_lower.insert(next.id())) break;
      if (const General* gen = next.as_general()) {
        count_general(*gen);
        break;
      }
      at = &next;
    }
  }
  // Reading the root's keys fails on a Segment without states (a broken
  // node), as every top-state read does.
  s.top_values_count = g.root.children_keys().size();
  s.max_depth = g.root.depth();
  s.total_unique_nodes = s.upperbranch_nodes + s.interface_nodes + s.lower_nodes;
  return s;
}

}  // namespace kestrum::glr
