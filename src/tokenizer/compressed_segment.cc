// Class-compressed transition segments: queries, builders, validation of
// untrusted segments and the record form.
#include "tokenizer/compressed_segment.h"

#include <algorithm>
#include <limits>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "base/record.h"

namespace kestrum::tokenizer {

namespace {

template <class T>
SharedArray<T> freeze(std::vector<T> v) {
  v.shrink_to_fit();
  return std::make_shared<const std::vector<T>>(std::move(v));
}

template <class T>
bool same_contents(const SharedArray<T>& a, const SharedArray<T>& b) {
  const std::span<const T> x = shared_span(a);
  const std::span<const T> y = shared_span(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

Error eof() { return Error::serialization(std::string(kRecordEofError)); }

// Reads a u64 count whose elements take at least `min_bytes` each; a count
// the remaining input cannot back is end of input (nothing is reserved).
std::optional<uint64_t> read_backed_count(ByteReader& in, size_t min_bytes) {
  const std::optional<uint64_t> n = in.read_u64();
  if (!n) return std::nullopt;
  if (*n > in.remaining() / min_bytes) return std::nullopt;
  return n;
}

std::optional<std::vector<uint8_t>> read_byte_list(ByteReader& in) {
  const std::optional<uint64_t> n = read_backed_count(in, 1);
  if (!n) return std::nullopt;
  const std::optional<std::span<const uint8_t>> bytes = in.read_bytes(*n);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

CompressedTransitionEntries CompressedTransitionEntries::from_parts(std::vector<uint8_t> classes,
                                                                    std::vector<uint32_t> targets) {
  if (classes.size() != targets.size())
    fail_internal_invariant("compressed transition entries need one target per class");
  CompressedTransitionEntries e;
  e.classes = freeze(std::move(classes));
  e.targets = freeze(std::move(targets));
  return e;
}

std::pair<uint32_t, uint32_t> CompressedTransitionSegment::local_row(uint32_t local) const {
  const std::span<const uint32_t> offsets = shared_span(row_offsets);
  if (size_t{local} + 1 >= offsets.size())
    fail_internal_invariant("compressed segment state lies outside its row offsets");
  const uint32_t lo = offsets[local];
  const uint32_t hi = offsets[local + 1];
  if (lo > hi || hi > entries.size())
    fail_internal_invariant("compressed segment row lies outside its entries");
  return {lo, hi};
}

std::optional<uint32_t> CompressedTransitionSegment::local_transition(uint32_t local,
                                                                      uint8_t byte) const {
  const std::span<const uint8_t> table = shared_span(byte_to_class);
  if (byte >= table.size())
    fail_internal_invariant("compressed segment byte class table has fewer than 256 entries");
  const uint8_t c = table[byte];
  const auto [lo, hi] = local_row(local);
  if (lo == hi) return std::nullopt;
  const uint8_t* classes = entries.classes->data();
  // Last class not greater than c (rows are short: a branch-light search).
  size_t base = lo;
  size_t size = hi - lo;
  while (size > 1) {
    const size_t half = size / 2;
    if (classes[base + half] <= c) base += half;
    size -= half;
  }
  if (classes[base] != c) return std::nullopt;
  return (*entries.targets)[base];
}

std::vector<TransitionPair> CompressedTransitionSegment::expanded_entries(uint32_t state) const {
  const std::span<const std::vector<uint8_t>> members = shared_span(class_members);
  const std::span<const uint8_t> table = shared_span(byte_to_class);
  const auto [lo, hi] = local_row(state - state_offset);
  std::vector<uint32_t> slot(members.size(), lexer::kDeadState);
  size_t capacity = 0;
  const std::span<const uint8_t> classes = shared_span(entries.classes);
  const std::span<const uint32_t> targets = shared_span(entries.targets);
  for (uint32_t e = lo; e < hi; ++e) {
    if (classes[e] >= members.size())
      fail_internal_invariant("compressed segment class lies outside its class list");
    slot[classes[e]] = targets[e];
    capacity += members[classes[e]].size();
  }
  if (table.size() < 256)
    fail_internal_invariant("compressed segment byte class table has fewer than 256 entries");
  std::vector<TransitionPair> out;
  out.reserve(capacity);
  for (int b = 0; b < 256; ++b) {
    const uint8_t c = table[b];
    if (c >= slot.size())
      fail_internal_invariant("compressed segment byte class lies outside its class list");
    if (slot[c] != lexer::kDeadState)
      out.emplace_back(static_cast<uint8_t>(b), state_offset + slot[c]);
  }
  return out;
}

size_t CompressedTransitionSegment::transition_count(uint32_t state) const {
  const std::span<const std::vector<uint8_t>> members = shared_span(class_members);
  const auto [lo, hi] = local_row(state - state_offset);
  const std::span<const uint8_t> classes = shared_span(entries.classes);
  size_t n = 0;
  for (uint32_t e = lo; e < hi; ++e) {
    if (classes[e] >= members.size())
      fail_internal_invariant("compressed segment class lies outside its class list");
    n += members[classes[e]].size();
  }
  return n;
}

void CompressedTransitionSegment::fill_row(uint32_t state, std::span<uint32_t, 256> row) const {
  std::fill(row.begin(), row.end(), lexer::kDeadState);
  const std::span<const std::vector<uint8_t>> members = shared_span(class_members);
  for_each_class_entry(state, [&](uint8_t c, uint32_t target) {
    if (c >= members.size())
      fail_internal_invariant("compressed segment class lies outside its class list");
    for (uint8_t b : members[c]) row[b] = target;
  });
}

void CompressedTransitionSegment::materialize_into_dfa(lexer::DFA& dfa) const {
  for (uint32_t i = 0; i < state_count; ++i) {
    const uint32_t s = state_offset + i;
    dfa.set_transitions_from_sorted_entries(s, expanded_entries(s));
  }
}

std::optional<std::string> CompressedTransitionSegment::validate() const {
  using std::to_string;
  if (uint64_t{state_offset} + state_count > std::numeric_limits<uint32_t>::max())
    return "compressed tokenizer segment state range overflow";
  const std::span<const uint8_t> table = shared_span(byte_to_class);
  const std::span<const std::vector<uint8_t>> members = shared_span(class_members);
  if (table.size() != 256)
    return "compressed tokenizer segment byte class table has " + to_string(table.size()) +
           " entries, expected 256";
  if (members.empty() || members.size() > 256)
    return "compressed tokenizer segment has " + to_string(members.size()) +
           " byte classes, expected 1 to 256";
  for (size_t b = 0; b < 256; ++b) {
    if (table[b] >= members.size())
      return "compressed tokenizer segment byte class " + to_string(table[b]) +
             " is out of range for " + to_string(members.size()) + " classes";
  }
  // `class_members` must list exactly the bytes mapped to each class.
  std::array<bool, 256> seen{};
  size_t listed = 0;
  for (size_t c = 0; c < members.size(); ++c) {
    for (uint8_t b : members[c]) {
      if (table[b] != c || seen[b])
        return "compressed tokenizer segment class members do not match its byte classes";
      seen[b] = true;
      ++listed;
    }
  }
  if (listed != 256)
    return "compressed tokenizer segment class members do not match its byte classes";

  const std::span<const uint32_t> offsets = shared_span(row_offsets);
  const std::span<const uint8_t> classes = shared_span(entries.classes);
  const std::span<const uint32_t> targets = shared_span(entries.targets);
  if (classes.size() != targets.size())
    return "compressed tokenizer segment entry class/target lengths differ";
  if (offsets.size() != size_t{state_count} + 1)
    return "compressed tokenizer segment row offsets have length " + to_string(offsets.size()) +
           ", expected " + to_string(size_t{state_count} + 1);
  if (offsets[0] != 0) return "compressed tokenizer segment row offsets do not start at zero";
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1])
      return "compressed tokenizer segment row offsets are not monotonic";
  }
  if (offsets.back() != classes.size())
    return "compressed tokenizer segment row offsets end at " + to_string(offsets.back()) +
           ", expected " + to_string(classes.size());
  uint64_t expanded = 0;
  for (uint32_t i = 0; i < state_count; ++i) {
    for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      if (classes[e] >= members.size())
        return "compressed tokenizer segment entry class " + to_string(classes[e]) +
               " is out of range for " + to_string(members.size()) + " classes";
      if (e > offsets[i] && classes[e] <= classes[e - 1])
        return "compressed tokenizer segment row classes are not strictly ascending";
      if (targets[e] >= state_count)
        return "compressed tokenizer segment target " + to_string(targets[e]) +
               " is out of range for " + to_string(state_count) + " states";
      expanded += members[classes[e]].size();
    }
  }
  if (expanded != expanded_transition_count)
    return "compressed tokenizer segment expands to " + to_string(expanded) +
           " transitions, expected " + to_string(expanded_transition_count);
  return std::nullopt;
}

bool operator==(const CompressedTransitionSegment& a, const CompressedTransitionSegment& b) {
  if (a.state_offset != b.state_offset || a.state_count != b.state_count ||
      a.expanded_transition_count != b.expanded_transition_count)
    return false;
  return same_contents(a.byte_to_class, b.byte_to_class) &&
         same_contents(a.class_members, b.class_members) &&
         same_contents(a.row_offsets, b.row_offsets) &&
         same_contents(a.entries.classes, b.entries.classes) &&
         same_contents(a.entries.targets, b.entries.targets);
}

// ---- Builders.

std::optional<CompressedTransitionSegment> compressed_segment_from_rows(
    uint32_t state_offset, const std::array<uint8_t, 256>& byte_to_class,
    std::span<const std::vector<TransitionPair>> local_rows) {
  if (local_rows.size() > std::numeric_limits<uint32_t>::max() ||
      uint64_t{state_offset} + local_rows.size() > std::numeric_limits<uint32_t>::max() + uint64_t{1})
    return std::nullopt;
  const uint32_t count = static_cast<uint32_t>(local_rows.size());
  size_t num_classes = 0;
  for (uint8_t c : byte_to_class) num_classes = std::max<size_t>(num_classes, size_t{c} + 1);
  std::vector<std::vector<uint8_t>> members(num_classes);
  for (int b = 0; b < 256; ++b) members[byte_to_class[b]].push_back(static_cast<uint8_t>(b));

  std::vector<uint32_t> offsets;
  offsets.reserve(size_t{count} + 1);
  offsets.push_back(0);
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;
  size_t expanded = 0;
  std::vector<uint32_t> slot(num_classes);
  std::vector<uint16_t> hits(num_classes);
  for (const std::vector<TransitionPair>& row : local_rows) {
    std::fill(slot.begin(), slot.end(), lexer::kDeadState);
    std::fill(hits.begin(), hits.end(), 0);
    for (const auto& [b, t] : row) {
      if (t >= count) return std::nullopt;
      const uint8_t c = byte_to_class[b];
      if (slot[c] != lexer::kDeadState && slot[c] != t) return std::nullopt;
      slot[c] = t;
      ++hits[c];
    }
    for (size_t c = 0; c < num_classes; ++c) {
      if (slot[c] == lexer::kDeadState) continue;
      // A class only partly present in the row would change its meaning.
      if (hits[c] != members[c].size()) return std::nullopt;
      classes.push_back(static_cast<uint8_t>(c));
      targets.push_back(slot[c]);
      expanded += members[c].size();
    }
    if (classes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    offsets.push_back(static_cast<uint32_t>(classes.size()));
  }
  CompressedTransitionSegment seg;
  seg.state_offset = state_offset;
  seg.state_count = count;
  seg.byte_to_class = freeze(std::vector<uint8_t>(byte_to_class.begin(), byte_to_class.end()));
  seg.class_members = freeze(std::move(members));
  seg.row_offsets = freeze(std::move(offsets));
  seg.entries = CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets));
  seg.expanded_transition_count = expanded;
  return seg;
}

std::optional<CompressedTransitionSegment> compress_dfa_range(const lexer::DFA& dfa, uint32_t begin,
                                                              uint32_t count) {
  if (uint64_t{begin} + count > dfa.num_states()) return std::nullopt;
  // Refine the byte partition by every covered row: two bytes share a class
  // when every covered state sends them to the same target (or neither has
  // one). Signature refinement, one row at a time.
  std::array<uint8_t, 256> cls{};
  absl::flat_hash_map<uint64_t, uint8_t> refine;
  std::vector<std::vector<TransitionPair>> rows(count);
  std::array<uint32_t, 256> row{};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t s = begin + i;
    row.fill(lexer::kDeadState);
    for (const auto& e : dfa.states()[s].transitions.entries()) {
      if (e.value < begin || e.value - begin >= count) return std::nullopt;
      row[e.byte] = e.value - begin;
      rows[i].emplace_back(e.byte, e.value - begin);
    }
    // New class of byte b: numbered by first occurrence of (old class,
    // target), so classes stay ordered by their smallest byte.
    refine.clear();
    std::array<uint8_t, 256> next{};
    for (int b = 0; b < 256; ++b) {
      const uint64_t key = (uint64_t{cls[b]} << 32) | row[b];
      next[b] = refine.try_emplace(key, static_cast<uint8_t>(refine.size())).first->second;
    }
    cls = next;
  }
  return compressed_segment_from_rows(begin, cls, rows);
}

// ---- Record form.

void write_compressed_segment(const CompressedTransitionSegment& seg, ByteWriter& out) {
  out.write_u32(seg.state_offset);
  out.write_u32(seg.state_count);
  const std::span<const uint8_t> table = shared_span(seg.byte_to_class);
  out.write_u64(table.size());
  out.write_bytes(table);
  const std::span<const std::vector<uint8_t>> members = shared_span(seg.class_members);
  out.write_u64(members.size());
  for (const std::vector<uint8_t>& m : members) {
    out.write_u64(m.size());
    out.write_bytes(m);
  }
  const std::span<const uint32_t> offsets = shared_span(seg.row_offsets);
  out.write_u64(offsets.size());
  for (uint32_t o : offsets) out.write_u32(o);
  const std::span<const uint8_t> classes = shared_span(seg.entries.classes);
  const std::span<const uint32_t> targets = shared_span(seg.entries.targets);
  if (classes.size() != targets.size())
    fail_internal_invariant("compressed transition entries need one target per class");
  out.write_u64(classes.size());
  for (size_t e = 0; e < classes.size(); ++e) {
    out.write_u8(classes[e]);
    out.write_u32(targets[e]);
  }
  out.write_u64(seg.expanded_transition_count);
}

Result<CompressedTransitionSegment> read_compressed_segment(ByteReader& in) {
  CompressedTransitionSegment seg;
  const std::optional<uint32_t> offset = in.read_u32();
  const std::optional<uint32_t> count = offset ? in.read_u32() : std::nullopt;
  if (!count) return eof();
  seg.state_offset = *offset;
  seg.state_count = *count;

  std::optional<std::vector<uint8_t>> table = read_byte_list(in);
  if (!table) return eof();
  seg.byte_to_class = freeze(std::move(*table));

  // Each class list takes at least its 8-byte count.
  const std::optional<uint64_t> num_classes = read_backed_count(in, 8);
  if (!num_classes) return eof();
  std::vector<std::vector<uint8_t>> members;
  members.reserve(*num_classes);
  for (uint64_t c = 0; c < *num_classes; ++c) {
    std::optional<std::vector<uint8_t>> m = read_byte_list(in);
    if (!m) return eof();
    members.push_back(std::move(*m));
  }
  seg.class_members = freeze(std::move(members));

  const std::optional<uint64_t> num_offsets = read_backed_count(in, 4);
  if (!num_offsets) return eof();
  std::vector<uint32_t> offsets(*num_offsets);
  for (uint32_t& o : offsets) o = *in.read_u32();  // backed by the count check
  seg.row_offsets = freeze(std::move(offsets));

  const std::optional<uint64_t> num_entries = read_backed_count(in, 5);
  if (!num_entries) return eof();
  std::vector<uint8_t> classes(*num_entries);
  std::vector<uint32_t> targets(*num_entries);
  for (uint64_t e = 0; e < *num_entries; ++e) {
    classes[e] = *in.read_u8();
    targets[e] = *in.read_u32();
  }
  seg.entries = CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets));

  const std::optional<uint64_t> expanded = in.read_u64();
  if (!expanded) return eof();
  seg.expanded_transition_count = static_cast<size_t>(*expanded);
  return seg;
}

void write_compressed_segments(std::span<const CompressedTransitionSegment> segs,
                               ByteWriter& out) {
  out.write_u64(segs.size());
  for (const CompressedTransitionSegment& s : segs) write_compressed_segment(s, out);
}

Result<std::vector<CompressedTransitionSegment>> read_compressed_segments(ByteReader& in) {
  // The smallest segment record: two u32 and five u64 (empty lists).
  constexpr size_t kMinSegmentBytes = 4 + 4 + 8 * 5;
  const std::optional<uint64_t> n = read_backed_count(in, kMinSegmentBytes);
  if (!n) return eof();
  std::vector<CompressedTransitionSegment> out;
  out.reserve(*n);
  uint64_t previous_end = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    Result<CompressedTransitionSegment> seg = read_compressed_segment(in);
    if (!seg.ok()) return std::move(seg).error();
    if (std::optional<std::string> fault = seg.value().validate())
      return Error::serialization(std::move(*fault));
    if (seg.value().state_offset < previous_end)
      return Error::serialization("invalid compressed tokenizer segment state range");
    previous_end = uint64_t{seg.value().state_offset} + seg.value().state_count;
    out.push_back(std::move(seg).value());
  }
  return out;
}

}  // namespace kestrum::tokenizer
