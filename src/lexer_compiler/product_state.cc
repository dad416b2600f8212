#include "lexer_compiler/product_state.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "lexer_compiler/bounded_repeat.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/product_dfa.h"
#include "lexer_compiler/product_meta.h"

namespace kestrum::lexer_compiler {

// ---- Components -------------------------------------------------------------

std::vector<bool> fixed_sequence_liveness(std::span<const U8Set> sets) {
  std::vector<bool> live(sets.size() + 1, false);
  live[sets.size()] = true;
  for (size_t i = sets.size(); i-- > 0;) live[i] = !sets[i].is_empty() && live[i + 1];
  return live;
}

ProductComponent ProductComponent::fixed_sequence(std::vector<U8Set> sets) {
  auto live = std::make_shared<const std::vector<bool>>(fixed_sequence_liveness(sets));
  sets.shrink_to_fit();
  return VirtualFixedSequence{std::make_shared<const std::vector<U8Set>>(std::move(sets)),
                              std::move(live)};
}

const lexer::DFA* ProductComponent::dfa() const {
  if (const auto* m = std::get_if<MaterializedDfa>(&v_)) return m->dfa.get();
  if (const auto* l = std::get_if<LazyZeroMinRepeatSuffix>(&v_)) return l->dfa.get();
  return nullptr;
}

std::string_view ProductComponent::kind_label() const {
  switch (kind()) {
    case Kind::VirtualFixedSequence:
      return "virtual_fixed_sequence";
    case Kind::VirtualBoundedRepeat:
      return "virtual_bounded_repeat";
    default:
      return "materialized";
  }
}

std::optional<uint32_t> dfa_dead_state(const lexer::DFA& dfa) {
  const auto& states = dfa.states();
  for (size_t s = 0; s < states.size(); ++s) {
    const lexer::DFAState& st = states[s];
    if (!st.finalizers.is_zero() || st.transitions.size() != 256) continue;
    bool loops = true;
    for (const auto& e : st.transitions) {
      if (e.value != s) {
        loops = false;
        break;
      }
    }
    if (loops) return static_cast<uint32_t>(s);
  }
  return std::nullopt;
}

std::optional<uint32_t> ProductComponent::dead_state() const {
  if (const lexer::DFA* d = dfa()) return dfa_dead_state(*d);
  if (const auto* r = std::get_if<VirtualBoundedRepeat>(&v_)) return dfa_dead_state(*r->base);
  return std::nullopt;
}

std::shared_ptr<const lexer::DFA> ProductComponent::terminal_residual_dfa_arc() const {
  if (const auto* m = std::get_if<MaterializedDfa>(&v_)) return m->dfa;
  if (const auto* l = std::get_if<LazyZeroMinRepeatSuffix>(&v_)) return l->dfa;
  if (const auto* f = std::get_if<VirtualFixedSequence>(&v_)) {
    const auto& sets = *f->sets;
    lexer::DFA dfa(sets.size() + 1);
    dfa.ensure_group_capacity(1);
    U8Set all;
    for (size_t i = 0; i < sets.size(); ++i) {
      std::vector<lexer::ByteTarget> row;
      for (uint8_t b : sets[i]) row.emplace_back(b, static_cast<uint32_t>(i + 1));
      dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(i), std::move(row));
      all |= sets[i];
    }
    dfa.set_group_u8set(0, all);
    mark_state_accepting(dfa, static_cast<uint32_t>(sets.size()));
    lexer::recompute_possible_futures(dfa);
    return std::make_shared<const lexer::DFA>(std::move(dfa));
  }
  return nullptr;
}

namespace {

bool bit0(const BitSet& s) { return s.len() > 0 && s.get(0); }

}  // namespace

ComponentStateFlags product_component_state_flags(const ProductComponent& c,
                                                  uint32_t state) {
  if (const lexer::DFA* d = c.dfa()) {
    const lexer::DFAState& st = checked_at(d->states(), state, "product component DFA state");
    return {bit0(st.finalizers), bit0(st.possible_future_group_ids)};
  }
  if (const auto* f = c.get_if<ProductComponent::VirtualFixedSequence>()) {
    const size_t n = f->sets->size();
    if (state < n && state < f->live->size()) return {false, (*f->live)[state]};
    return {state == n, false};
  }
  const auto& r = *c.get_if<ProductComponent::VirtualBoundedRepeat>();
  const uint64_t b = r.base->num_states();
  check_invariant(b != 0, "bounded repeat component has an empty base DFA");
  const uint64_t q = state / b;
  const uint64_t rem = state % b;
  return {q >= r.min && rem == 0, q < r.max};
}

bool product_component_has_finite_language(const ProductComponent& c) {
  if (c.kind() == ProductComponent::Kind::VirtualFixedSequence) return true;
  if (c.kind() == ProductComponent::Kind::VirtualBoundedRepeat) return false;
  const lexer::DFA& d = *c.dfa();
  const size_t n = d.num_states();
  if (n == 0) return true;
  std::vector<bool> useful(n);
  for (size_t s = 0; s < n; ++s) {
    const auto f = product_component_state_flags(c, static_cast<uint32_t>(s));
    useful[s] = f.accepting || f.live;
  }
  if (!useful[0]) return true;
  // Useful states reachable from the start through useful states.
  std::vector<bool> collected(n, false);
  std::vector<uint32_t> order;
  std::vector<uint32_t> stack{0};
  collected[0] = true;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    order.push_back(s);
    for (const auto& e : d.states()[s].transitions) {
      const uint32_t t = e.value;
      check_invariant(t < n, "product component transition target out of range");
      if (useful[t] && !collected[t]) {
        collected[t] = true;
        stack.push_back(t);
      }
    }
  }
  // Kahn's algorithm over the collected part, counting parallel entries.
  std::vector<uint32_t> indeg(n, 0);
  for (uint32_t s : order)
    for (const auto& e : d.states()[s].transitions)
      if (collected[e.value]) ++indeg[e.value];
  std::deque<uint32_t> queue;
  for (uint32_t s : order)
    if (indeg[s] == 0) queue.push_back(s);
  size_t removed = 0;
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    ++removed;
    for (const auto& e : d.states()[s].transitions)
      if (collected[e.value] && --indeg[e.value] == 0) queue.push_back(e.value);
  }
  return removed == order.size();
}

std::optional<lexer::DFA> product_component_mapping_dfa(const ProductComponent& c) {
  if (const lexer::DFA* d = c.dfa()) return *d;
  if (const auto* r = c.get_if<ProductComponent::VirtualBoundedRepeat>())
    return build_bounded_repeat_dfa_from_base(*r->base, r->min, r->max);
  return std::nullopt;
}

// ---- Tuples -----------------------------------------------------------------

uint64_t product_tuple_fingerprint(std::span<const ProductTuplePair> tuple) {
  uint64_t f = kProductFingerprintSeed;
  for (const auto& [c, s] : tuple) f = product_fingerprint_fold(f, c, s);
  return f;
}

ProductStateTuples ProductStateTuples::full(Full tuples) {
  ProductStateTuples t;
  t.v_ = std::move(tuples);
  return t;
}

ProductStateTuples ProductStateTuples::pairs(Pairs pairs) {
  ProductStateTuples t;
  t.v_ = std::move(pairs);
  return t;
}

size_t ProductStateTuples::size() const {
  return std::visit([](const auto& v) { return v.size(); }, v_);
}

ProductTuple ProductStateTuples::tuple(size_t index) const {
  if (const Full* f = full_tuples()) return checked_at(*f, index, "product state tuples");
  const auto& [a, b] = checked_at(*pair_list(), index, "product state tuples");
  return ProductTuple{{0, a}, {1, b}};
}

void ProductStateTuples::push(ProductTuple tuple) {
  if (Full* f = std::get_if<Full>(&v_)) {
    f->push_back(std::move(tuple));
    return;
  }
  Pairs& p = std::get<Pairs>(v_);
  if (is_pair_tuple(tuple)) {
    p.emplace_back(tuple[0].second, tuple[1].second);
    return;
  }
  Full converted;
  converted.reserve(p.size() + 1);
  for (const auto& [a, b] : p) converted.push_back(ProductTuple{{0, a}, {1, b}});
  converted.push_back(std::move(tuple));
  v_ = std::move(converted);
}

ProductStateLookup ProductStateLookup::dense_pair(size_t rows, size_t stride) {
  DensePair d;
  d.stride = stride;
  size_t cells = 0;
  check_invariant(!__builtin_mul_overflow(rows, stride, &cells),
                  "dense pair table size overflows");
  d.dense.assign(cells, lexer::kDeadState);
  return ProductStateLookup(std::move(d));
}

std::optional<size_t> ProductStateLookup::dense_cell(
    const DensePair& d, std::span<const ProductTuplePair> t) const {
  if (!is_pair_tuple(t)) return std::nullopt;
  uint64_t row = 0, cell = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(t[0].second),
                             static_cast<uint64_t>(d.stride), &row))
    return std::nullopt;
  if (__builtin_add_overflow(row, static_cast<uint64_t>(t[1].second), &cell))
    return std::nullopt;
  if (cell >= d.dense.size()) return std::nullopt;
  return static_cast<size_t>(cell);
}

namespace {

std::optional<uint32_t> find_in(const ProductStateLookup::TupleMap& m,
                                std::span<const ProductTuplePair> tuple) {
  if (m.empty()) return std::nullopt;
  const auto it = m.find(ProductTuple(tuple.begin(), tuple.end()));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool same_tuple(std::span<const ProductTuplePair> a, const ProductTuple& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<uint32_t> ProductStateLookup::get(
    std::span<const ProductTuplePair> tuple) const {
  const uint64_t fp =
      std::holds_alternative<Fingerprint>(v_) ? product_tuple_fingerprint(tuple) : 0;
  return get_with_fingerprint(tuple, fp);
}

std::optional<uint32_t> ProductStateLookup::get_with_fingerprint(
    std::span<const ProductTuplePair> tuple, uint64_t fingerprint) const {
  if (const auto* m = std::get_if<Map>(&v_)) {
    const auto it = m->map.find(ProductTuple(tuple.begin(), tuple.end()));
    if (it == m->map.end()) return std::nullopt;
    return it->second;
  }
  if (const auto* f = std::get_if<Fingerprint>(&v_)) {
    const auto it = f->by_fingerprint.find(fingerprint);
    if (it != f->by_fingerprint.end()) {
      const uint32_t id = it->second;
      if (same_tuple(tuple, checked_at(f->canonical_tuples, id, "fingerprint lookup")))
        return id;
    }
    return find_in(f->collisions, tuple);
  }
  const auto& d = std::get<DensePair>(v_);
  if (const auto cell = dense_cell(d, tuple); cell && d.dense[*cell] != lexer::kDeadState)
    return d.dense[*cell];
  return find_in(d.fallback, tuple);
}

void ProductStateLookup::insert(const ProductTuple& tuple, uint32_t id) {
  const uint64_t fp =
      std::holds_alternative<Fingerprint>(v_) ? product_tuple_fingerprint(tuple) : 0;
  insert_with_fingerprint(tuple, fp, id);
}

void ProductStateLookup::insert_with_fingerprint(const ProductTuple& tuple,
                                                 uint64_t fingerprint, uint32_t id) {
  if (auto* m = std::get_if<Map>(&v_)) {
    m->map.emplace(tuple, id);
    return;
  }
  if (auto* f = std::get_if<Fingerprint>(&v_)) {
    if (!f->by_fingerprint.try_emplace(fingerprint, id).second) f->collisions.emplace(tuple, id);
    f->canonical_tuples.push_back(tuple);
    return;
  }
  auto& d = std::get<DensePair>(v_);
  if (const auto cell = dense_cell(d, tuple)) {
    d.dense[*cell] = id;
  } else {
    d.fallback.emplace(tuple, id);
  }
}

std::pair<uint32_t, bool> add_product_tuple_state(lexer::DFA& dfa, ProductBuildTrace& trace,
                                                  ProductTuple tuple,
                                                  const lexer::GroupTable& exclusions,
                                                  const lexer::GroupTable& intersections) {
  if (const auto id = trace.lookup.get(tuple)) return {*id, false};
  const uint32_t id = dfa.add_state();
  const size_t groups = trace.components.size();
  const auto layout = identity_product_coordinate_groups(groups);
  if (trace.direct_single_visible_group) {
    BitSet fin = product_state_single_visible_finalizer_with_layout(
        trace.components, layout, groups, tuple, &exclusions, &intersections);
    dfa.overwrite_state_metadata(id, std::move(fin), BitSet(1));
  } else {
    auto [fin, fut] =
        product_state_metadata_with_layout(trace.components, layout, groups, tuple);
    dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
  }
  trace.lookup.insert(tuple, id);
  trace.tuples.push(std::move(tuple));
  return {id, true};
}

// ---- Byte classes -----------------------------------------------------------

size_t ProductComponentClassTransitions::entry_count() const {
  size_t n = 0;
  for (const auto& r : rows) n += r.size();
  return n;
}

namespace {

// Per target, the bytes leading to it, in order of first appearance.
void for_each_target_set(const lexer::DFAState& st, absl::FunctionRef<void(const U8Set&)> f) {
  absl::InlinedVector<std::pair<uint32_t, U8Set>, 8> groups;
  for (const auto& e : st.transitions) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == e.value; });
    if (it == groups.end()) {
      groups.emplace_back(e.value, U8Set{});
      it = groups.end() - 1;
    }
    it->second.insert(e.byte);
  }
  for (const auto& g : groups) f(g.second);
}

}  // namespace

ProductByteClasses compute_product_equivalence_classes(
    std::span<const ProductComponent> components) {
  std::vector<U8Set> partition{U8Set::full()};
  absl::flat_hash_set<U8Set> seen;
  auto apply = [&](const U8Set& s) {
    if (!seen.insert(s).second) return;
    partition = refine_u8_partitions(std::move(partition), s);
  };
  auto apply_dfa = [&](const lexer::DFA& d) {
    for (const lexer::DFAState& st : d.states()) for_each_target_set(st, apply);
  };
  for (const ProductComponent& c : components) {
    if (const auto* f = c.get_if<ProductComponent::VirtualFixedSequence>()) {
      for (const U8Set& s : *f->sets) apply(s);
    } else if (const auto* r = c.get_if<ProductComponent::VirtualBoundedRepeat>()) {
      apply_dfa(*r->base);
    } else {
      apply_dfa(*c.dfa());
    }
  }
  ProductByteClasses out;
  out.class_bytes.resize(partition.size());
  for (size_t k = 0; k < partition.size(); ++k) {
    for (uint8_t b : partition[k]) {
      out.class_bytes[k].push_back(b);
      out.byte_to_class[b] = static_cast<uint8_t>(k);
    }
  }
  return out;
}

// ---- Growth recorder --------------------------------------------------------

ProductGrowthRecorder::ProductGrowthRecorder(size_t coordinate_count)
    : nodes_(1), counts_(coordinate_count, 0), scratch_(coordinate_count, 0) {}

void ProductGrowthRecorder::record(size_t coordinate_count,
                                   std::span<const ProductTuplePair> tuple) {
  std::fill(scratch_.begin(), scratch_.end(), 0u);
  for (const auto& [c, s] : tuple) {
    if (c >= coordinate_count) continue;
    checked_at(scratch_, c, "product growth scratch") =
        s == std::numeric_limits<uint32_t>::max() ? s : s + 1;
  }
  size_t node = 0;
  for (size_t i = 0; i < scratch_.size(); ++i) {
    const auto it = nodes_[node].children.find(scratch_[i]);
    if (it != nodes_[node].children.end()) {
      node = it->second;
      continue;
    }
    const size_t child = nodes_.size();
    nodes_.emplace_back();
    nodes_[node].children.emplace(scratch_[i], child);
    ++counts_[i];
    node = child;
  }
}

}  // namespace kestrum::lexer_compiler
