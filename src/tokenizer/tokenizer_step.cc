// Transition queries and byte stepping of the tokenizer. A state's
// transitions are answered by the first storage that claims it: virtual
// runtimes, the tokenizer-wide packed table, packed row segments, packed
// compressed segments, compressed segments, and last the DFA. `step` and
// `step_closed_set_into` are on the commit and mask-walk hot paths and
// allocate nothing.
#include <algorithm>
#include <limits>

#include "base/env.h"
#include "base/invariant.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_dispatch.h"
#include "tokenizer/tokenizer_packed.h"
#include "tokenizer/tokenizer_packed_meta.h"

namespace kestrum::tokenizer {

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

// The packed and compressed storages, in the order a state is looked up:
// the tokenizer-wide packed table, the packed row segments, the packed
// compressed segments, then the compressed segments (virtual runtimes come
// before them, the DFA after). The first storage that covers the state
// answers for it, even with no transition, since it replaces the DFA row;
// an unusable packed row answers none.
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
  if (const CompressedTransitionSegment* seg = t.compressed_segment_for_state(state)) {
    const std::optional<uint32_t> local = seg->local_transition(state - seg->state_offset, byte);
    if (!local) return {true, std::nullopt};
    return {true, seg->state_offset + *local};
  }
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
  if (const CompressedTransitionSegment* seg = t.compressed_segment_for_state(state)) {
    out = TokenizerTransitionsIter::compressed_segment(seg, state);
    return true;
  }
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
size_t compressed_expanded_total(const Tokenizer& t) {
  size_t total = 0;
  for (const CompressedTransitionSegment& seg : shared_span(t.compressed_transition_segments))
    total += seg.expanded_transition_count;
  return total;
}
// DFA transitions of the states the compressed segments shadow.
size_t dfa_transitions_under_compressed(const Tokenizer& t) {
  const std::vector<lexer::DFAState>& states = t.dfa.states();
  size_t total = 0;
  for (const CompressedTransitionSegment& seg : shared_span(t.compressed_transition_segments)) {
    if (uint64_t{seg.state_offset} + seg.state_count > states.size())
      fail_internal_invariant("compressed transition segment reaches past the DFA states");
    for (uint32_t i = 0; i < seg.state_count; ++i)
      total += states[seg.state_offset + i].transitions.size();
  }
  return total;
}

}  // namespace

// ---- Transitions iterator.

TokenizerTransitionsIter TokenizerTransitionsIter::dfa_row(
    std::span<const lexer::DfaTransitions::Entry> row) {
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
    case Shape::CompressedSegment: {
      const uint32_t local = state_ - compressed_->state_offset;
      while (pos_ < 256) {
        const uint8_t b = static_cast<uint8_t>(pos_++);
        if (const std::optional<uint32_t> t = compressed_->local_transition(local, b))
          return TransitionPair{b, compressed_->state_offset + *t};
      }
      return std::nullopt;
    }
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
      return compressed_->transition_count(state_);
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
  if (const FlatStepTable* flat = built_flat_step_table();
      flat != nullptr && state < flat->num_states) {
    const uint32_t t = flat->target(state, byte);
    if (t == lexer::kDeadState) return std::nullopt;
    return t;
  }
  return step_through_storages(state, byte);
}

std::optional<uint32_t> Tokenizer::step_through_storages(uint32_t state, uint8_t byte) const {
  // TODO: virtual runtimes claim their states first, once they exist.
  if (has_alt_transition_storage(*this)) {
    const Claim c = alt_storage_step(*this, state, byte);
    if (c.claimed) return c.target;
  }
  return dfa.step(state, byte);
}

lexer::StateList Tokenizer::step_all(std::span<const uint32_t> states, uint8_t byte) const {
  if (dfa_only()) {
    // The DFA treats a lone unknown id as a broken invariant; here an
    // unclaimed state is simply dead.
    if (states.size() == 1 && states[0] >= dfa.num_states()) return {};
    return dfa.step_all(states, byte);
  }
  if (states.size() == 1 && !state_has_epsilon_transitions(states[0])) {
    const std::optional<uint32_t> t = step(states[0], byte);
    if (!t) return {};
    if (!state_has_epsilon_transitions(*t)) return lexer::StateList{*t};
  }
  const lexer::StateList closure = epsilon_closure_states(states);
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
  if (const FlatStepTable* flat = flat_step_table()) {
    const uint32_t n = flat->num_states;
    if (closed.size() == 1 && closed[0] < n) {
      const uint32_t t = flat->target(closed[0], byte);
      if (t == lexer::kDeadState) return;
      if (t < n && !(flat->flags[t] & FlatStepTable::kHasEpsilon)) {
        out.push_back(t);
        return;
      }
    }
    // Table rows for the physical states, the storages for the rest; the
    // closure is skipped when no target has epsilon edges.
    std::vector<uint32_t>& targets = scratch.targets;
    targets.clear();
    bool need_closure = false;
    for (uint32_t q : closed) {
      uint32_t t;
      if (q < n) {
        t = flat->target(q, byte);
        if (t == lexer::kDeadState) continue;
      } else {
        const std::optional<uint32_t> o = step_through_storages(q, byte);
        if (!o) continue;
        t = *o;
      }
      need_closure |= t >= n || (flat->flags[t] & FlatStepTable::kHasEpsilon) != 0;
      targets.push_back(t);
    }
    if (targets.empty()) return;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (!need_closure) {
      out.assign(targets.begin(), targets.end());
      return;
    }
    epsilon_closure_into(targets, out, scratch.work);
    return;
  }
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
  std::fill(row.begin(), row.end(), lexer::kDeadState);
  if (const CompressedTransitionSegment* seg = compressed_segment_for_state(state)) {
    seg->fill_row(state, row);
    return;
  }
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
  U8Set out;
  if (const CompressedTransitionSegment* seg = compressed_segment_for_state(state)) {
    const std::span<const std::vector<uint8_t>> members = shared_span(seg->class_members);
    seg->for_each_class_entry(state, [&](uint8_t c, uint32_t target) {
      if (target != state) return;
      if (c >= members.size())
        fail_internal_invariant("compressed segment class lies outside its class list");
      for (uint8_t b : members[c]) out.insert(b);
    });
    return out;
  }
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

std::shared_ptr<const std::vector<lexer::StateList>> Tokenizer::initial_byte_frontiers() const {
  return initial_byte_frontiers_cache.get_or_init([this] {
    const std::shared_ptr<const lexer::SingletonEpsilonClosures> table =
        all_singleton_epsilon_closures();
    const std::optional<std::span<const uint32_t>> start = table->get(0);
    if (!start) fail_internal_invariant("tokenizer reset state must have an epsilon closure");
    auto out = std::make_shared<std::vector<lexer::StateList>>(256);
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
          const lexer::StateList c2 = epsilon_closure_states(one);
          collected.insert(collected.end(), c2.begin(), c2.end());
        }
      }
      std::sort(collected.begin(), collected.end());
      collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
      (*out)[b].assign(collected.begin(), collected.end());
    }
    return std::shared_ptr<const std::vector<lexer::StateList>>(std::move(out));
  });
}

// ---- Flat step table.

namespace {

// Rows are built from the storage that answers `step` for the state, so the
// table reproduces `step` exactly: the packed storages row by row through
// `step`, compressed segments and the DFA through their whole rows.
class RowSource {
 public:
  explicit RowSource(const Tokenizer& t) : t_(t) {}
  template <class StepFn>
  void fill(uint32_t s, std::span<uint32_t, 256> row, StepFn&& step_one) const {
    const bool packed =
        (t_.packed_runtime_transitions && t_.packed_runtime_transitions->covers(s)) ||
        packed_transition_segment_for_state(t_, s) != nullptr ||
        packed_compressed_segment_for_state(t_, s) != nullptr;
    if (!packed) {
      t_.fill_transition_row(s, row);
      return;
    }
    for (int b = 0; b < 256; ++b)
      row[b] = step_one(s, static_cast<uint8_t>(b)).value_or(lexer::kDeadState);
  }

 private:
  const Tokenizer& t_;
};

constexpr uint32_t kFlatMaxStates = uint32_t{1} << 18;

// KESTRUM_DISABLE_TOKENIZER_FLAT_STEP (set means on): no tokenizer builds
// the table, so scans take the general route that tokenizers above the
// table's budget use. Read once per tokenizer, when its table is first
// asked for; tests turn it on to run both routes against one reference.
bool flat_step_table_disabled() { return env_set_means_on("KESTRUM_DISABLE_TOKENIZER_FLAT_STEP"); }
constexpr size_t kFlatMaxEntries = size_t{1} << 22;

}  // namespace

const FlatStepTable* Tokenizer::built_flat_step_table() const {
  if (!flat_step_table_cache.is_filled() || has_virtual_runtimes()) return nullptr;
  return flat_step_table_cache.get_or_init([] { return nullptr; }).get();
}

const FlatStepTable* Tokenizer::flat_step_table() const {
  if (has_virtual_runtimes()) return nullptr;
  return flat_step_table_cache
      .get_or_init([this]() -> std::shared_ptr<const FlatStepTable> {
        const uint32_t n = num_states();
        if (n > kFlatMaxStates || flat_step_table_disabled()) return nullptr;
        const RowSource source(*this);
        const auto step_one = [this](uint32_t s, uint8_t b) { return step_through_storages(s, b); };
        // Pass 1: a hash of every byte's column of targets. Bytes with equal
        // columns share a class; pass 2 checks every row, so a hash
        // collision declines the table instead of merging two bytes.
        std::array<uint64_t, 256> column{};
        std::array<uint32_t, 256> row;
        for (uint32_t s = 0; s < n; ++s) {
          source.fill(s, row, step_one);
          for (int b = 0; b < 256; ++b)
            column[b] = (column[b] ^ (uint64_t{row[b]} + 0x9E3779B97F4A7C15ull)) * 0x100000001B3ull;
        }
        auto table = std::make_shared<FlatStepTable>();
        std::array<uint8_t, 256> first_byte{};
        uint32_t classes = 0;
        for (int b = 0; b < 256; ++b) {
          uint32_t c = 0;
          while (c < classes && column[first_byte[c]] != column[b]) ++c;
          if (c == classes) first_byte[classes++] = static_cast<uint8_t>(b);
          table->byte_class[b] = static_cast<uint8_t>(c);
        }
        if (size_t{n} * classes > kFlatMaxEntries) return nullptr;
        table->num_classes = classes;
        table->num_states = n;
        table->targets.resize(size_t{n} * classes);
        table->flags.resize(n);
        // Pass 2: one entry per class, every byte checked against it.
        for (uint32_t s = 0; s < n; ++s) {
          source.fill(s, row, step_one);
          uint32_t* out = table->targets.data() + size_t{s} * classes;
          for (uint32_t c = 0; c < classes; ++c) out[c] = row[first_byte[c]];
          for (int b = 0; b < 256; ++b)
            if (out[table->byte_class[b]] != row[b]) return nullptr;
          uint8_t f = 0;
          if (state_has_epsilon_transitions(s)) f |= FlatStepTable::kHasEpsilon;
          // A state without metadata keeps the flag, so scans still ask
          // (and fail on) it as they would without the table.
          const bool has_meta =
              s < dfa.num_states() || packed_metadata_location(*this, s).has_value();
          if (!has_meta || !state_finalizers(s).is_empty()) f |= FlatStepTable::kAccepts;
          table->flags[s] = f;
        }
        if (const std::optional<std::span<const uint32_t>> roots =
                deterministic_dispatch_roots(*this)) {
          table->reset_states.assign(roots->begin(), roots->end());
          std::sort(table->reset_states.begin(), table->reset_states.end());
          table->reset_states.erase(
              std::unique(table->reset_states.begin(), table->reset_states.end()),
              table->reset_states.end());
        } else {
          const uint32_t zero[1] = {0};
          const lexer::StateList closure = epsilon_closure_states(zero);
          table->reset_states.assign(closure.begin(), closure.end());
        }
        return table;
      })
      .get();
}

const CompressedTransitionSegment* Tokenizer::compressed_segment_for_state(uint32_t state) const {
  return find_state_segment(shared_span(compressed_transition_segments), state,
                            [](const CompressedTransitionSegment& s) { return s.state_count; });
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

}  // namespace kestrum::tokenizer
