// Writers of the fast tokenizer byte forms. Entry points: to_fast_bytes,
// to_fast_bytes_with_packed_metadata, write_fast_bytes_with_layout.
#include "tokenizer/tokenizer_fast_form.h"

#include <cstring>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "base/bytes.h"
#include "base/invariant.h"
#include "base/record.h"
#include "tokenizer/tokenizer_packed_meta.h"

namespace kestrum::tokenizer {
namespace {

constexpr uint32_t kU32Max = 0xFFFFFFFFu;

uint32_t saturating_u32(size_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

// Bounds-checked little-endian writer over a fixed caller buffer.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}
  void put(uint64_t v, size_t width) {
    if (width > out_.size() - pos_) fail_internal_invariant("fast tokenizer write past layout");
    for (size_t i = 0; i < width; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * i));
    pos_ += width;
  }
  void put_bytes(const uint8_t* p, size_t n) {
    if (n > out_.size() - pos_) fail_internal_invariant("fast tokenizer write past layout");
    if (n) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

// Running-sum offset table over per-state counts, saturating at u32 max.
template <class CountOf>
void put_offsets(SpanWriter& w, std::span<const lexer::DFAState> states, CountOf count_of) {
  uint32_t acc = 0;
  w.put(0, 4);
  for (const lexer::DFAState& s : states) {
    const uint64_t next = uint64_t{acc} + count_of(s);
    acc = saturating_u32(next);
    w.put(acc, 4);
  }
}

void put_set_ids(SpanWriter& w, std::span<const lexer::DFAState> states, bool finalizers,
                 size_t width) {
  for (const lexer::DFAState& s : states) {
    const BitSet& set = finalizers ? s.finalizers : s.possible_future_group_ids;
    for (uint64_t id : set.iter_ones()) w.put(id, width);
  }
}

}  // namespace

size_t FastTokenizerLayout::transition_prefix_len() const {
  return 36 + 4 * state_count + 32 * size_t{terminal_count} + transition_count +
         transition_count * state_id_width;
}

FastTokenizerLayout fast_layout(const Tokenizer& tok, std::span<const lexer::DFAState> states) {
  FastTokenizerLayout l;
  l.state_count = states.size();
  for (const lexer::DFAState& s : states) {
    l.transition_count += s.transitions.size();
    l.epsilon_count += s.epsilon_targets.size();
    l.finalizer_count += s.finalizers.count_ones();
    l.future_count += s.possible_future_group_ids.count_ones();
  }
  l.terminal_count = tok.num_terminals;
  l.state_id_width = fast_id_width(l.state_count);
  l.terminal_id_width = fast_id_width(l.terminal_count);
  const size_t n = l.state_count;
  l.total_len = 48 + 16 * n + 32 * size_t{l.terminal_count} + l.transition_count +
                (l.transition_count + l.epsilon_count) * l.state_id_width +
                (l.finalizer_count + l.future_count) * l.terminal_id_width;
  return l;
}

bool fast_form_uses_own_dfa(const Tokenizer& tok) {
  return !tok.packed_runtime_transitions && shared_empty(tok.packed_runtime_transition_segments) &&
         shared_empty(tok.compressed_transition_segments) && !tok.packed_runtime_metadata &&
         shared_empty(tok.packed_runtime_metadata_segments) &&
         shared_empty(tok.packed_compressed_transition_segments);
}

lexer::DFA fast_form_source_dfa(const Tokenizer& tok) {
  if (fast_form_uses_own_dfa(tok)) return tok.dfa;
  // Gather every physical state from whatever storage answers for it.
  const uint32_t n = tok.num_states();
  const uint32_t g = tok.num_terminals;
  lexer::DFA out(n);
  out.ensure_group_capacity(std::max<size_t>(g, tok.dfa.num_groups()));
  const std::vector<U8Set>& groups = tok.dfa.group_id_to_u8set();
  for (size_t i = 0; i < groups.size(); ++i) out.set_group_u8set(static_cast<uint32_t>(i), groups[i]);
  std::vector<lexer::ByteTarget> row;
  for (uint32_t s = 0; s < n; ++s) {
    row.clear();
    TokenizerTransitionsIter it = tok.transitions_from(s);
    while (std::optional<TransitionPair> p = it.next()) row.emplace_back(p->first, p->second);
    out.set_transitions_from_sorted_entries(s, row);
    const size_t groups_len = out.num_groups();
    BitSet fin(groups_len), fut(groups_len);
    for (uint64_t t : tok.state_finalizers(s).iter_ones())
      if (t < groups_len) fin.set(t);
    for (uint64_t t : tok.state_futures(s).iter_ones())
      if (t < groups_len) fut.set(t);
    out.overwrite_state_metadata(s, std::move(fin), std::move(fut));
    if (const std::optional<PackedMetaLocation> loc = packed_metadata_location(tok, s)) {
      for (uint32_t t : packed_epsilon_targets(*loc)) out.add_epsilon_transition(s, t + loc->state_offset);
    } else if (s < tok.dfa.num_states()) {
      for (uint32_t t : tok.dfa.states()[s].epsilon_targets) out.add_epsilon_transition(s, t);
    }
  }
  return out;
}

std::optional<FastTokenizerLayout> fast_layout_for_write(const Tokenizer& tok) {
  if (!shared_empty(tok.compressed_transition_segments) ||
      !shared_empty(tok.packed_compressed_transition_segments))
    return std::nullopt;
  if (fast_form_uses_own_dfa(tok)) return fast_layout(tok, tok.dfa.states());
  const lexer::DFA dfa = fast_form_source_dfa(tok);
  return fast_layout(tok, dfa.states());
}

Result<void> write_fast_bytes_for_dfa(const Tokenizer& tok, const lexer::DFA& dfa,
                                      const FastTokenizerLayout& layout, std::span<uint8_t> out,
                                      bool transition_prefix_only) {
  const size_t expected = transition_prefix_only ? layout.transition_prefix_len() : layout.total_len;
  if (out.size() != expected)
    return Error::serialization(
        "fast tokenizer output has length " + std::to_string(out.size()) + ", expected " +
        std::to_string(expected));
  const std::span<const lexer::DFAState> states = dfa.states();
  const uint32_t g = tok.num_terminals;
  const size_t s_w = layout.state_id_width;
  const size_t w_w = layout.terminal_id_width;
  if (dfa.num_groups() < g) fail_internal_invariant("fast tokenizer group index out of range");
  SpanWriter w(out);
  w.put_bytes(reinterpret_cast<const uint8_t*>("TKF2"), 4);
  w.put(g, 4);
  w.put(saturating_u32(layout.state_count), 4);
  w.put(saturating_u32(layout.transition_count), 4);
  w.put(saturating_u32(layout.epsilon_count), 4);
  w.put(saturating_u32(layout.finalizer_count), 4);
  w.put(saturating_u32(layout.future_count), 4);
  w.put(s_w, 1);
  w.put(w_w, 1);
  w.put(0, 1);
  w.put(0, 1);
  // Group byte sets: bit (b mod 8) of byte (b div 8).
  for (uint32_t gi = 0; gi < g; ++gi) {
    const U8Set& set = dfa.group_id_to_u8set()[gi];
    for (int half = 0; half < 2; ++half) {
      const U8Set::Half h = half == 0 ? set.lo : set.hi;
      for (int i = 0; i < 16; ++i) w.put(static_cast<uint8_t>(h >> (8 * i)), 1);
    }
  }
  // TODO: copy packed run-time transition arrays as blocks once that
  // storage lands; writing from the materialized DFA gives the same bytes.
  put_offsets(w, states, [](const lexer::DFAState& s) { return s.transitions.size(); });
  for (const lexer::DFAState& s : states)
    for (const auto& e : s.transitions) w.put(e.byte, 1);
  for (const lexer::DFAState& s : states)
    for (const auto& e : s.transitions) w.put(e.value, s_w);
  if (transition_prefix_only) return {};
  put_offsets(w, states, [](const lexer::DFAState& s) { return s.epsilon_targets.size(); });
  for (const lexer::DFAState& s : states)
    for (uint32_t t : s.epsilon_targets) w.put(t, s_w);
  put_offsets(w, states, [](const lexer::DFAState& s) { return s.finalizers.count_ones(); });
  put_set_ids(w, states, true, w_w);
  put_offsets(w, states,
              [](const lexer::DFAState& s) { return s.possible_future_group_ids.count_ones(); });
  put_set_ids(w, states, false, w_w);
  return {};
}

Result<void> write_fast_bytes_with_layout(const Tokenizer& tok, const FastTokenizerLayout& layout,
                                          std::span<uint8_t> out) {
  if (!shared_empty(tok.compressed_transition_segments) ||
      !shared_empty(tok.packed_compressed_transition_segments))
    return Error::serialization("direct fast tokenizer write requires materialized transitions");
  if (fast_form_uses_own_dfa(tok)) return write_fast_bytes_for_dfa(tok, tok.dfa, layout, out, false);
  const lexer::DFA dfa = fast_form_source_dfa(tok);
  return write_fast_bytes_for_dfa(tok, dfa, layout, out, false);
}

namespace {
template <class F>
auto with_source_dfa(const Tokenizer& tok, F&& f) {
  if (fast_form_uses_own_dfa(tok)) return f(tok.dfa);
  const lexer::DFA dfa = fast_form_source_dfa(tok);
  return f(dfa);
}
}  // namespace

std::vector<uint8_t> to_fast_bytes(const Tokenizer& tok) {
  return with_source_dfa(tok, [&](const lexer::DFA& dfa) {
    const FastTokenizerLayout layout = fast_layout(tok, dfa.states());
    std::vector<uint8_t> out(layout.total_len);
    if (!write_fast_bytes_for_dfa(tok, dfa, layout, out, false).ok())
      fail_internal_invariant("exact fast tokenizer layout should always write successfully");
    return out;
  });
}

std::vector<uint8_t> to_fast_bytes_with_packed_metadata(const Tokenizer& tok) {
  return with_source_dfa(tok, [&](const lexer::DFA& dfa) {
    const FastTokenizerLayout layout = fast_layout(tok, dfa.states());
    std::vector<uint8_t> out(layout.transition_prefix_len());
    if (!write_fast_bytes_for_dfa(tok, dfa, layout, out, true).ok())
      fail_internal_invariant("exact TKF3 transition-prefix layout should always write successfully");
    std::memcpy(out.data(), "TKF3", 4);
    // Only an answer already computed is recorded; writing never computes it.
    if (tok.scalar_deterministic_dispatch_cache.is_filled() &&
        tok.scalar_deterministic_dispatch_cache.get_or_init([] { return false; }))
      out[30] |= kFastScalarDispatchFlag;
    encode_fast_packed_metadata(fast_packed_metadata_artifact(dfa.states()), out);
    return out;
  });
}

void mark_fast_wire_scalar_deterministic_dispatch(std::span<uint8_t> form) {
  if (form.size() < 31 || std::memcmp(form.data(), "TKF3", 4) != 0)
    fail_internal_invariant("scalar-dispatch fast-wire flag requires a TKF3 payload");
  form[30] |= kFastScalarDispatchFlag;
}

FastRowTable fast_row_table(size_t state_count,
                            const std::function<void(size_t, std::vector<uint32_t>&)>& list_of) {
  FastRowTable t;
  t.row_ids.reserve(state_count);
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> seen;
  std::vector<uint32_t> list;
  for (size_t i = 0; i < state_count; ++i) {
    list.clear();
    list_of(i, list);
    const auto [it, inserted] = seen.try_emplace(list, static_cast<uint32_t>(t.rows.size()));
    if (inserted) t.rows.push_back(list);
    t.row_ids.push_back(it->second);
  }
  return t;
}

FastPackedMetadataArtifact fast_packed_metadata_artifact(std::span<const lexer::DFAState> states) {
  FastPackedMetadataArtifact a;
  auto rows_of = [&](bool finalizers) {
    return fast_row_table(states.size(), [&](size_t i, std::vector<uint32_t>& out) {
      const BitSet& set = finalizers ? states[i].finalizers : states[i].possible_future_group_ids;
      for (uint64_t id : set.iter_ones()) out.push_back(static_cast<uint32_t>(id));
    });
  };
  FastRowTable fin = rows_of(true);
  FastRowTable fut = rows_of(false);
  a.finalizer_rows = std::move(fin.rows);
  a.finalizer_row_ids = std::move(fin.row_ids);
  a.future_rows = std::move(fut.rows);
  a.future_row_ids = std::move(fut.row_ids);
  a.epsilon_offsets.push_back(0);
  for (size_t i = 0; i < states.size(); ++i) {
    const std::vector<uint32_t>& eps = states[i].epsilon_targets;
    if (eps.empty()) continue;
    a.epsilon_states.push_back(static_cast<uint32_t>(i));
    a.epsilon_targets.insert(a.epsilon_targets.end(), eps.begin(), eps.end());
    a.epsilon_offsets.push_back(saturating_u32(a.epsilon_targets.size()));
  }
  return a;
}

namespace {
void put_u32_seq(ByteWriter& w, std::span<const uint32_t> v) {
  w.write_u64(v.size());
  for (uint32_t x : v) w.write_u32(x);
}
void put_rows(ByteWriter& w, const std::vector<std::vector<uint32_t>>& rows) {
  w.write_u64(rows.size());
  for (const auto& r : rows) put_u32_seq(w, r);
}

const std::string kEof(kRecordEofError);

bool get_u32_seq(ByteReader& r, std::vector<uint32_t>& out, std::string& err) {
  const std::optional<uint64_t> n = r.read_u64();
  if (!n) return err = kEof, false;
  if (*n > r.remaining() / 4) return err = kEof, false;  // the bytes cannot back the count
  out.resize(static_cast<size_t>(*n));
  for (uint32_t& x : out) x = *r.read_u32();
  return true;
}
bool get_rows(ByteReader& r, std::vector<std::vector<uint32_t>>& out, std::string& err) {
  const std::optional<uint64_t> n = r.read_u64();
  if (!n) return err = kEof, false;
  if (*n > r.remaining() / 8) return err = kEof, false;  // each row has at least its count
  out.resize(static_cast<size_t>(*n));
  for (auto& row : out)
    if (!get_u32_seq(r, row, err)) return false;
  return true;
}
}  // namespace

void encode_fast_packed_metadata(const FastPackedMetadataArtifact& a, std::vector<uint8_t>& out) {
  ByteWriter w(out);
  put_rows(w, a.finalizer_rows);
  put_u32_seq(w, a.finalizer_row_ids);
  put_rows(w, a.future_rows);
  put_u32_seq(w, a.future_row_ids);
  put_u32_seq(w, a.epsilon_states);
  put_u32_seq(w, a.epsilon_offsets);
  put_u32_seq(w, a.epsilon_targets);
}

Result<FastPackedMetadataArtifact> decode_fast_packed_metadata(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  FastPackedMetadataArtifact a;
  std::string err;
  if (!get_rows(r, a.finalizer_rows, err) || !get_u32_seq(r, a.finalizer_row_ids, err) ||
      !get_rows(r, a.future_rows, err) || !get_u32_seq(r, a.future_row_ids, err) ||
      !get_u32_seq(r, a.epsilon_states, err) || !get_u32_seq(r, a.epsilon_offsets, err) ||
      !get_u32_seq(r, a.epsilon_targets, err))
    return Error::serialization(err);
  return a;
}

}  // namespace kestrum::tokenizer
