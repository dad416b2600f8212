// Raw tokenizer form reader. Entry: from_fast_bytes / from_fast_bytes_backed;
// decode_fast() validates a fast form into flat arrays, assemble() turns
// them into a tokenizer.
#include "tokenizer/tokenizer_raw_read.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/diag.h"

#include <algorithm>
#include "tbb/parallel_for.h"
#include "tbb/task_arena.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "tokenizer/tokenizer_packed.h"
#include "tokenizer/tokenizer_packed_meta.h"
#include "tokenizer/tokenizer_packed_rows.h"

namespace kestrum::tokenizer {
namespace {

using Clock = std::chrono::steady_clock;

// From this many 32-bit targets on, the range check runs on the task pool.
constexpr size_t kParallelTargetCheckMin = 100000;

Error err(std::string text) { return Error::serialization(std::move(text)); }

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t load_u64(const uint8_t* p) { return uint64_t{load_u32(p)} | uint64_t{load_u32(p + 4)} << 32; }
uint32_t load_id(const uint8_t* p, size_t width) {
  return width == 2 ? static_cast<uint32_t>(p[0] | p[1] << 8) : load_u32(p);
}

// Forward cursor over the form; each take checks the end position.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b, size_t pos) : b_(b), pos_(pos) {}
  // `n` bytes, or none when the form ends first.
  std::optional<const uint8_t*> take(size_t n) {
    if (n > b_.size() - pos_) return std::nullopt;
    const uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_;
};

// N + 1 u32 offsets starting at 0, ending at `last` and never decreasing.
Result<std::vector<uint32_t>> read_offsets(Cursor& c, uint32_t n, uint32_t last,
                                           const char* invalid_text) {
  const uint64_t count = uint64_t{n} + 1;
  if (count > SIZE_MAX / 4) return err("fast tokenizer vector overflow");
  const std::optional<const uint8_t*> p = c.take(static_cast<size_t>(count * 4));
  if (!p) return err("truncated fast tokenizer vector");
  std::vector<uint32_t> v(static_cast<size_t>(count));
  for (size_t i = 0; i < v.size(); ++i) v[i] = load_u32(*p + 4 * i);
  if (v.front() != 0 || v.back() != last) return err(invalid_text);
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] < v[i - 1]) return err(invalid_text);
  return v;
}

// `count` ids of `width` bytes widened to u32.
Result<std::vector<uint32_t>> read_ids(Cursor& c, uint32_t count, size_t width) {
  const std::optional<const uint8_t*> p = c.take(size_t{count} * width);
  if (!p)
    return err(width == 2 ? "truncated fast tokenizer u16 vector" : "truncated fast tokenizer vector");
  std::vector<uint32_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = load_id(*p + width * i, width);
  return v;
}

bool u32_range_below(const uint8_t* p, size_t count, uint32_t bound) {
  for (size_t i = 0; i < count; ++i)
    if (load_u32(p + 4 * i) >= bound) return false;
  return true;
}

// Large tables are checked in 1 MiB chunks on the task pool; a failing
// chunk stops the others before their next chunk. Same answer as the scan.
bool u32_values_all_below(std::span<const uint8_t> bytes, uint32_t bound) {
  const size_t count = bytes.size() / 4;
  if (count < kParallelTargetCheckMin || tbb::this_task_arena::max_concurrency() < 2)
    return u32_range_below(bytes.data(), count, bound);
  constexpr size_t kChunk = (size_t{1} << 20) / 4;
  const size_t chunks = (count + kChunk - 1) / kChunk;
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    if (failed.load(std::memory_order_relaxed)) return;
    const size_t lo = c * kChunk;
    const size_t n = std::min(kChunk, count - lo);
    if (!u32_range_below(bytes.data() + 4 * lo, n, bound)) failed.store(true, std::memory_order_relaxed);
  });
  return !failed.load();
}

// A validated fast form in flat arrays (ids widened to u32).
struct DecodedFastForm {
  int version = 2;
  uint32_t g = 0, n = 0, t = 0, e = 0, f = 0, u = 0;
  size_t s_width = 4, w_width = 4;
  uint8_t flags = 0;
  std::vector<U8Set> groups;
  std::vector<uint32_t> trans_offsets;
  std::span<const uint8_t> trans_bytes;
  std::span<const uint8_t> trans_targets;  // t values of s_width bytes
  // Per-state metadata: finalizer/future row per state and the rows; the
  // epsilon edges in the packed listing (listed states ascending).
  FastRowTable finalizers, futures;
  std::vector<uint32_t> eps_states, eps_offsets, eps_targets;
  double groups_ms = 0, transitions_ms = 0, wire_ms = 0;
};

// Rows of a TKF1/TKF2 offset table, numbered by first use.
FastRowTable rows_from_table(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& ids) {
  return fast_row_table(offsets.size() - 1, [&](size_t i, std::vector<uint32_t>& out) {
    out.assign(ids.begin() + offsets[i], ids.begin() + offsets[i + 1]);
    // Rows are sets: keep them ascending and distinct like the writer's.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  });
}

bool rows_valid(const std::vector<std::vector<uint32_t>>& rows, uint32_t g) {
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)
      if (row[i] >= g || (i > 0 && row[i] <= row[i - 1])) return false;
  }
  return true;
}

Result<DecodedFastForm> decode_fast(std::span<const uint8_t> b) {
  DecodedFastForm fp;
  fp.version = b[3] - '0';
  fp.g = load_u32(b.data() + 4);
  fp.n = load_u32(b.data() + 8);
  fp.t = load_u32(b.data() + 12);
  fp.e = load_u32(b.data() + 16);
  fp.f = load_u32(b.data() + 20);
  fp.u = load_u32(b.data() + 24);
  if (fp.n == 0) return err("fast tokenizer has no states");
  Cursor c(b, kFastV1HeaderLen);
  if (fp.version != 1) {
    static const char* const kTruncated[4] = {
        "truncated fast tokenizer state-id width", "truncated fast tokenizer terminal-id width",
        "truncated fast tokenizer flags", "truncated fast tokenizer reserved byte"};
    uint8_t h[4];
    for (int i = 0; i < 4; ++i) {
      const std::optional<const uint8_t*> p = c.take(1);
      if (!p) return err(kTruncated[i]);
      h[i] = **p;
    }
    fp.s_width = h[0];
    fp.w_width = h[1];
    fp.flags = h[2];
    const uint8_t max_flags = fp.version == 3 ? kFastScalarDispatchFlag : 0;
    if ((h[0] != 2 && h[0] != 4) || (h[1] != 2 && h[1] != 4) || h[3] != 0 || h[2] > max_flags)
      return err("invalid fast tokenizer id widths or flags");
    if (fp.s_width == 2 && fp.n > 65536)
      return err("fast tokenizer u16 state ids cannot address all states");
    if (fp.w_width == 2 && fp.g > 65536)
      return err("fast tokenizer u16 terminal ids cannot address all terminals");
  }
  Clock::time_point t0 = Clock::now();
  // Checked against the bytes before reserving: 32 bytes per group.
  if (fp.g > c.remaining() / 32) return err("truncated fast tokenizer groups");
  fp.groups.resize(fp.g);
  for (U8Set& set : fp.groups) {
    const uint8_t* p = *c.take(32);
    set.lo = U8Set::Half{load_u64(p)} | U8Set::Half{load_u64(p + 8)} << 64;
    set.hi = U8Set::Half{load_u64(p + 16)} | U8Set::Half{load_u64(p + 24)} << 64;
  }
  fp.groups_ms = ms_since(t0);
  t0 = Clock::now();
  Result<std::vector<uint32_t>> offs =
      read_offsets(c, fp.n, fp.t, "invalid fast tokenizer transition offsets");
  if (!offs) return std::move(offs).error();
  fp.trans_offsets = std::move(offs).value();
  const std::optional<const uint8_t*> tb = c.take(fp.t);
  if (!tb) return err("truncated fast tokenizer transition bytes");
  fp.trans_bytes = {*tb, fp.t};
  const size_t target_len = size_t{fp.t} * fp.s_width;
  const std::optional<const uint8_t*> tt = c.take(target_len);
  if (!tt) return err("truncated fast tokenizer targets");
  fp.trans_targets = {*tt, target_len};
  bool targets_ok = true;
  if (fp.s_width == 2) {
    targets_ok = u16_values_all_below(fp.trans_targets, fp.n);
  } else {
    targets_ok = u32_values_all_below(fp.trans_targets, fp.n);
  }
  if (!targets_ok) return err("fast tokenizer transition target out of range");
  fp.transitions_ms = ms_since(t0);

  if (fp.version == 3) {
    Result<FastPackedMetadataArtifact> rec = decode_fast_packed_metadata(c.rest());
    if (!rec) return err("invalid TKF3 metadata: " + rec.error().message());
    FastPackedMetadataArtifact& a = rec.value();
    bool ok = a.finalizer_row_ids.size() == fp.n && a.future_row_ids.size() == fp.n &&
              a.epsilon_offsets.size() == a.epsilon_states.size() + 1 &&
              a.epsilon_offsets.front() == 0 && a.epsilon_offsets.back() == a.epsilon_targets.size();
    for (size_t i = 1; ok && i < a.epsilon_offsets.size(); ++i)
      ok = a.epsilon_offsets[i] >= a.epsilon_offsets[i - 1];
    for (size_t i = 0; ok && i < a.epsilon_states.size(); ++i)
      ok = a.epsilon_states[i] < fp.n && (i == 0 || a.epsilon_states[i] > a.epsilon_states[i - 1]);
    for (size_t i = 0; ok && i < a.epsilon_targets.size(); ++i) ok = a.epsilon_targets[i] < fp.n;
    for (size_t i = 0; ok && i < fp.n; ++i)
      ok = a.finalizer_row_ids[i] < a.finalizer_rows.size() && a.future_row_ids[i] < a.future_rows.size();
    ok = ok && rows_valid(a.finalizer_rows, fp.g) && rows_valid(a.future_rows, fp.g);
    if (!ok) return err("invalid TKF3 packed metadata");
    fp.finalizers = {std::move(a.finalizer_rows), std::move(a.finalizer_row_ids)};
    fp.futures = {std::move(a.future_rows), std::move(a.future_row_ids)};
    fp.eps_states = std::move(a.epsilon_states);
    fp.eps_offsets = std::move(a.epsilon_offsets);
    fp.eps_targets = std::move(a.epsilon_targets);
    return fp;
  }

  t0 = Clock::now();
  struct Table {
    uint32_t count;
    size_t width;
    std::vector<uint32_t> offsets, values;
  };
  Table tables[3] = {{fp.e, fp.s_width, {}, {}}, {fp.f, fp.w_width, {}, {}}, {fp.u, fp.w_width, {}, {}}};
  for (Table& tab : tables) {
    Result<std::vector<uint32_t>> o =
        read_offsets(c, fp.n, tab.count, "invalid fast tokenizer metadata offsets");
    if (!o) return std::move(o).error();
    tab.offsets = std::move(o).value();
    Result<std::vector<uint32_t>> v = read_ids(c, tab.count, tab.width);
    if (!v) return std::move(v).error();
    tab.values = std::move(v).value();
  }
  fp.wire_ms = ms_since(t0);
  if (c.remaining() != 0) return err("trailing bytes in fast tokenizer");
  for (uint32_t t : tables[0].values)
    if (t >= fp.n) return err("fast tokenizer epsilon target out of range");
  for (int k = 1; k < 3; ++k)
    for (uint32_t id : tables[k].values)
      if (id >= fp.g) return err("fast tokenizer terminal id out of range");
  fp.finalizers = rows_from_table(tables[1].offsets, tables[1].values);
  fp.futures = rows_from_table(tables[2].offsets, tables[2].values);
  const std::vector<uint32_t>& eo = tables[0].offsets;
  fp.eps_offsets.push_back(0);
  for (uint32_t i = 0; i < fp.n; ++i) {
    if (eo[i] == eo[i + 1]) continue;
    fp.eps_states.push_back(i);
    fp.eps_offsets.push_back(eo[i + 1]);
  }
  fp.eps_targets = std::move(tables[0].values);
  return fp;
}

// Builds the tokenizer: a one-state placeholder DFA holding the group byte
// sets, packed run-time transitions (bytes and targets borrowed from
// `backing` when given) and packed metadata with shared rows. A row is a
// bit set over G, so a small form with many distinct rows and a huge
// terminal count could inflate far beyond its own size; such a form is
// refused.
Result<Tokenizer> assemble(DecodedFastForm& fp, std::span<const uint8_t> form,
                           const std::optional<SharedBytes>& backing, size_t offset) {
  const unsigned __int128 row_bytes =
      static_cast<unsigned __int128>(fp.finalizers.rows.size() + fp.futures.rows.size()) *
      ((uint64_t{fp.g} + 63) / 64) * 8;
  if (row_bytes > static_cast<unsigned __int128>(form.size()) * 64 + (size_t{64} << 20))
    return err("fast tokenizer metadata too large to expand");
  // Rows must be strictly ascending by byte: lookups binary-search them and
  // the transition iterator walks them in order.
  for (uint32_t s = 0; s < fp.n; ++s)
    for (uint32_t i = fp.trans_offsets[s] + 1; i < fp.trans_offsets[s + 1]; ++i)
      if (fp.trans_bytes[i] <= fp.trans_bytes[i - 1])
        return err("invalid fast tokenizer transition offsets");

  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(fp.g);
  for (uint32_t g = 0; g < fp.g; ++g) dfa.set_group_u8set(g, fp.groups[g]);

  auto trans = std::make_shared<PackedRuntimeTransitions>();
  trans->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(fp.trans_offsets));
  if (backing) {
    const size_t bytes_at = offset + static_cast<size_t>(fp.trans_bytes.data() - form.data());
    const size_t targets_at = offset + static_cast<size_t>(fp.trans_targets.data() - form.data());
    trans->bytes = PackedRuntimeBytes(PackedBacked{*backing, bytes_at, fp.t});
    trans->targets = PackedRuntimeTargets::backed(PackedBacked{*backing, targets_at, fp.t}, fp.s_width);
  } else {
    trans->bytes = PackedRuntimeBytes::owned(
        std::vector<uint8_t>(fp.trans_bytes.begin(), fp.trans_bytes.end()));
    if (fp.s_width == 2) {
      std::vector<uint16_t> t(fp.t);
      for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(load_id(fp.trans_targets.data() + 2 * i, 2));
      trans->targets = PackedRuntimeTargets(std::make_shared<const std::vector<uint16_t>>(std::move(t)));
    } else {
      std::vector<uint32_t> t(fp.t);
      for (size_t i = 0; i < t.size(); ++i) t[i] = load_u32(fp.trans_targets.data() + 4 * i);
      trans->targets = PackedRuntimeTargets(std::make_shared<const std::vector<uint32_t>>(std::move(t)));
    }
  }

  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = fp.n;
  auto bitsets = [&](const std::vector<std::vector<uint32_t>>& rows) {
    auto out = std::make_shared<std::vector<BitSet>>();
    out->reserve(rows.size());
    for (const auto& row : rows) out->push_back(BitSet::from_sparse_u32(fp.g, row));
    return out;
  };
  const size_t fin_rows = fp.finalizers.rows.size();
  const size_t fut_rows = fp.futures.rows.size();
  meta->finalizer_row_ids = packed_row_ids_from_u32(std::move(fp.finalizers.row_ids), fin_rows);
  meta->finalizer_rows = bitsets(fp.finalizers.rows);
  // Rows are ascending and distinct (checked or normalised on decode), so
  // the lists are the rows themselves.
  meta->finalizer_lists =
      std::make_shared<const std::vector<std::vector<uint32_t>>>(std::move(fp.finalizers.rows));
  meta->future_row_ids = packed_row_ids_from_u32(std::move(fp.futures.row_ids), fut_rows);
  meta->future_rows = bitsets(fp.futures.rows);
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(fp.eps_states));
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(fp.eps_offsets));
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>(std::move(fp.eps_targets));

  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), fp.g, nullptr);
  tok.packed_runtime_transitions = std::move(trans);
  tok.packed_runtime_metadata = std::move(meta);
  if (fp.version == 3 && (fp.flags & kFastScalarDispatchFlag))
    tok.scalar_deterministic_dispatch_cache.get_or_init([] { return true; });
  return tok;
}

Result<Tokenizer> from_fast_bytes_impl(std::span<const uint8_t> b,
                                      const std::optional<SharedBytes>& backing, size_t offset) {
  const bool profile = std::getenv("KESTRUM_PROFILE_SERIALIZATION") != nullptr;
  const Clock::time_point start = Clock::now();
  if (b.size() < 4) return err("invalid fast tokenizer header");
  const std::string_view tag(reinterpret_cast<const char*>(b.data()), 4);
  // TODO: the huge ("TKS3"), packed record ("TKP1") and segment ("TKS2")
  // forms get their readers later; until then they are refused.
  if (tag == "TKS2" && b.size() < 36) return err("invalid compressed tokenizer header");
  if (b.size() < kFastV1HeaderLen || (tag != "TKF1" && tag != "TKF2" && tag != "TKF3"))
    return err("invalid fast tokenizer header");
  Result<DecodedFastForm> parts = decode_fast(b);
  if (!parts) return std::move(parts).error();
  DecodedFastForm& fp = parts.value();
  const size_t fin_rows = fp.finalizers.rows.size(), fut_rows = fp.futures.rows.size();
  const size_t eps_rows = fp.eps_states.size();
  const Clock::time_point build_start = Clock::now();
  auto nonempty = [&](const FastRowTable& rt) {
    size_t k = 0;
    for (uint32_t id : rt.row_ids) k += !rt.rows[id].empty();
    return k;
  };
  const size_t fin_nonempty = profile ? nonempty(fp.finalizers) : 0;
  const size_t fut_nonempty = profile ? nonempty(fp.futures) : 0;
  Result<Tokenizer> tok = assemble(fp, b, backing, offset);
  if (tok && profile) {
    const double build_ms = ms_since(build_start);
    if (fp.version == 3) {
      std::fprintf(stderr,
                   "[kestrum/profile][tokenizer_tkf3_decode] states=%u transitions=%u "
                   "final_rows=%zu future_rows=%zu metadata_ms=%.3f total_ms=%.3f\n",
                   fp.n, fp.t, fin_rows, fut_rows, build_ms,
                   ms_since(start));
    } else {
      std::fprintf(stderr,
                   "[kestrum/profile][tokenizer_fast_decode] states=%u transitions=%u epsilon=%u "
                   "epsilon_rows=%zu finalizers=%u finalizer_rows=%zu futures=%u future_rows=%zu "
                   "dfa_groups_ms=%.3f transitions_ms=%.3f metadata_wire_ms=%.3f "
                   "metadata_build_ms=%.3f total_ms=%.3f\n",
                   fp.n, fp.t, fp.e, eps_rows, fp.f, fin_nonempty, fp.u, fut_nonempty, fp.groups_ms, fp.transitions_ms, fp.wire_ms, build_ms,
                   ms_since(start));
    }
  }
  return tok;
}

}  // namespace

bool u16_values_all_below(std::span<const uint8_t> bytes, size_t bound) {
  if (bound > 65535) return true;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (static_cast<size_t>(bytes[i] | bytes[i + 1] << 8) >= bound) return false;
  return true;
}

Result<Tokenizer> from_fast_bytes(std::span<const uint8_t> bytes) { return from_fast_bytes_impl(bytes, std::nullopt, 0); }

Result<Tokenizer> from_fast_bytes_backed(std::span<const uint8_t> bytes, SharedBytes backing,
                                         size_t offset) {
  if (bytes.size() > SIZE_MAX - offset) return err("fast tokenizer backing range overflow");
  if (offset > backing.size() || bytes.size() > backing.size() - offset)
    return err("fast tokenizer section is outside artifact backing");
  if (bytes.data() != backing.data() + offset)
    return err("fast tokenizer section does not match artifact backing");
  return from_fast_bytes_impl(bytes, std::move(backing), offset);
}

}  // namespace kestrum::tokenizer
