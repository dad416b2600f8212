// The "GTC3" container, its action, goto, advance and metadata sections.
// Entry points: to_compact_bytes*, from_compact_bytes_deferred*; the section
// codecs are exposed for tests and for callers that store sections apart.
#include "parse_table/glr_table_compact.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <absl/hash/hash.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/env.h"
#include "base/fork_join.h"
#include "base/invariant.h"

namespace kestrum::parse_table {

namespace {

constexpr std::uint32_t kMagicGtc3 = 0x33435447;  // "GTC3"
constexpr std::uint32_t kMagicGtc2 = 0x32435447;  // "GTC2"
constexpr std::uint32_t kMagicGsa1 = 0x31415347;  // "GSA1"
constexpr std::uint32_t kMagicGta1 = 0x31415447;  // "GTA1"
constexpr std::uint32_t kMagicGtm2 = 0x324D5447;  // "GTM2"

constexpr std::size_t kParallelEncodeStates = 1024;
constexpr std::size_t kParallelDecodeBytes = 131072;
constexpr std::size_t kSimpleFormMinRows = 512;
constexpr std::size_t kChunkedFormMinRows = 8192;
constexpr std::size_t kSimpleChunkMinRows = 64;
constexpr std::size_t kMaxChunks = 16;

int pool_threads() { return tbb::this_task_arena::max_concurrency(); }

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t load_u64(const std::uint8_t* p) {
  return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}

Error text_error(std::string text) { return Error::serialization(std::move(text)); }

// Runs the two closures in parallel or one after the other.
template <class A, class B>
auto both(bool parallel, A&& a, B&& b) {
  if (parallel) return fork_join(std::forward<A>(a), std::forward<B>(b));
  auto ra = a();
  auto rb = b();
  return std::make_pair(std::move(ra), std::move(rb));
}

}  // namespace

// ---------------------------------------------------------------------------
// Advance section.

CompactAdvance CompactAdvance::from_rows(const std::vector<BitSet>& rows) {
  CompactAdvance out;
  const std::uint64_t len = rows.empty() ? 0 : rows.front().len();
  check_invariant(len <= std::numeric_limits<std::uint32_t>::max(),
                  "GLR advance bitset width should fit u32");
  out.bit_len = static_cast<std::uint32_t>(len);
  struct Key {
    const BitSet* bits;
    bool operator==(const Key& o) const { return *bits == *o.bits; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return absl::Hash<BitSet>()(*k.bits); }
  };
  std::unordered_map<Key, std::uint32_t, KeyHash> index;
  out.row_ids.reserve(rows.size());
  for (const auto& row : rows) {
    auto [it, inserted] =
        index.try_emplace(Key{&row}, static_cast<std::uint32_t>(out.unique_rows.size()));
    if (inserted) {
      std::vector<std::uint32_t> ones;
      for (std::uint64_t b : row.iter_ones()) ones.push_back(static_cast<std::uint32_t>(b));
      out.unique_rows.push_back(std::move(ones));
    }
    out.row_ids.push_back(it->second);
  }
  return out;
}

Result<std::vector<BitSet>> CompactAdvance::into_rows(std::uint32_t num_terminals) const {
  std::vector<BitSet> rows;
  if (row_ids.empty() && unique_rows.empty()) return rows;
  if (bit_len < num_terminals)
    return text_error("compact GLR advance width " + std::to_string(bit_len) +
                      " is smaller than " + std::to_string(num_terminals) + " terminals");
  // Every expanded row costs bit_len bits whatever the input size: bound the
  // total before allocating.
  const std::uint64_t count = std::uint64_t{row_ids.size()} + unique_rows.size();
  if (bit_len != 0 && count > kMaxLoadedTableCells / bit_len)
    return text_error("compact GLR advance exceeds the load size limit: " +
                      std::to_string(count) + " rows of width " + std::to_string(bit_len));
  std::vector<BitSet> unique;
  unique.reserve(unique_rows.size());
  for (const auto& ones : unique_rows) {
    BitSet b(bit_len);
    for (std::uint32_t i : ones) {
      if (i >= bit_len)
        return text_error("compact GLR advance terminal " + std::to_string(i) +
                          " is out of range for width " + std::to_string(bit_len));
      b.set(i);
    }
    unique.push_back(std::move(b));
  }
  rows.reserve(row_ids.size());
  for (std::uint32_t id : row_ids) {
    if (id >= unique.size()) return text_error("invalid compact GLR advance row id");
    rows.push_back(unique[id]);
  }
  return rows;
}

template <class Sink>
void CompactAdvance::write_record(Sink& out) const {
  out.write_u32(bit_len);
  write_u32_list(out, row_ids);
  out.write_u64(unique_rows.size());
  for (const auto& r : unique_rows) write_u32_list(out, r);
}

template void CompactAdvance::write_record<ByteWriter>(ByteWriter&) const;
template void CompactAdvance::write_record<RecordSizeCounter>(RecordSizeCounter&) const;

bool CompactAdvance::read_record(RecordDecoder& in, CompactAdvance& out) {
  auto w = in.reader().read_u32();
  if (!w) return in.fail_eof();
  out.bit_len = *w;
  if (!read_u32_list(in, out.row_ids)) return false;
  std::uint64_t n = 0;
  if (!in.read_count(n)) return false;
  if (!in.reader().fits(n, 8)) return in.fail_eof();
  out.unique_rows.assign(static_cast<std::size_t>(n), {});
  for (auto& r : out.unique_rows)
    if (!read_u32_list(in, r)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Metadata section.

namespace {

template <class Sink>
void write_meta_tail(Sink& out, const GLRTable& t) {
  out.write_u64(t.nonterminal_display_names.size());
  for (const auto& name : t.nonterminal_display_names) write_string_record(out, name);
  out.write_u32(static_cast<std::uint32_t>(t.construction));
  out.write_u32(static_cast<std::uint32_t>(t.admission_policy));
  out.write_u64(t.forwarded_shifts.size());
  for (const auto& [s, term] : t.forwarded_shifts) {
    out.write_u32(s);
    out.write_u32(term);
  }
  out.write_u64(t.control_terminals.size());
  for (std::uint32_t v : t.control_terminals) out.write_u32(v);
  out.write_u64(t.skip_terminals.size());
  for (std::uint32_t v : t.skip_terminals) out.write_u32(v);
  out.write_u64(t.direct_regular_wide_frontiers.size());
  for (const auto& d : t.direct_regular_wide_frontiers) write_wide_frontier_record(out, d);
}

// The full record (rules given) or the deferred one (first rule only).
template <class Sink>
void write_meta_record(Sink& out, const GLRTable& t, std::span<const Rule> rules,
                       bool deferred) {
  out.write_u32(t.num_states);
  out.write_u32(t.num_terminals);
  out.write_u32(t.num_rules);
  if (deferred) {
    out.write_u8(rules.empty() ? 0 : 1);
    if (!rules.empty()) write_rule_record(out, rules.front());
  } else {
    write_rules_record(out, rules);
  }
  write_meta_tail(out, t);
}

template <class Write>
std::vector<std::uint8_t> encode_sized(Write&& write) {
  RecordSizeCounter c;
  write(c);
  ByteWriter w;
  w.reserve(c.size());
  write(w);
  return w.take();
}

bool read_meta_fields(RecordDecoder& in, CompactTableMeta& m, bool deferred) {
  auto read_u32 = [&](std::uint32_t& v) {
    auto r = in.reader().read_u32();
    if (!r) return in.fail_eof();
    v = *r;
    return true;
  };
  if (!read_u32(m.num_states) || !read_u32(m.num_terminals) || !read_u32(m.num_rules))
    return false;
  if (deferred) {
    auto tag = in.reader().read_u8();
    if (!tag) return in.fail_eof();
    if (*tag > 1) return in.fail(record_option_tag_error(*tag));
    m.rules.clear();
    if (*tag == 1) {
      Rule r;
      if (!read_rule_record(in, r)) return false;
      m.rules.push_back(std::move(r));
    }
  } else if (!read_rules_record(in, m.rules)) {
    return false;
  }
  return read_string_list_record(in, m.nonterminal_display_names) &&
         read_construction_record(in, m.construction) &&
         read_admission_policy_record(in, m.admission_policy) &&
         read_forwarded_shifts_record(in, m.forwarded_shifts) &&
         read_u32_set_record(in, m.control_terminals) &&
         read_u32_set_record(in, m.skip_terminals) &&
         read_wide_frontiers_record(in, m.direct_regular_wide_frontiers);
}

}  // namespace

std::vector<std::uint8_t> encode_meta(const GLRTable& table, std::span<const Rule> rules) {
  if (rules.size() < kDeferredRulesThreshold) {
    return encode_sized([&](auto& out) { write_meta_record(out, table, rules, false); });
  }
  auto [rule_bytes, meta_bytes] = both(
      pool_threads() > 1,
      [&] { return encode_sized([&](auto& out) { write_rules_record(out, rules); }); },
      [&] {
        return encode_sized([&](auto& out) { write_meta_record(out, table, rules, true); });
      });
  check_invariant(rules.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "GLR rules serialization should succeed");
  ByteWriter w;
  w.reserve(kMetaDeferredHeaderBytes + rule_bytes.size() + meta_bytes.size());
  w.write_u32(kMagicGtm2);
  w.write_u32(static_cast<std::uint32_t>(rules.size()));
  w.write_u64(rule_bytes.size());
  w.write_u64(meta_bytes.size());
  w.write_bytes(rule_bytes);
  w.write_bytes(meta_bytes);
  return w.take();
}

Result<std::pair<CompactTableMeta, std::optional<DeferredRuleBytes>>> decode_meta_deferred(
    std::span<const std::uint8_t> bytes, const SharedBytes* backing, std::size_t offset) {
  using Out = std::pair<CompactTableMeta, std::optional<DeferredRuleBytes>>;
  if (bytes.size() < 4 || load_u32(bytes.data()) != kMagicGtm2) {
    RecordDecoder in(bytes);
    Out out;
    if (!read_meta_fields(in, out.first, false)) return text_error(in.error());
    return out;
  }
  if (bytes.size() < kMetaDeferredHeaderBytes)
    return text_error("truncated deferred GLR metadata header");
  const std::uint32_t count = load_u32(bytes.data() + 4);
  const std::uint64_t a = load_u64(bytes.data() + 8);
  const std::uint64_t b = load_u64(bytes.data() + 16);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (a > kMax - kMetaDeferredHeaderBytes)
    return text_error("deferred GLR metadata rules overflow");
  const std::uint64_t rules_end = kMetaDeferredHeaderBytes + a;
  if (b > kMax - rules_end) return text_error("deferred GLR metadata payload overflow");
  if (rules_end + b != bytes.size()) return text_error("invalid deferred GLR metadata lengths");

  Out out;
  RecordDecoder in(bytes.subspan(static_cast<std::size_t>(rules_end)));
  if (!read_meta_fields(in, out.first, true)) return text_error(in.error());
  if (count != out.first.num_rules)
    return text_error("deferred GLR metadata rule count mismatch");
  if ((count == 0) != out.first.rules.empty())
    return text_error("deferred GLR metadata first-rule mismatch");

  const auto rule_bytes =
      bytes.subspan(kMetaDeferredHeaderBytes, static_cast<std::size_t>(a));
  if (backing != nullptr) {
    if (offset > kMax - kMetaDeferredHeaderBytes)
      return text_error("deferred GLR rules backing offset overflow");
    const std::uint64_t start = std::uint64_t{offset} + kMetaDeferredHeaderBytes;
    if (a > kMax - start) return text_error("deferred GLR rules backing range overflow");
    if (start + a > backing->size() ||
        std::memcmp(backing->data() + start, rule_bytes.data(), rule_bytes.size()) != 0)
      return text_error("deferred GLR rules do not match artifact backing");
    out.second = DeferredRuleBytes::backed(*backing, static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(a));
  } else {
    out.second = DeferredRuleBytes::owned(rule_bytes);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Action section.

namespace {

// Variant indices of the simple kinds: Shift, Reduce, Split, Accept, Skip.
constexpr std::uint32_t kSimpleKindMask = 0xB9;

bool is_simple(const Action& a) {
  return ((kSimpleKindMask >> static_cast<std::uint32_t>(a.kind())) & 1) != 0;
}

// The chunk split: (first row, row count) per chunk.
std::vector<std::pair<std::size_t, std::size_t>> split_rows(std::size_t n, std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  for (std::size_t at = 0; at < n; at += size) chunks.emplace_back(at, std::min(size, n - at));
  return chunks;
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

void write_simple_row(ByteWriter& out, const ActionRow& row) {
  const std::size_t e = row.len();
  check_invariant(e <= std::numeric_limits<std::uint32_t>::max(),
                  "GLR action row has more than 2^32 - 1 entries");
  out.write_u32(static_cast<std::uint32_t>(e));
  row.for_each([&](std::uint32_t t, const Action& a) {
    out.write_u32(t);
    switch (a.kind()) {
      case Action::Kind::Shift: {
        const auto& s = *a.get_if<Action::Shift>();
        out.write_u8(0);
        out.write_u32(s.target);
        out.write_u8(s.replace ? 1 : 0);
        break;
      }
      case Action::Kind::Reduce: {
        const auto& r = *a.get_if<Action::Reduce>();
        out.write_u8(1);
        out.write_u32(r.nonterminal);
        out.write_u32(r.pop);
        break;
      }
      case Action::Kind::Accept:
        out.write_u8(2);
        break;
      case Action::Kind::Skip:
        out.write_u8(3);
        break;
      case Action::Kind::Split: {
        const auto& s = *a.get_if<Action::Split>();
        std::uint8_t flags = 0;
        if (s.shift) flags |= 1;
        if (s.shift && s.shift->replace) flags |= 2;
        if (s.accept) flags |= 4;
        out.write_u8(4);
        out.write_u8(flags);
        if (s.shift) out.write_u32(s.shift->target);
        check_invariant(s.reduces.size() <= std::numeric_limits<std::uint32_t>::max(),
                        "GLR split has more than 2^32 - 1 reductions");
        out.write_u32(static_cast<std::uint32_t>(s.reduces.size()));
        for (const auto& r : s.reduces) {
          out.write_u32(r.nonterminal);
          out.write_u32(r.pop);
        }
        break;
      }
      default:
        fail_internal_invariant(
            "internal error: entered unreachable code: simple-action precheck rejected "
            "complex action");
    }
  });
}

// Magic, row count, chunk descriptors, payloads: one allocation.
std::vector<std::uint8_t> assemble_chunks(
    std::uint32_t magic, std::size_t rows,
    const std::vector<std::pair<std::size_t, std::size_t>>& split,
    const std::vector<std::vector<std::uint8_t>>& payloads) {
  std::size_t total = 12 + 12 * payloads.size();
  for (const auto& p : payloads) total += p.size();
  ByteWriter w;
  w.reserve(total);
  w.write_u32(magic);
  w.write_u32(static_cast<std::uint32_t>(rows));
  w.write_u32(static_cast<std::uint32_t>(payloads.size()));
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    w.write_u32(static_cast<std::uint32_t>(split[i].second));
    w.write_u64(payloads[i].size());
  }
  for (const auto& p : payloads) w.write_bytes(p);
  return w.take();
}

template <class EncodeChunk>
std::vector<std::vector<std::uint8_t>> encode_chunks(
    const std::vector<std::pair<std::size_t, std::size_t>>& split, EncodeChunk&& encode) {
  std::vector<std::vector<std::uint8_t>> payloads(split.size());
  if (split.size() > 1) {
    tbb::parallel_for(std::size_t{0}, split.size(),
                      [&](std::size_t i) { payloads[i] = encode(split[i]); });
  } else {
    for (std::size_t i = 0; i < split.size(); ++i) payloads[i] = encode(split[i]);
  }
  return payloads;
}

std::vector<std::uint8_t> plain_action_rows(const std::vector<ActionRow>& rows,
                                            std::size_t first, std::size_t count) {
  return encode_sized([&](auto& out) {
    out.write_u64(count);
    for (std::size_t i = first; i < first + count; ++i) rows[i].write_record(out);
  });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_simple_action_rows(
    const std::vector<ActionRow>& rows) {
  for (const auto& row : rows) {
    if (row.form() == ActionRow::Form::Default) return std::nullopt;
    bool simple = true;
    row.for_each([&](std::uint32_t, const Action& a) { simple = simple && is_simple(a); });
    if (!simple) return std::nullopt;
  }
  const std::size_t n = rows.size();
  check_invariant(n <= std::numeric_limits<std::uint32_t>::max(),
                  "GLR action section holds more than 2^32 - 1 rows");
  const int t = pool_threads();
  std::size_t size = n;
  if (t > 1) {
    const std::size_t k = std::min<std::size_t>(2 * static_cast<std::size_t>(t), kMaxChunks);
    size = std::max(ceil_div(n, k), kSimpleChunkMinRows);
  }
  const auto split = split_rows(n, std::max<std::size_t>(size, 1));
  auto payloads = encode_chunks(split, [&](std::pair<std::size_t, std::size_t> c) {
    ByteWriter w;
    for (std::size_t i = c.first; i < c.first + c.second; ++i) write_simple_row(w, rows[i]);
    return w.take();
  });
  return assemble_chunks(kMagicGsa1, n, split, payloads);
}

std::vector<std::uint8_t> encode_action_rows(const std::vector<ActionRow>& rows) {
  const std::size_t n = rows.size();
  const int t = pool_threads();
  bool any_indexed = false;
  for (const auto& r : rows) any_indexed = any_indexed || r.form() == ActionRow::Form::Indexed;
  if (any_indexed || (n >= kSimpleFormMinRows && t >= 2)) {
    if (auto simple = encode_simple_action_rows(rows)) return std::move(*simple);
  }
  if (n < kChunkedFormMinRows || t == 1) return plain_action_rows(rows, 0, n);
  check_invariant(n <= std::numeric_limits<std::uint32_t>::max(),
                  "GLR action section holds more than 2^32 - 1 rows");
  const std::size_t k = std::min<std::size_t>(2 * static_cast<std::size_t>(t), kMaxChunks);
  const auto split = split_rows(n, ceil_div(n, k));
  auto payloads = encode_chunks(split, [&](std::pair<std::size_t, std::size_t> c) {
    return plain_action_rows(rows, c.first, c.second);
  });
  return assemble_chunks(kMagicGta1, n, split, payloads);
}

namespace {

// Cursor of the simple chunk decoder, with the section's field-named errors.
class SimpleCursor {
 public:
  explicit SimpleCursor(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  bool u32(const char* field, std::uint32_t& v) {
    if (pos_ > std::numeric_limits<std::size_t>::max() - 4)
      return fail(std::string("overflowing ") + field + " offset");
    if (4 > b_.size() - pos_) return fail(std::string("truncated ") + field + " u32");
    v = load_u32(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u8(const char* truncated, std::uint8_t& v) {
    if (pos_ >= b_.size()) return fail(truncated);
    v = b_[pos_++];
    return true;
  }
  bool fail(std::string m) {
    if (error_.empty()) error_ = std::move(m);
    return false;
  }
  std::size_t remaining() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ == b_.size(); }
  const std::string& error() const { return error_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool decode_simple_entry(SimpleCursor& c, std::pair<std::uint32_t, Action>& out) {
  if (!c.u32("simple GLR action terminal", out.first)) return false;
  std::uint8_t tag = 0;
  if (!c.u8("truncated simple GLR action tag", tag)) return false;
  switch (tag) {
    case 0: {
      std::uint32_t target = 0;
      std::uint8_t flag = 0;
      if (!c.u32("simple GLR shift target", target)) return false;
      if (!c.u8("truncated simple GLR shift replace flag", flag)) return false;
      if (flag > 1) return c.fail("invalid simple GLR shift replace flag");
      out.second = Action::shift(target, flag == 1);
      return true;
    }
    case 1: {
      std::uint32_t nt = 0, len = 0;
      if (!c.u32("simple GLR reduce nonterminal", nt) ||
          !c.u32("simple GLR reduce length", len))
        return false;
      out.second = Action::reduce(nt, len);
      return true;
    }
    case 2:
      out.second = Action::accept();
      return true;
    case 3:
      out.second = Action::skip();
      return true;
    case 4: {
      std::uint8_t flags = 0;
      if (!c.u8("truncated simple GLR split flags", flags)) return false;
      if (flags > 7 || ((flags & 2) != 0 && (flags & 1) == 0))
        return c.fail("invalid simple GLR split flags");
      Action::Split s;
      if (flags & 1) {
        GotoEntry g;
        if (!c.u32("simple GLR split target", g.target)) return false;
        g.replace = (flags & 2) != 0;
        s.shift = g;
      }
      std::uint32_t n = 0;
      if (!c.u32("simple GLR split reduce count", n)) return false;
      s.reduces.reserve(std::min<std::size_t>(n, c.remaining() / 8));
      for (std::uint32_t i = 0; i < n; ++i) {
        Reduction r;
        if (!c.u32("simple GLR split nonterminal", r.nonterminal) ||
            !c.u32("simple GLR split reduce length", r.pop))
          return false;
        s.reduces.push_back(r);
      }
      s.accept = (flags & 4) != 0;
      out.second = Action(std::move(s));
      return true;
    }
    default:
      return c.fail("invalid simple GLR action tag");
  }
}

Result<std::vector<ActionRow>> decode_simple_chunk(std::span<const std::uint8_t> bytes,
                                                   std::uint32_t rows) {
  SimpleCursor c(bytes);
  std::vector<ActionRow> out;
  out.reserve(std::min<std::size_t>(rows, bytes.size() / 4));
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint32_t e = 0;
    if (!c.u32("simple GLR action", e)) return text_error(c.error());
    std::vector<std::pair<std::uint32_t, Action>> entries;
    entries.reserve(std::min<std::size_t>(e, c.remaining() / 5));
    for (std::uint32_t i = 0; i < e; ++i) {
      entries.emplace_back();
      if (!decode_simple_entry(c, entries.back())) return text_error(c.error());
    }
    ActionRow row = ActionRow::from_indexed_entries(std::move(entries));
    if (row.len() != e) return text_error("duplicate terminal in simple GLR action row");
    out.push_back(std::move(row));
  }
  if (!c.at_end()) return text_error("trailing bytes in simple GLR action chunk");
  return out;
}

Result<std::vector<ActionRow>> decode_record_chunk(std::span<const std::uint8_t> bytes,
                                                   std::uint32_t rows) {
  RecordDecoder in(bytes);
  std::vector<ActionRow> out;
  if (!read_action_rows_record(in, out)) return text_error(in.error());
  if (out.size() != rows) return text_error("chunked GLR action row count mismatch");
  return out;
}

struct ChunkRange {
  std::uint32_t rows;
  std::size_t start;
  std::size_t end;
};

Result<std::vector<ActionRow>> decode_chunked(std::span<const std::uint8_t> bytes,
                                              bool simple) {
  const std::string kind = simple ? "simple" : "chunked";
  if (bytes.size() < 12) return text_error("truncated " + kind + " GLR action header");
  const std::uint32_t r = load_u32(bytes.data() + 4);
  const std::uint32_t c = load_u32(bytes.data() + 8);
  if (c == 0 || c > std::max<std::uint32_t>(r, 1))
    return text_error("invalid " + kind + " GLR action chunk count");
  // 12 + 12 * c cannot overflow: c is a u32.
  const std::uint64_t desc_end = 12 + 12 * std::uint64_t{c};
  if (bytes.size() < desc_end) return text_error("truncated " + kind + " GLR action descriptors");
  std::vector<ChunkRange> chunks;
  chunks.reserve(c);
  std::uint32_t total = 0;
  std::uint64_t end = desc_end;
  for (std::uint32_t i = 0; i < c; ++i) {
    const std::uint8_t* d = bytes.data() + 12 + 12 * std::size_t{i};
    const std::uint32_t rows = load_u32(d);
    const std::uint64_t len = load_u64(d + 4);
    if (rows == 0) return text_error("empty chunk in " + kind + " GLR action section");
    if (rows > std::numeric_limits<std::uint32_t>::max() - total)
      return text_error(kind + " GLR action row count overflow");
    total += rows;
    if (len > std::numeric_limits<std::uint64_t>::max() - end)
      return text_error(kind + " GLR action payload overflow");
    const std::uint64_t start = end;
    end += len;
    if (end > bytes.size()) return text_error("truncated " + kind + " GLR action payload");
    chunks.push_back({rows, static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
  }
  if (total != r || end != bytes.size())
    return text_error("invalid " + kind + " GLR action row count or trailing bytes");

  std::vector<std::optional<Result<std::vector<ActionRow>>>> results(chunks.size());
  auto decode_one = [&](std::size_t i) {
    const auto& ch = chunks[i];
    auto slice = bytes.subspan(ch.start, ch.end - ch.start);
    results[i].emplace(simple ? decode_simple_chunk(slice, ch.rows)
                              : decode_record_chunk(slice, ch.rows));
  };
  if (chunks.size() > 1 && pool_threads() > 1) {
    tbb::parallel_for(std::size_t{0}, chunks.size(), decode_one);
  } else {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      decode_one(i);
      if (!results[i]->ok()) return std::move(*results[i]).error();
    }
  }
  for (auto& res : results)
    if (!res->ok()) return std::move(*res).error();
  std::vector<ActionRow> out;
  out.reserve(r);
  for (auto& res : results)
    for (auto& row : res->value()) out.push_back(std::move(row));
  return out;
}

}  // namespace

Result<std::vector<ActionRow>> decode_action_rows(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4) {
    const std::uint32_t magic = load_u32(bytes.data());
    if (magic == kMagicGsa1) return decode_chunked(bytes, true);
    if (magic == kMagicGta1) return decode_chunked(bytes, false);
  }
  RecordDecoder in(bytes);
  std::vector<ActionRow> rows;
  if (!read_action_rows_record(in, rows)) return text_error(in.error());
  return rows;
}

// ---------------------------------------------------------------------------
// Assembly.

Result<GLRTable> assemble_table(std::vector<ActionRow> action, std::vector<GotoRow> goto_rows,
                                const CompactAdvance& advance, CompactTableMeta meta,
                                bool deferred, RowlessStates rowless) {
  const std::uint32_t n = meta.num_states;
  if ((!action.empty() && action.size() != n) || (!goto_rows.empty() && goto_rows.size() != n))
    return text_error("compact GLR table row count does not match num_states: action=" +
                      std::to_string(action.size()) + " goto=" + std::to_string(goto_rows.size()) +
                      " num_states=" + std::to_string(n));
  const bool rules_fit = deferred ? meta.rules.size() == (meta.num_rules != 0 ? 1u : 0u)
                                  : meta.rules.size() == meta.num_rules;
  if (!rules_fit) return text_error("compact GLR table rule count does not match num_rules");
  // Bound the derived data before expanding anything.
  if (auto e = loaded_table_size_error(action.size(), meta.num_terminals))
    return text_error(*e);
  auto rows = advance.into_rows(meta.num_terminals);
  if (!rows.ok()) return std::move(rows).error();
  if (!rows->empty() && rows->size() != n)
    return text_error("compact GLR advance row count does not match num_states");

  GLRTable t;
  t.action = std::move(action);
  t.goto_ = std::move(goto_rows);
  t.advance = std::move(rows).value();
  t.num_states = n;
  t.num_terminals = meta.num_terminals;
  t.num_rules = meta.num_rules;
  t.rules = std::move(meta.rules);
  t.nonterminal_display_names = std::move(meta.nonterminal_display_names);
  t.construction = meta.construction;
  t.admission_policy = meta.admission_policy;
  t.forwarded_shifts = std::move(meta.forwarded_shifts);
  t.control_terminals = std::move(meta.control_terminals);
  t.skip_terminals = std::move(meta.skip_terminals);
  t.direct_regular_wide_frontiers = std::move(meta.direct_regular_wide_frontiers);
  if (auto e = loaded_table_error(t, rowless)) return text_error(*e);
  return t;
}

// ---------------------------------------------------------------------------
// Container.

std::vector<std::uint8_t> to_compact_bytes(const GLRTable& table) {
  return to_compact_bytes_impl(table, table.rules);
}

std::vector<std::uint8_t> to_compact_bytes_with_rules(const GLRTable& table,
                                                      std::span<const Rule> rules) {
  check_invariant(rules.size() == table.num_rules, "retained GLR rule count");
  const bool first_equal =
      rules.empty() ? table.rules.empty()
                    : (!table.rules.empty() && rules.front() == table.rules.front());
  check_invariant(first_equal, "retained augmented GLR rule");
  return to_compact_bytes_impl(table, rules);
}

std::vector<std::uint8_t> to_compact_bytes_impl(const GLRTable& table,
                                                std::span<const Rule> rules) {
  const bool parallel = table.num_states >= kParallelEncodeStates && pool_threads() > 1;
  auto encode_action = [&] { return encode_action_rows(table.action); };
  auto encode_goto = [&] {
    return encode_sized([&](auto& out) { write_goto_rows_record(out, table.goto_); });
  };
  auto encode_advance = [&] {
    const CompactAdvance adv = CompactAdvance::from_rows(table.advance);
    return encode_sized([&](auto& out) { adv.write_record(out); });
  };
  auto encode_metadata = [&] { return encode_meta(table, rules); };
  auto [left, right] = both(
      parallel, [&] { return both(parallel, encode_action, encode_goto); },
      [&] { return both(parallel, encode_advance, encode_metadata); });
  const auto& [a, g] = left;
  const auto& [v, m] = right;
  ByteWriter w;
  w.reserve(kCompactHeaderBytes + a.size() + g.size() + v.size() + m.size());
  w.write_u32(kMagicGtc3);
  w.write_u64(a.size());
  w.write_u64(g.size());
  w.write_u64(v.size());
  w.write_u64(m.size());
  w.write_bytes(a);
  w.write_bytes(g);
  w.write_bytes(v);
  w.write_bytes(m);
  return w.take();
}

namespace {

using Clock = std::chrono::steady_clock;

void profile_decode_line(const char* name, Clock::time_point start, std::size_t bytes) {
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::fprintf(stderr, "[kestrum/profile][table_decode] name=%s ms=%.3f bytes=%zu\n", name, ms,
               bytes);
}

void profile_shape_line(const CompactTableMeta& m,
                        const std::optional<DeferredRuleBytes>& deferred) {
  std::uint64_t name_bytes = 8;
  for (const auto& s : m.nonterminal_display_names) name_bytes += 8 + s.size();
  std::uint64_t wide_bytes = 8;
  for (const auto& d : m.direct_regular_wide_frontiers) wide_bytes += 16 + 4 * d.target_states.size();
  std::string line =
      "[kestrum/profile][table_meta_shape] rules=" + std::to_string(m.num_rules) +
      " deferred_rule_bytes=" + std::to_string(deferred ? deferred->len() : 0) +
      " names=" + std::to_string(m.nonterminal_display_names.size()) +
      " forwarded=" + std::to_string(m.forwarded_shifts.size()) +
      " controls=" + std::to_string(m.control_terminals.size()) +
      " skips=" + std::to_string(m.skip_terminals.size()) +
      " wide=" + std::to_string(m.direct_regular_wide_frontiers.size()) +
      " name_bytes=" + std::to_string(name_bytes) +
      " forwarded_bytes=" + std::to_string(8 + 8 * m.forwarded_shifts.size()) +
      " control_bytes=" + std::to_string(8 + 4 * m.control_terminals.size()) +
      " skip_bytes=" + std::to_string(8 + 4 * m.skip_terminals.size()) +
      " wide_bytes=" + std::to_string(wide_bytes) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The whole-table record (no magic): 14 fields, the advance as CompactAdvance.
Result<DecodedCompactTable> decode_whole_record(std::span<const std::uint8_t> bytes, RowlessStates rowless) {
  RecordDecoder in(bytes);
  std::vector<ActionRow> action;
  std::vector<GotoRow> goto_rows;
  CompactTableMeta meta;
  CompactAdvance advance;
  auto read_u32 = [&](std::uint32_t& v) {
    auto r = in.reader().read_u32();
    if (!r) return in.fail_eof();
    v = *r;
    return true;
  };
  const bool ok =
      read_action_rows_record(in, action) && read_goto_rows_record(in, goto_rows) &&
      read_u32(meta.num_states) && read_u32(meta.num_terminals) && read_u32(meta.num_rules) &&
      read_rules_record(in, meta.rules) &&
      read_string_list_record(in, meta.nonterminal_display_names) &&
      read_construction_record(in, meta.construction) &&
      read_admission_policy_record(in, meta.admission_policy) &&
      CompactAdvance::read_record(in, advance) &&
      read_forwarded_shifts_record(in, meta.forwarded_shifts) &&
      read_u32_set_record(in, meta.control_terminals) &&
      read_u32_set_record(in, meta.skip_terminals) &&
      read_wide_frontiers_record(in, meta.direct_regular_wide_frontiers);
  if (!ok) return text_error(in.error());
  auto table = assemble_table(std::move(action), std::move(goto_rows), advance,
                              std::move(meta), false, rowless);
  if (!table.ok()) return std::move(table).error();
  return DecodedCompactTable{std::move(table).value(), std::nullopt};
}

}  // namespace

Result<DecodedCompactTable> from_compact_bytes_deferred(std::span<const std::uint8_t> bytes) {
  return from_compact_bytes_deferred_impl(bytes, nullptr, 0, RowlessStates::Refuse);
}

Result<DecodedCompactTable> from_compact_bytes_deferred_backed(
    std::span<const std::uint8_t> bytes, SharedBytes backing, std::size_t offset, RowlessStates rowless) {
  if (offset > std::numeric_limits<std::size_t>::max() - bytes.size())
    return text_error("GLR table backing range overflow");
  if (offset + bytes.size() > backing.size())
    return text_error("GLR table section is outside artifact backing");
  if (bytes.data() != backing.data() + offset)
    return text_error("GLR table section does not match artifact backing");
  return from_compact_bytes_deferred_impl(bytes, &backing, offset, rowless);
}

Result<DecodedCompactTable> from_compact_bytes_deferred_impl(
    std::span<const std::uint8_t> bytes, const SharedBytes* backing, std::size_t offset,
    RowlessStates rowless) {
  if (bytes.size() < 4 ||
      (load_u32(bytes.data()) != kMagicGtc3 && load_u32(bytes.data()) != kMagicGtc2))
    return decode_whole_record(bytes, rowless);
  const bool profile = env_present("KESTRUM_PROFILE_SERIALIZATION");
  if (bytes.size() < kCompactHeaderBytes) return text_error("truncated parallel GLR table header");
  const std::uint64_t lens[4] = {load_u64(bytes.data() + 4), load_u64(bytes.data() + 12),
                                 load_u64(bytes.data() + 20), load_u64(bytes.data() + 28)};
  std::uint64_t total = kCompactHeaderBytes;
  for (std::uint64_t l : lens) {
    if (l > std::numeric_limits<std::uint64_t>::max() - total)
      return text_error("parallel GLR table section lengths overflow");
    total += l;
  }
  if (total != bytes.size()) return text_error("invalid parallel GLR table section lengths");
  std::size_t at = kCompactHeaderBytes;
  std::span<const std::uint8_t> sections[4];
  for (int i = 0; i < 4; ++i) {
    sections[i] = bytes.subspan(at, static_cast<std::size_t>(lens[i]));
    at += static_cast<std::size_t>(lens[i]);
  }
  // Within the backing the metadata sits after the other three sections; the
  // backed reader checked that offset + size fits.
  const std::size_t meta_offset = offset + (at - static_cast<std::size_t>(lens[3]));
  const bool parallel = bytes.size() >= kParallelDecodeBytes && pool_threads() > 1;

  auto decode_action = [&] {
    const auto t0 = Clock::now();
    auto r = decode_action_rows(sections[0]);
    if (profile) profile_decode_line("action", t0, sections[0].size());
    return r;
  };
  auto decode_goto = [&]() -> Result<std::vector<GotoRow>> {
    const auto t0 = Clock::now();
    RecordDecoder in(sections[1]);
    std::vector<GotoRow> rows;
    const bool ok = read_goto_rows_record(in, rows);
    if (profile) profile_decode_line("goto", t0, sections[1].size());
    if (!ok) return text_error(in.error());
    return rows;
  };
  auto decode_advance = [&]() -> Result<CompactAdvance> {
    const auto t0 = Clock::now();
    RecordDecoder in(sections[2]);
    CompactAdvance adv;
    const bool ok = CompactAdvance::read_record(in, adv);
    if (profile) profile_decode_line("advance", t0, sections[2].size());
    if (!ok) return text_error(in.error());
    return adv;
  };
  auto decode_metadata = [&] {
    const auto t0 = Clock::now();
    auto r = decode_meta_deferred(sections[3], backing, meta_offset);
    if (profile) {
      if (r.ok()) profile_shape_line(r->first, r->second);
      profile_decode_line("meta", t0, sections[3].size());
    }
    return r;
  };
  auto [left, right] = both(
      parallel, [&] { return both(parallel, decode_action, decode_goto); },
      [&] { return both(parallel, decode_advance, decode_metadata); });
  auto& [action, goto_rows] = left;
  auto& [advance, meta] = right;
  if (!meta.ok()) return std::move(meta).error();
  if (!action.ok()) return std::move(action).error();
  if (!goto_rows.ok()) return std::move(goto_rows).error();
  if (!advance.ok()) return std::move(advance).error();
  auto parts = std::move(meta).value();
  const bool deferred = parts.second.has_value();
  auto table = assemble_table(std::move(action).value(), std::move(goto_rows).value(),
                              advance.value(), std::move(parts.first), deferred, rowless);
  if (!table.ok()) return std::move(table).error();
  return DecodedCompactTable{std::move(table).value(), std::move(parts.second)};
}

// ---------------------------------------------------------------------------
// External-table switch.

namespace {
thread_local bool external_table_serde = false;
}  // namespace

bool set_external_serde(bool enabled) {
  const bool previous = external_table_serde;
  external_table_serde = enabled;
  return previous;
}

bool external_serde_enabled() { return external_table_serde; }

}  // namespace kestrum::parse_table
