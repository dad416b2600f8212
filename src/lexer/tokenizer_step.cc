// Transition queries and byte stepping of the tokenizer. A state's
// transitions are answered by the first storage that claims it: virtual
// runtimes, the tokenizer-wide packed table, packed row segments, packed
// compressed segments, compressed segments, and last the DFA. `step` and
// `step_closed_set_into` are on the commit and mask-walk hot paths and
// allocate nothing.
#include <algorithm>
#include <limits>

#include "base/invariant.h"
#include "lexer/tokenizer.h"
#include "lexer/tokenizer_packed.h"
#include "lexer/tokenizer_packed_meta.h"

namespace kestrum::lexer {

namespace {

// The answer of one storage for a state: whether it claims the state, and
// if so its target (none = no transition).
struct Claim {
  bool claimed = false;
  std::optional<uint32_t> target;
};

bool has_alt_transition_storage(const Tokenizer& t) {
  return t.packed_runtime_transitions != nullptr ||
         !shared_empty(t.packed_runtime_transition_segments) ||
         !shared_empty(t.packed_compressed_transition_segments) ||
         !shared_empty(t.compressed_transition_segments);
}

// Steps 4 to 7 of the source order: the tokenizer-wide packed table, the
// packed row segments, the packed compressed segments, then the compressed
// segments. Coverage decides the claim; an unusable row answers none.
Claim alt_storage_step(const Tokenizer& t, uint32_t state, uint8_t byte) {
  if (const PackedRuntimeTransitions* table = t.packed_runtime_transitions.get();
      table != nullptr && table->covers(state)) {
    return {true, table->transition(state, byte)};
  }
  if (const PackedRuntimeTransitionSegment* seg = packed_transition_segment_for_state(t, state)) {
    return {true, seg->transition(state, byte)};
  }
  if (const PackedCompressedTransitionSegment* seg = packed_compressed_segment_for_state(t, state)) {
    return {true, seg->transition(state, byte)};
  }
  // TODO: class-compressed segments (`local_transition` of the local state)
  // answer here once that segment type exists; no tokenizer carries one yet.
  return {};
}

// The transitions iterator of a state held by the packed storages; false
// when none holds it (or its packed row is unusable), so the search goes on.
bool alt_storage_transitions(const Tokenizer& t, uint32_t state, TokenizerTransitionsIter& out) {
  if (const PackedRuntimeTransitions* table = t.packed_runtime_transitions.get();
      table != nullptr && table->covers(state)) {
    if (const std::optional<PackedRowRef> row = table->row(state)) {
      out = TokenizerTransitionsIter::packed_row(*row);
      return true;
    }
  }
  if (const PackedRuntimeTransitionSegment* seg = packed_transition_segment_for_state(t, state)) {
    if (const std::optional<PackedRowRef> row = seg->transitions->row(state - seg->state_offset)) {
      out = TokenizerTransitionsIter::packed_segment_row(*row, seg->state_offset);
      return true;
    }
  }
  // TODO: class-compressed segments come before packed compressed ones here.
  if (const PackedCompressedTransitionSegment* seg = packed_compressed_segment_for_state(t, state)) {
    out = TokenizerTransitionsIter::packed_compressed_segment(seg, state);
    return true;
  }
  return false;
}

// Calls f(byte, target) for every transition of a state of a packed
// compressed segment, a whole class per entry; entries without a known
// delta are skipped.
template <class F>
void for_each_packed_compressed_transition(const PackedCompressedTransitionSegment& seg,
                                           uint32_t state, F&& f) {
  const std::optional<std::pair<uint32_t, uint32_t>> range = seg.row_range(state);
  if (!range) return;
  const std::span<const uint8_t> classes = seg.classes.contents();
  const std::span<const std::vector<uint8_t>> members = shared_span(seg.class_members);
  if (range->first > range->second || range->second > classes.size())
    fail_internal_invariant("packed compressed segment row lies outside its entries");
  for (uint32_t e = range->first; e < range->second; ++e) {
    const std::optional<int32_t> delta = seg.delta(e);
    if (!delta) continue;
    if (classes[e] >= members.size())
      fail_internal_invariant("packed compressed segment class lies outside its class list");
    const int64_t target = int64_t{state} + *delta;
    if (target < 0 || target > int64_t{std::numeric_limits<uint32_t>::max()}) continue;
    for (uint8_t b : members[classes[e]]) f(b, static_cast<uint32_t>(target), *delta);
  }
}

size_t usable_row_total(const PackedRuntimeTransitions& table) {
  size_t total = 0;
  for (size_t i = 0; i < table.row_count(); ++i) {
    if (const std::optional<PackedRowRef> row = table.row(i)) total += row->len;
  }
  return total;
}

// Transition counts of the packed storages: the usable row lengths of the
// row segments (or of the tokenizer-wide table) and the expanded counts of
// the packed compressed and compressed segments.
size_t packed_segment_row_total(const Tokenizer& t) {
  size_t total = 0;
  for (const PackedRuntimeTransitionSegment& seg : shared_span(t.packed_runtime_transition_segments)) {
    if (seg.transitions) total += usable_row_total(*seg.transitions);
  }
  return total;
}
size_t packed_table_row_total(const Tokenizer& t) {
  return t.packed_runtime_transitions ? usable_row_total(*t.packed_runtime_transitions) : 0;
}
size_t packed_compressed_expanded_total(const Tokenizer& t) {
  size_t total = 0;
  for (const PackedCompressedTransitionSegment& seg :
       shared_span(t.packed_compressed_transition_segments)) {
    total += seg.expanded_transition_count;
  }
  return total;
}
// TODO: class-compressed segments: their expanded counts, and the DFA
// transitions of the states they shadow.
size_t compressed_expanded_total(const Tokenizer& t) { return 0; }
size_t dfa_transitions_under_compressed(const Tokenizer& t) { return 0; }

}  // namespace

// ---- Transitions iterator.

TokenizerTransitionsIter TokenizerTransitionsIter::dfa_row(
    std::span<const DfaTransitions::Entry> row) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::DfaRow;
  it.dfa_row_ = row;
  return it;
}

TokenizerTransitionsIter TokenizerTransitionsIter::packed_row(PackedRowRef row) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::PackedRow;
  it.packed_ = row;
  return it;
}

TokenizerTransitionsIter TokenizerTransitionsIter::packed_segment_row(PackedRowRef row,
                                                                      uint32_t state_offset) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::PackedSegmentRow;
  it.packed_ = row;
  it.offset_ = state_offset;
  return it;
}

TokenizerTransitionsIter TokenizerTransitionsIter::compressed_segment(
    const CompressedTransitionSegment* segment, uint32_t state) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::CompressedSegment;
  it.compressed_ = segment;
  it.state_ = state;
  return it;
}

TokenizerTransitionsIter TokenizerTransitionsIter::packed_compressed_segment(
    const PackedCompressedTransitionSegment* segment, uint32_t state) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::PackedCompressedSegment;
  it.packed_compressed_ = segment;
  it.state_ = state;
  return it;
}

TokenizerTransitionsIter TokenizerTransitionsIter::unit_repeat(U8Set body, uint32_t target) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::UnitRepeat;
  it.body_ = body;
  it.target_ = target;
  return it;
}

TokenizerTransitionsIter TokenizerTransitionsIter::runtime_list(std::vector<TransitionPair> list) {
  TokenizerTransitionsIter it;
  it.shape_ = Shape::RuntimeList;
  it.list_ = std::move(list);
  return it;
}

namespace {

uint32_t read_le(const uint8_t* p, uint8_t width) {
  uint32_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::optional<uint32_t> packed_row_lookup(const PackedRowRef& row, uint8_t byte) {
  if (row.len == 0) return std::nullopt;
  const uint8_t first = row.bytes[0];
  const uint8_t last = row.bytes[row.len - 1];
  size_t pos;
  if (row.len >= 32 && uint32_t{last} - first + 1 == row.len) {
    if (byte < first || byte > last) return std::nullopt;
    pos = byte - first;
  } else {
    const uint8_t* end = row.bytes + row.len;
    const uint8_t* it = std::lower_bound(row.bytes, end, byte);
    if (it == end || *it != byte) return std::nullopt;
    pos = static_cast<size_t>(it - row.bytes);
  }
  return read_le(row.targets + pos * row.target_width, row.target_width);
}

std::optional<TransitionPair> TokenizerTransitionsIter::next() {
  switch (shape_) {
    case Shape::DfaRow:
      if (pos_ >= dfa_row_.size()) return std::nullopt;
      ++pos_;
      return TransitionPair{dfa_row_[pos_ - 1].byte, dfa_row_[pos_ - 1].value};
    case Shape::PackedRow:
    case Shape::PackedSegmentRow: {
      if (pos_ >= packed_.len) return std::nullopt;
      const uint8_t byte = packed_.bytes[pos_];
      const uint64_t target =
          uint64_t{read_le(packed_.targets + pos_ * packed_.target_width, packed_.target_width)} +
          offset_;
      ++pos_;
      if (target > std::numeric_limits<uint32_t>::max()) {
        // A segment target past the id space ends the row.
        pos_ = packed_.len;
        return std::nullopt;
      }
      return TransitionPair{byte, static_cast<uint32_t>(target)};
    }
    case Shape::CompressedSegment:
      // TODO: class-compressed rows arrive with their segment type.
      return std::nullopt;
    case Shape::PackedCompressedSegment:
      while (pos_ < 256) {
        const uint8_t b = static_cast<uint8_t>(pos_++);
        if (const std::optional<uint32_t> t = packed_compressed_->transition(state_, b))
          return TransitionPair{b, *t};
      }
      return std::nullopt;
    case Shape::UnitRepeat: {
      // Members are removed as they are yielded.
      if (body_.is_empty()) return std::nullopt;
      const uint8_t b = *body_.lowest();
      body_.remove(b);
      return TransitionPair{b, target_};
    }
    case Shape::RuntimeList:
      if (pos_ >= list_.size()) return std::nullopt;
      return list_[pos_++];
    case Shape::Empty:
      return std::nullopt;
  }
  return std::nullopt;
}

size_t TokenizerTransitionsIter::count() const {
  switch (shape_) {
    case Shape::DfaRow:
      return dfa_row_.size() - pos_;
    case Shape::PackedRow:
    case Shape::PackedSegmentRow:
      return packed_.len - pos_;
    case Shape::CompressedSegment:
      return 0;  // TODO: the segment's transition count of the state.
    case Shape::PackedCompressedSegment:
      return packed_compressed_->transition_count(state_);
    case Shape::UnitRepeat:
      return body_.count();
    case Shape::RuntimeList:
      return list_.size() - pos_;
    case Shape::Empty:
      return 0;
  }
  return 0;
}

std::pair<size_t, std::optional<size_t>> TokenizerTransitionsIter::size_hint() const {
  if (shape_ == Shape::UnitRepeat) return {0, std::nullopt};
  const size_t n = count();
  return {n, n};
}

// ---- Stepping.

std::optional<uint32_t> Tokenizer::step(uint32_t state, uint8_t byte) const {
  // TODO: virtual runtimes claim their states first, once they exist.
  if (has_alt_transition_storage(*this)) {
    const Claim c = alt_storage_step(*this, state, byte);
    if (c.claimed) return c.target;
  }
  return dfa.step(state, byte);
}

StateList Tokenizer::step_all(std::span<const uint32_t> states, uint8_t byte) const {
  if (dfa_only()) {
    // The DFA treats a lone unknown id as a broken invariant; here an
    // unclaimed state is simply dead.
    if (states.size() == 1 && states[0] >= dfa.num_states()) return {};
    return dfa.step_all(states, byte);
  }
  if (states.size() == 1 && !state_has_epsilon_transitions(states[0])) {
    const std::optional<uint32_t> t = step(states[0], byte);
    if (!t) return {};
    if (!state_has_epsilon_transitions(*t)) return StateList{*t};
  }
  const StateList closure = epsilon_closure_states(states);
  std::vector<uint32_t> targets;
  for (uint32_t q : closure) {
    if (const std::optional<uint32_t> t = step(q, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return {};
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return epsilon_closure_states(targets);
}

void Tokenizer::step_closed_set_into(std::span<const uint32_t> closed, uint8_t byte,
                                     std::vector<uint32_t>& out, StepScratch& scratch) const {
  out.clear();
  if (closed.size() == 1) {
    const std::optional<uint32_t> t = step(closed[0], byte);
    if (!t) return;
    if (!state_has_epsilon_transitions(*t)) {
      out.push_back(*t);
      return;
    }
  }
  std::vector<uint32_t>& targets = scratch.targets;
  targets.clear();
  for (uint32_t q : closed) {
    if (const std::optional<uint32_t> t = step(q, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return;
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  epsilon_closure_into(targets, out, scratch.work);
}

TokenizerTransitionsIter Tokenizer::transitions_from(uint32_t state) const {
  // TODO: virtual runtimes list their states' transitions first.
  if (has_alt_transition_storage(*this)) {
    TokenizerTransitionsIter it;
    if (alt_storage_transitions(*this, state, it)) return it;
  }
  if (state < dfa.num_states()) return TokenizerTransitionsIter::dfa_row(dfa.states()[state].transitions.entries());
  return TokenizerTransitionsIter();
}

void Tokenizer::fill_transition_row(uint32_t state, std::span<uint32_t, 256> row) const {
  std::fill(row.begin(), row.end(), kDeadState);
  // TODO: class-compressed segments write whole classes first, once they
  // exist.
  if (const PackedCompressedTransitionSegment* seg = packed_compressed_segment_for_state(*this, state)) {
    for_each_packed_compressed_transition(*seg, state,
                                          [&](uint8_t b, uint32_t t, int32_t) { row[b] = t; });
    return;
  }
  TokenizerTransitionsIter it = transitions_from(state);
  while (const std::optional<TransitionPair> p = it.next()) row[p->first] = p->second;
}

std::array<uint32_t, 256> Tokenizer::transition_row(uint32_t state) const {
  std::array<uint32_t, 256> row;
  fill_transition_row(state, row);
  return row;
}

size_t Tokenizer::transition_count() const {
  return transition_count_cache.get_or_init([this] {
    size_t total = packed_segment_row_total(*this) + packed_compressed_expanded_total(*this);
    if (packed_runtime_metadata) {
      total += packed_runtime_transitions ? packed_table_row_total(*this) : dfa.transition_count();
    } else {
      const size_t dfa_count = dfa.transition_count();
      const size_t shadowed = dfa_transitions_under_compressed(*this);
      total += (dfa_count > shadowed ? dfa_count - shadowed : 0) + compressed_expanded_total(*this);
    }
    return total;
  });
}

U8Set Tokenizer::self_loop_bytes(uint32_t state) const {
  // TODO: class-compressed segments answer by classes once they exist.
  U8Set out;
  if (const PackedCompressedTransitionSegment* seg = packed_compressed_segment_for_state(*this, state)) {
    for_each_packed_compressed_transition(*seg, state, [&](uint8_t b, uint32_t, int32_t delta) {
      if (delta == 0) out.insert(b);
    });
    return out;
  }
  TokenizerTransitionsIter it = transitions_from(state);
  while (const std::optional<TransitionPair> p = it.next()) {
    if (p->second == state) out.insert(p->first);
  }
  return out;
}

std::shared_ptr<const std::vector<U8Set>> Tokenizer::all_self_loop_bytes() const {
  return all_self_loop_bytes_cache.get_or_init([this] {
    const uint32_t n = num_states();
    auto out = std::make_shared<std::vector<U8Set>>();
    out->reserve(n);
    for (uint32_t s = 0; s < n; ++s) out->push_back(self_loop_bytes(s));
    return std::shared_ptr<const std::vector<U8Set>>(std::move(out));
  });
}

U8Set Tokenizer::state_first_bytes(uint32_t state) const {
  const std::vector<OnceCell<U8Set>>& cells = *state_first_bytes_cache.get_or_init([this] {
    return std::make_shared<const std::vector<OnceCell<U8Set>>>(num_states());
  });
  auto compute = [this, state] {
    U8Set out;
    TokenizerTransitionsIter it = transitions_from(state);
    while (const std::optional<TransitionPair> p = it.next()) out.insert(p->first);
    return out;
  };
  if (state >= cells.size()) return U8Set();
  return cells[state].get_or_init(compute);
}

std::shared_ptr<const std::vector<StateList>> Tokenizer::initial_byte_frontiers() const {
  return initial_byte_frontiers_cache.get_or_init([this] {
    const std::shared_ptr<const SingletonEpsilonClosures> table = all_singleton_epsilon_closures();
    const std::optional<std::span<const uint32_t>> start = table->get(0);
    if (!start) fail_internal_invariant("tokenizer reset state must have an epsilon closure");
    auto out = std::make_shared<std::vector<StateList>>(256);
    std::vector<uint32_t> collected;
    for (int b = 0; b < 256; ++b) {
      collected.clear();
      for (uint32_t q : *start) {
        const std::optional<uint32_t> t = step(q, static_cast<uint8_t>(b));
        if (!t) continue;
        if (const std::optional<std::span<const uint32_t>> c = table->get(*t)) {
          collected.insert(collected.end(), c->begin(), c->end());
        } else {
          const uint32_t one[1] = {*t};
          const StateList c2 = epsilon_closure_states(one);
          collected.insert(collected.end(), c2.begin(), c2.end());
        }
      }
      std::sort(collected.begin(), collected.end());
      collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
      (*out)[b].assign(collected.begin(), collected.end());
    }
    return std::shared_ptr<const std::vector<StateList>>(std::move(out));
  });
}

const CompressedTransitionSegment* Tokenizer::compressed_segment_for_state(uint32_t state) const {
  // TODO: binary search over the compressed segments by `state_offset` once
  // compressed segments exist; no tokenizer carries one yet.
  (void)state;
  return nullptr;
}

bool Tokenizer::has_compressed_transition_state(uint32_t state) const {
  return compressed_segment_for_state(state) != nullptr ||
         packed_compressed_segment_for_state(*this, state) != nullptr;
}

std::optional<size_t> Tokenizer::dynamic_direct_transition_count(uint32_t state) const {
  // TODO: runtime-owned states answer none first, once runtimes exist.
  if (const PackedRuntimeTransitions* table = packed_runtime_transitions.get();
      table != nullptr && table->covers(state)) {
    if (const std::optional<PackedRowRef> row = table->row(state)) return row->len;
  }
  if (const PackedRuntimeTransitionSegment* seg = packed_transition_segment_for_state(*this, state)) {
    if (const std::optional<PackedRowRef> row = seg->transitions->row(state - seg->state_offset))
      return row->len;
  }
  if (has_compressed_transition_state(state)) return std::nullopt;
  if (state < dfa.num_states()) return dfa.states()[state].transitions.size();
  return std::nullopt;
}

}  // namespace kestrum::lexer
