// Saved prepared master proof tables. Entry: master_proof_artifact.h.
#include "mask_vocab/master_proof_artifact.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>

#include "base/record.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {

namespace {

bool strictly_ascending(std::span<const std::uint32_t> r) {
  return std::adjacent_find(r.begin(), r.end(), [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == r.end();
}

// The interned row-table checks shared by the three tables: `values_count`
// values, rows [offsets[u], offsets[u + 1]); `row_ok(u, begin, end)` tests
// the values of unique row u. Texts take the table's name.
template <class RowOk>
std::optional<std::string> check_rows(const std::string& name, const std::vector<std::uint32_t>& row_ids,
                                      const std::vector<std::uint32_t>& offsets, std::size_t values_count,
                                      std::uint64_t expected, const char* without_ids, const char* framing,
                                      const char* out_of_range, RowOk row_ok) {
  if (row_ids.empty()) {
    if (!offsets.empty() || values_count != 0) return name + without_ids;
    return std::nullopt;
  }
  const bool framed = row_ids.size() == expected && !offsets.empty() && offsets.front() == 0 &&
                      std::is_sorted(offsets.begin(), offsets.end()) && offsets.back() == values_count;
  if (!framed) return name + framing;
  const std::size_t unique = offsets.size() - 1;
  for (std::uint32_t id : row_ids)
    if (id >= unique) return name + out_of_range;
  for (std::size_t u = 0; u < unique; ++u)
    if (std::optional<std::string> bad = row_ok(u, offsets[u], offsets[u + 1])) return bad;
  return std::nullopt;
}

std::optional<std::string> check_terminal_table(const char* name, const std::vector<std::uint32_t>& row_ids,
                                                const std::vector<std::uint32_t>& offsets,
                                                const std::vector<std::uint32_t>& values, std::uint64_t expected) {
  const std::string n(name);
  return check_rows(n, row_ids, offsets, values.size(), expected, " has table data without row ids",
                    " has invalid interned row framing", " has an out-of-range row id",
                    [&](std::size_t u, std::uint32_t a, std::uint32_t b) -> std::optional<std::string> {
                      if (!strictly_ascending(std::span<const std::uint32_t>(values).subspan(a, b - a)))
                        return n + " unique row " + std::to_string(u) + " is not sorted and unique";
                      return std::nullopt;
                    });
}

std::span<const std::uint32_t> row(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& values,
                                   std::uint32_t u) {
  return std::span<const std::uint32_t>(values).subspan(offsets[u], offsets[u + 1] - offsets[u]);
}

void write_u32s(ByteWriter& out, const std::vector<std::uint32_t>& v) {
  out.write_u64(v.size());
  for (std::uint32_t x : v) out.write_u32(x);
}

bool read_u32s(ByteReader& in, std::vector<std::uint32_t>& v) {
  const std::optional<std::uint64_t> n = in.read_u64();
  if (!n || !in.fits(*n, 4)) return false;
  v.resize(static_cast<std::size_t>(*n));
  for (std::uint32_t& x : v) x = *in.read_u32();
  return true;
}

template <class T>
Shared<std::vector<T>> share(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

}  // namespace

bool PreparedMasterProofArtifact::empty() const { return *this == PreparedMasterProofArtifact{}; }

PreparedMasterProofArtifact prepared_master_proof_artifact(const PreparedMasterProofs& t) {
  return PreparedMasterProofArtifact{*t.prover_row_ids,      *t.prover_offsets,      *t.prover_terminals,
                                     *t.coverage_row_ids,    *t.coverage_offsets,    *t.coverage_terminals,
                                     *t.safe_plus_complete_terminals, *t.safe_radius_row_ids,
                                     *t.safe_radius_offsets, *t.safe_radius_entries};
}

PreparedMasterProofArtifact prepared_master_proof_artifact(const DynamicMaskVocab& vocab) {
  return prepared_master_proof_artifact(vocab.prepared_master);
}

std::optional<std::string> check_prepared_master_proof_artifact(const PreparedMasterProofArtifact& a,
                                                                std::uint64_t source_count) {
  if (source_count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return "prepared master proof row count overflow";
  // Below 2^63, so the doubled count fits.
  const std::uint64_t rows = 2 * source_count;
  if (auto bad = check_terminal_table("prepared master positive rows", a.prepared_master_prover_row_ids,
                                      a.prepared_master_prover_offsets, a.prepared_master_prover_terminals, rows))
    return bad;
  if (auto bad = check_terminal_table("prepared master coverage rows", a.prepared_master_coverage_row_ids,
                                      a.prepared_master_coverage_offsets, a.prepared_master_coverage_terminals, rows))
    return bad;
  if (!a.prepared_master_coverage_row_ids.empty()) {
    if (a.prepared_master_prover_row_ids.empty()) return "prepared master coverage exists without positive row framing";
    for (std::uint64_t i = 0; i < rows; ++i) {
      const auto positive = row(a.prepared_master_prover_offsets, a.prepared_master_prover_terminals,
                                a.prepared_master_prover_row_ids[i]);
      const auto coverage = row(a.prepared_master_coverage_offsets, a.prepared_master_coverage_terminals,
                                a.prepared_master_coverage_row_ids[i]);
      for (std::uint32_t t : positive)
        if (!std::binary_search(coverage.begin(), coverage.end(), t))
          return "prepared master positive row " + std::to_string(i) + " is not a subset of coverage";
    }
  }
  if (!strictly_ascending(a.prepared_safe_plus_complete_terminals))
    return "prepared safe+ complete terminal list is not sorted and unique";
  const std::vector<SafeRadiusEntry>& entries = a.prepared_safe_radius_entries;
  return check_rows("prepared safe-radius", a.prepared_safe_radius_row_ids, a.prepared_safe_radius_offsets,
                    entries.size(), source_count, " table exists without row ids", " rows have invalid interned framing",
                    " rows have an out-of-range row id",
                    [&](std::size_t u, std::uint32_t from, std::uint32_t to) -> std::optional<std::string> {
                      for (std::uint32_t k = from + 1; k < to; ++k)
                        if (entries[k - 1].terminal >= entries[k].terminal)
                          return "prepared safe-radius unique row " + std::to_string(u) + " is not sorted and unique";
                      return std::nullopt;
                    });
}

std::optional<std::string> restore_prepared_master_proof_artifact(DynamicMaskVocab& vocab,
                                                                  PreparedMasterProofArtifact a,
                                                                  std::uint64_t source_count) {
  if (std::optional<std::string> bad = check_prepared_master_proof_artifact(a, source_count)) return bad;
  PreparedMasterProofs t;
  t.prover_row_ids = share(std::move(a.prepared_master_prover_row_ids));
  t.prover_offsets = share(std::move(a.prepared_master_prover_offsets));
  t.prover_terminals = share(std::move(a.prepared_master_prover_terminals));
  t.coverage_row_ids = share(std::move(a.prepared_master_coverage_row_ids));
  t.coverage_offsets = share(std::move(a.prepared_master_coverage_offsets));
  t.coverage_terminals = share(std::move(a.prepared_master_coverage_terminals));
  t.safe_plus_complete_terminals = share(std::move(a.prepared_safe_plus_complete_terminals));
  t.safe_radius_row_ids = share(std::move(a.prepared_safe_radius_row_ids));
  t.safe_radius_offsets = share(std::move(a.prepared_safe_radius_offsets));
  t.safe_radius_entries = share(std::move(a.prepared_safe_radius_entries));
  // The walkers' own invariant test (it also refuses a zero radius, which
  // no preparation writes).
  if (!t.well_formed(source_count)) return "prepared master proof tables are not well formed";
  vocab.prepared_master = std::move(t);
  vocab.prepared_master_restored = true;
  return std::nullopt;
}

void write_prepared_master_proof_artifact(const PreparedMasterProofArtifact& a, ByteWriter& out) {
  for (const std::vector<std::uint32_t>* v :
       {&a.prepared_master_prover_row_ids, &a.prepared_master_prover_offsets, &a.prepared_master_prover_terminals,
        &a.prepared_master_coverage_row_ids, &a.prepared_master_coverage_offsets,
        &a.prepared_master_coverage_terminals, &a.prepared_safe_plus_complete_terminals,
        &a.prepared_safe_radius_row_ids, &a.prepared_safe_radius_offsets})
    write_u32s(out, *v);
  out.write_u64(a.prepared_safe_radius_entries.size());
  for (const SafeRadiusEntry& e : a.prepared_safe_radius_entries) {
    out.write_u32(e.terminal);
    out.write_u16(e.radius);
  }
}

Result<PreparedMasterProofArtifact> read_prepared_master_proof_artifact(ByteReader& in) {
  PreparedMasterProofArtifact a;
  for (std::vector<std::uint32_t>* v :
       {&a.prepared_master_prover_row_ids, &a.prepared_master_prover_offsets, &a.prepared_master_prover_terminals,
        &a.prepared_master_coverage_row_ids, &a.prepared_master_coverage_offsets,
        &a.prepared_master_coverage_terminals, &a.prepared_safe_plus_complete_terminals,
        &a.prepared_safe_radius_row_ids, &a.prepared_safe_radius_offsets})
    if (!read_u32s(in, *v)) return Error::serialization(std::string(kRecordEofError));
  const std::optional<std::uint64_t> n = in.read_u64();
  if (!n || !in.fits(*n, 6)) return Error::serialization(std::string(kRecordEofError));
  a.prepared_safe_radius_entries.resize(static_cast<std::size_t>(*n));
  for (SafeRadiusEntry& e : a.prepared_safe_radius_entries) {
    e.terminal = *in.read_u32();
    e.radius = *in.read_u16();
  }
  return a;
}

}  // namespace kestrum::mask_vocab
