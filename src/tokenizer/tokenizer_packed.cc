// Packed runtime transitions: storage reads, row queries and the packed
// compressed segment's delta decoding.
#include "tokenizer/tokenizer_packed.h"

#include <limits>

#include "base/invariant.h"
#include "tokenizer/compressed_segment.h"

namespace kestrum::tokenizer {

namespace {

using packed_internal::read_le;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
std::optional<uint32_t> owned_get(const SharedArray<T>& a, size_t i) {
  const std::span<const T> s = shared_span(a);
  if (i >= s.size()) return std::nullopt;
  return static_cast<uint32_t>(s[i]);
}

std::optional<uint32_t> backed_get(const PackedBacked& b, size_t i, size_t width) {
  const std::optional<const uint8_t*> p = b.element(i, width);
  if (!p) return std::nullopt;
  return read_le(*p, width);
}

size_t element_count(const PackedBacked& b) { return b.len; }
template <class T>
size_t element_count(const SharedArray<T>& a) {
  return shared_span(a).size();
}

}  // namespace

// ---- PackedRuntimeBytes

size_t PackedRuntimeBytes::size() const {
  return std::visit(Overloaded{[](const Owned& o) { return shared_span(o).size(); },
                               [](const PackedBacked& b) { return b.len; }},
                    v_);
}

std::span<const uint8_t> PackedRuntimeBytes::contents() const {
  if (const Owned* o = std::get_if<Owned>(&v_)) return shared_span(*o);
  const PackedBacked& b = std::get<PackedBacked>(v_);
  const std::optional<const uint8_t*> p = b.range(1);
  if (!p) fail_internal_invariant("packed runtime bytes lie outside their backing buffer");
  return {*p, b.len};
}

// ---- PackedI16Values

size_t PackedI16Values::size() const {
  return std::visit(Overloaded{[](const Owned& o) { return shared_span(o).size(); },
                               [](const PackedBacked& b) { return b.len; }},
                    v_);
}

std::optional<int16_t> PackedI16Values::get(size_t index) const {
  if (const Owned* o = std::get_if<Owned>(&v_)) {
    const std::span<const int16_t> s = shared_span(*o);
    if (index >= s.size()) return std::nullopt;
    return s[index];
  }
  const std::optional<uint32_t> raw = backed_get(std::get<PackedBacked>(v_), index, 2);
  if (!raw) return std::nullopt;
  return static_cast<int16_t>(static_cast<uint16_t>(*raw));
}

std::optional<std::span<const uint8_t>> PackedI16Values::backed_le_bytes() const {
  const PackedBacked* b = std::get_if<PackedBacked>(&v_);
  if (b == nullptr) return std::nullopt;
  const std::optional<const uint8_t*> p = b->range(2);
  if (!p) return std::nullopt;
  return std::span<const uint8_t>(*p, b->len * 2);
}

// ---- PackedRowIds

PackedRowIds PackedRowIds::backed(PackedBacked b, size_t width) {
  PackedRowIds ids;
  switch (width) {
    case 1: ids.v_ = B8{std::move(b)}; break;
    case 2: ids.v_ = B16{std::move(b)}; break;
    case 4: ids.v_ = B32{std::move(b)}; break;
    default: fail_internal_invariant("packed row ids have width 1, 2 or 4");
  }
  return ids;
}

PackedRowIds PackedRowIds::narrowest(std::span<const uint32_t> ids, size_t row_count) {
  auto narrow = [&]<class T>(T) {
    std::vector<T> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<T>(ids[i]);
    return PackedRowIds(std::make_shared<const std::vector<T>>(std::move(out)));
  };
  if (row_count <= 256) return narrow(uint8_t{});
  if (row_count <= 65536) return narrow(uint16_t{});
  return narrow(uint32_t{});
}

size_t PackedRowIds::width() const {
  switch (kind()) {
    case Kind::U8:
    case Kind::BackedU8:
      return 1;
    case Kind::U16:
    case Kind::BackedU16:
      return 2;
    default:
      return 4;
  }
}

std::optional<std::span<const uint8_t>> PackedRowIds::owned_le_bytes() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::span<const uint8_t>> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_base_of_v<PackedBacked, V>) {
          return std::nullopt;
        } else {
          const auto elems = shared_span(v);
          return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(elems.data()),
                                          elems.size_bytes());
        }
      },
      v_);
}

size_t PackedRowIds::size() const {
  return std::visit([](const auto& v) { return element_count(v); }, v_);
}

std::optional<uint32_t> PackedRowIds::get(size_t index) const {
  return std::visit(
      Overloaded{[&](const B8& b) { return backed_get(b, index, 1); },
                 [&](const B16& b) { return backed_get(b, index, 2); },
                 [&](const B32& b) { return backed_get(b, index, 4); },
                 [&](const SharedArray<uint8_t>& o) { return owned_get(o, index); },
                 [&](const SharedArray<uint16_t>& o) { return owned_get(o, index); },
                 [&](const SharedArray<uint32_t>& o) { return owned_get(o, index); }},
      v_);
}

bool PackedRowIds::all_lt(size_t bound) const {
  if (const auto* b = std::get_if<B8>(&v_); b && !b->range(1)) return false;
  if (const auto* b = std::get_if<B16>(&v_); b && !b->range(2)) return false;
  if (const auto* b = std::get_if<B32>(&v_); b && !b->range(4)) return false;
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    const std::optional<uint32_t> id = get(i);
    if (!id || *id >= bound) return false;
  }
  return true;
}

// ---- PackedRuntimeTargets

PackedRuntimeTargets PackedRuntimeTargets::backed(PackedBacked b, size_t width) {
  PackedRuntimeTargets t;
  if (width == 2) {
    t.v_ = B16{std::move(b)};
  } else if (width == 4) {
    t.v_ = B32{std::move(b)};
  } else {
    fail_internal_invariant("packed runtime targets have width 2 or 4");
  }
  return t;
}

uint8_t PackedRuntimeTargets::width() const {
  return (kind() == Kind::U16 || kind() == Kind::BackedU16) ? 2 : 4;
}

size_t PackedRuntimeTargets::size() const {
  return std::visit([](const auto& v) { return element_count(v); }, v_);
}

std::optional<uint32_t> PackedRuntimeTargets::get(size_t index) const {
  return std::visit(Overloaded{[&](const B16& b) { return backed_get(b, index, 2); },
                               [&](const B32& b) { return backed_get(b, index, 4); },
                               [&](const SharedArray<uint16_t>& o) { return owned_get(o, index); },
                               [&](const SharedArray<uint32_t>& o) { return owned_get(o, index); }},
                    v_);
}

std::optional<const uint8_t*> PackedRuntimeTargets::data_covering(size_t count) const {
  static constexpr uint8_t kNoBytes = 0;
  const auto backed = [&](const PackedBacked& b) -> std::optional<const uint8_t*> {
    if (count > b.len) return std::nullopt;
    return b.range(width());
  };
  const auto owned = [&](const auto& o) -> std::optional<const uint8_t*> {
    const auto s = shared_span(o);
    if (count > s.size()) return std::nullopt;
    return s.empty() ? &kNoBytes : reinterpret_cast<const uint8_t*>(s.data());
  };
  return std::visit(Overloaded{[&](const B16& b) { return backed(b); },
                               [&](const B32& b) { return backed(b); },
                               [&](const SharedArray<uint16_t>& o) { return owned(o); },
                               [&](const SharedArray<uint32_t>& o) { return owned(o); }},
                    v_);
}

// ---- PackedRuntimeTransitions

std::optional<PackedRowRef> PackedRuntimeTransitions::row(size_t index) const {
  const std::span<const uint32_t> offsets = shared_span(byte_offsets);
  if (offsets.empty() || index >= offsets.size() - 1) return std::nullopt;
  const uint32_t start = offsets[index];
  const uint32_t end = offsets[index + 1];
  if (start > end || end > bytes.size()) return std::nullopt;
  const std::optional<const uint8_t*> t = targets.data_covering(end);
  if (!t) return std::nullopt;
  const std::span<const uint8_t> all_bytes = bytes.contents();
  PackedRowRef ref;
  ref.bytes = all_bytes.data() + start;
  ref.target_width = targets.width();
  ref.targets = *t + size_t{start} * ref.target_width;
  ref.len = end - start;
  return ref;
}

std::optional<uint32_t> PackedRuntimeTransitionSegment::transition(uint32_t state,
                                                                   uint8_t byte) const {
  if (!transitions || state < state_offset) return std::nullopt;
  const std::optional<uint32_t> local = transitions->transition(state - state_offset, byte);
  if (!local) return std::nullopt;
  const uint64_t global = uint64_t{*local} + state_offset;
  if (global > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(global);
}

PackedRuntimeTransitions pack_runtime_rows(std::span<const std::vector<TransitionPair>> rows) {
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> targets;
  bool narrow = true;
  for (const std::vector<TransitionPair>& row : rows) {
    for (const auto& [b, t] : row) {
      bytes.push_back(b);
      targets.push_back(t);
      narrow = narrow && t <= 0xFFFF;
    }
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
      fail_internal_invariant("packed transition entry count exceeds u32");
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
  }
  PackedRuntimeTransitions out;
  out.byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  out.bytes = PackedRuntimeBytes::owned(std::move(bytes));
  if (narrow) {
    std::vector<uint16_t> t16(targets.begin(), targets.end());
    out.targets = PackedRuntimeTargets(std::make_shared<const std::vector<uint16_t>>(std::move(t16)));
  } else {
    out.targets = PackedRuntimeTargets(std::make_shared<const std::vector<uint32_t>>(std::move(targets)));
  }
  return out;
}

// ---- PackedCompressedTransitionSegment

std::optional<std::pair<uint32_t, uint32_t>> PackedCompressedTransitionSegment::row_range(
    uint32_t state) const {
  if (state < state_offset) return std::nullopt;
  const std::optional<uint32_t> row = row_ids.get(state - state_offset);
  if (!row) return std::nullopt;
  const std::span<const uint32_t> offsets = shared_span(row_offsets);
  if (*row >= offsets.size() || size_t{*row} + 1 >= offsets.size()) return std::nullopt;
  return std::pair{offsets[*row], offsets[*row + 1]};
}

std::optional<int32_t> PackedCompressedTransitionSegment::delta(size_t entry) const {
  const std::optional<int16_t> d = deltas.get(entry);
  if (!d) return std::nullopt;
  if (*d != kEscapedDelta) return *d;
  const std::span<const uint32_t> idx = shared_span(overflow_indices);
  const auto it = std::lower_bound(idx.begin(), idx.end(), entry,
                                   [](uint32_t a, size_t e) { return size_t{a} < e; });
  if (it == idx.end() || size_t{*it} != entry) return std::nullopt;
  const size_t p = static_cast<size_t>(it - idx.begin());
  const std::span<const int32_t> over = shared_span(overflow_deltas);
  if (p >= over.size()) return std::nullopt;
  return over[p];
}

std::optional<uint32_t> PackedCompressedTransitionSegment::transition(uint32_t state,
                                                                      uint8_t byte) const {
  const std::span<const uint8_t> classes_of_bytes = byte_to_class.contents();
  if (byte >= classes_of_bytes.size()) return std::nullopt;
  const uint8_t c = classes_of_bytes[byte];
  const std::optional<std::pair<uint32_t, uint32_t>> range = row_range(state);
  if (!range) return std::nullopt;
  const std::span<const uint8_t> all = classes.contents();
  const auto [start, end] = *range;
  if (start > end || end > all.size() || start == end) return std::nullopt;
  const auto first = all.begin() + start;
  const auto last = all.begin() + end;
  const auto it = std::lower_bound(first, last, c);
  if (it == last || *it != c) return std::nullopt;
  const std::optional<int32_t> d = delta(static_cast<size_t>(it - all.begin()));
  if (!d) return std::nullopt;
  const int64_t target = int64_t{state} + *d;
  if (target < int64_t{state_offset} || target >= int64_t{state_offset} + int64_t{state_count})
    return std::nullopt;
  return static_cast<uint32_t>(target);
}

size_t PackedCompressedTransitionSegment::transition_count(uint32_t state) const {
  const std::optional<std::pair<uint32_t, uint32_t>> range = row_range(state);
  if (!range) return 0;
  const std::span<const uint8_t> all = classes.contents();
  const std::span<const std::vector<uint8_t>> members = shared_span(class_members);
  const auto [start, end] = *range;
  if (start > end || end > all.size())
    fail_internal_invariant("packed compressed row lies outside its classes");
  size_t total = 0;
  for (uint32_t e = start; e < end; ++e) {
    if (all[e] >= members.size())
      fail_internal_invariant("packed compressed entry names a missing byte class");
    total += members[all[e]].size();
  }
  return total;
}

CompressedTransitionSegment PackedCompressedTransitionSegment::to_compressed_segment() const {
  UnfoldedRows rows = unfold_local_rows();
  CompressedTransitionSegment out;
  out.state_offset = state_offset;
  out.state_count = state_count;
  const std::span<const uint8_t> table = byte_to_class.contents();
  out.byte_to_class = std::make_shared<const std::vector<uint8_t>>(table.begin(), table.end());
  out.class_members = class_members;
  rows.row_offsets.shrink_to_fit();
  out.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(rows.row_offsets));
  out.entries =
      CompressedTransitionEntries::from_parts(std::move(rows.classes), std::move(rows.targets));
  out.expanded_transition_count = expanded_transition_count;
  return out;
}

PackedCompressedTransitionSegment::UnfoldedRows
PackedCompressedTransitionSegment::unfold_local_rows() const {
  UnfoldedRows out;
  out.row_offsets.reserve(size_t{state_count} + 1);
  out.row_offsets.push_back(0);
  const std::span<const uint8_t> all = classes.contents();
  for (uint32_t i = 0; i < state_count; ++i) {
    const uint64_t global = uint64_t{state_offset} + i;
    const std::optional<std::pair<uint32_t, uint32_t>> range =
        global > std::numeric_limits<uint32_t>::max()
            ? std::nullopt
            : row_range(static_cast<uint32_t>(global));
    if (!range || range->first > range->second || range->second > all.size())
      fail_internal_invariant("validated packed segment covers every state");
    for (uint32_t e = range->first; e < range->second; ++e) {
      const std::optional<int32_t> d = delta(e);
      if (!d) fail_internal_invariant("validated packed segment has every delta");
      const int64_t local = int64_t{i} + *d;
      if (local < 0 || local >= int64_t{state_count})
        fail_internal_invariant("packed segment target must remain in its component");
      out.classes.push_back(all[e]);
      out.targets.push_back(static_cast<uint32_t>(local));
    }
    if (out.classes.size() > std::numeric_limits<uint32_t>::max())
      fail_internal_invariant("compressed segment entry count exceeds u32");
    out.row_offsets.push_back(static_cast<uint32_t>(out.classes.size()));
  }
  return out;
}

}  // namespace kestrum::tokenizer
