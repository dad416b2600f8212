// DWA model, row access and whole-automaton queries.
#include "weighted_automata/dwa.h"

#include <algorithm>
#include <deque>
#include <set>
#include <sstream>

#include "absl/container/flat_hash_set.h"
#include "weighted_automata/nwa.h"

namespace kestrum::weighted_automata {

// ---------------------------------------------------------------------------
// Packed rows

size_t PackedDwaTransitionRow::len() const {
  if (label_id_ >= pool_->labels.size()) fail_internal_invariant("packed DWA row id outside its pool");
  return pool_->labels[label_id_].size();
}

const DwaRowMap& PackedDwaTransitionRow::materialized() const {
  return materialized_.get_or_init([&] {
    DwaRowMap map;
    // Later positions win on a repeated label.
    for_each_entry([&](int32_t label, uint32_t target, const Weight& w) {
      map.insert_or_assign(label, DwaEdge{target, w});
    });
    return map;
  });
}

// ---------------------------------------------------------------------------
// Rows

const DwaRowMap& DwaTransitionMap::read() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_);
    case 1:
      return *std::get<1>(v_);
    case 2:
      return std::get<2>(v_)->materialized();
  }
  fail_internal_invariant("impossible DWA row representation");
}

DwaRowMap& DwaTransitionMap::make_mut() {
  if (v_.index() == 0) return std::get<0>(v_);
  DwaRowMap owned;
  if (v_.index() == 1) {
    SharedDwaRowMap shared = std::move(std::get<1>(v_));
    v_.emplace<0>();
    // With exclusive access to the state and the only reference, nobody
    // else can observe the map: move it out instead of copying.
    if (shared.use_count() == 1) {
      owned = std::move(const_cast<DwaRowMap&>(*shared));
    } else {
      owned = *shared;
    }
  } else {
    SharedPackedDwaRow packed = std::move(std::get<2>(v_));
    v_.emplace<0>();
    owned = packed->materialized();
  }
  v_.emplace<0>(std::move(owned));
  if (v_.index() != 0) fail_internal_invariant("DWA row not owned after copy on write");
  return std::get<0>(v_);
}

size_t DwaTransitionMap::len() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_).size();
    case 1:
      return std::get<1>(v_)->size();
    case 2:
      return std::get<2>(v_)->len();
  }
  fail_internal_invariant("impossible DWA row representation");
}

const DwaEdge* DwaTransitionMap::find(int32_t label) const {
  const DwaRowMap& m = read();
  auto it = m.find(label);
  return it == m.end() ? nullptr : &it->second;
}

uintptr_t DwaTransitionMap::identity() const {
  switch (v_.index()) {
    case 0:
      return reinterpret_cast<uintptr_t>(&std::get<0>(v_));
    case 1:
      return reinterpret_cast<uintptr_t>(std::get<1>(v_).get());
    case 2:
      return reinterpret_cast<uintptr_t>(std::get<2>(v_).get());
  }
  fail_internal_invariant("impossible DWA row representation");
}

bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b) {
  if (a.v_.index() == 2 && b.v_.index() == 2 && std::get<2>(a.v_) == std::get<2>(b.v_)) return true;
  const DwaRowMap& x = a.read();
  const DwaRowMap& y = b.read();
  if (x.size() != y.size()) return false;
  auto i = x.begin();
  auto j = y.begin();
  for (; i != x.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Builders

DWA::DWA() { states.emplace_back(); }

DWA DWA::with_no_states() {
  DWA d;
  d.states.clear();
  return d;
}

uint32_t DWA::add_state() {
  states.emplace_back();
  return static_cast<uint32_t>(states.size() - 1);
}

void DWA::add_transition(uint32_t source, int32_t label, uint32_t target, Weight weight) {
  invalidate_graph_caches();
  if (source >= states.size()) return;
  states[source].transitions.make_mut().insert_or_assign(label, DwaEdge{target, std::move(weight)});
}

void DWA::set_final_weight(uint32_t state, Weight weight) {
  if (state >= states.size()) return;
  states[state].final_weight = std::move(weight);
}

void DWA::invalidate_graph_caches() {
  transition_count_cache_.reset();
  acyclic_cache_.reset();
}

// ---------------------------------------------------------------------------
// Queries

uint64_t DWA::num_transitions() const {
  return transition_count_cache_.get_or_init([&] {
    uint64_t n = 0;
    for (const DWAState& s : states) n += s.transitions.len();
    return n;
  });
}

bool DWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([&] { return compute_is_acyclic(); });
}

bool DWA::compute_is_acyclic() const {
  const size_t n = states.size();
  if (n == 0) return true;
  std::vector<uint32_t> indegree(n, 0);
  for (const DWAState& s : states) {
    for (const auto& [label, e] : s.transitions.read()) {
      if (e.target < n) ++indegree[e.target];
    }
  }
  std::deque<uint32_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) queue.push_back(static_cast<uint32_t>(i));
  }
  size_t removed = 0;
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    ++removed;
    for (const auto& [label, e] : states[s].transitions.read()) {
      if (e.target < n && --indegree[e.target] == 0) queue.push_back(e.target);
    }
  }
  return removed == n;
}

Weight DWA::eval_word(std::span<const int32_t> word) const {
  Weight acc = Weight::all();
  uint32_t cur = start_state;
  for (int32_t label : word) {
    if (cur >= states.size()) fail_internal_invariant("DWA word evaluation left the automaton");
    const DwaEdge* e = states[cur].transitions.find(label);
    if (e == nullptr) return Weight::empty();
    acc = acc.intersection(e->weight);
    cur = e->target;
  }
  if (cur >= states.size() || !states[cur].final_weight) return Weight::empty();
  return acc.intersection(*states[cur].final_weight);
}

DwaStats DWA::stats() const {
  DwaStats out;
  out.states = states.size();
  std::set<uint32_t> targets;
  absl::flat_hash_set<uintptr_t> seen_weights;
  absl::flat_hash_set<uintptr_t> seen_sets;
  uint64_t weight_sum = 0;
  uint64_t set_sum = 0;
  auto visit = [&](const Weight& w) {
    if (!seen_weights.insert(w.identity()).second) return;
    weight_sum += w.map().size();
    for (const WeightMapEntry& e : w.range_entries()) {
      if (seen_sets.insert(identity_of(e.value)).second) set_sum += e.value->range_count();
    }
  };
  for (const DWAState& s : states) {
    targets.clear();
    if (s.final_weight) visit(*s.final_weight);
    for (const auto& [label, e] : s.transitions.read()) {
      targets.insert(e.target);
      visit(e.weight);
    }
    out.distinct_edges += targets.size();
  }
  out.weight_ranges = weight_sum + set_sum;
  out.transitions = num_transitions();
  return out;
}

NWA DWA::to_nwa() const {
  NWA n;
  n.states.resize(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    NWAState& t = n.states[i];
    t.final_weight = states[i].final_weight;
    for (const auto& [label, e] : states[i].transitions.read()) {
      t.transitions[label].push_back(NwaEdge{e.target, e.weight});
    }
  }
  n.start_states = {start_state};
  return n;
}

bool same_automaton(const DWA& a, const DWA& b) {
  return a.start_state == b.start_state && a.states == b.states;
}

// ---------------------------------------------------------------------------
// Text forms

std::string DWA::debug_string() const {
  std::ostringstream os;
  os << "DWA { states: [";
  for (size_t i = 0; i < states.size(); ++i) {
    const DWAState& s = states[i];
    if (i) os << ", ";
    const char* kind = s.transitions.is_owned() ? "Owned" : s.transitions.shared() ? "Shared" : "Packed";
    os << "DWAState { transitions: " << kind << "({";
    bool first = true;
    s.transitions.for_each_entry([&](int32_t label, uint32_t target, const Weight& w) {
      if (!first) os << ", ";
      first = false;
      os << label << ": (" << target << ", " << w.debug_string() << ")";
    });
    os << "}), final_weight: ";
    if (s.final_weight) {
      os << "Some(" << s.final_weight->debug_string() << ")";
    } else {
      os << "None";
    }
    os << " }";
  }
  os << "], start_state: " << start_state << ", shared_transition_rows: "
     << (shared_transition_rows ? "true" : "false") << ", transition_count_cache: ";
  if (const uint64_t* c = transition_count_cache_.get()) {
    os << "Some(" << *c << ")";
  } else {
    os << "None";
  }
  os << ", acyclic_cache: ";
  if (const bool* c = acyclic_cache_.get()) {
    os << "Some(" << (*c ? "true" : "false") << ")";
  } else {
    os << "None";
  }
  os << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const DWA& dwa) { return os << dwa.debug_string(); }

}  // namespace kestrum::weighted_automata
