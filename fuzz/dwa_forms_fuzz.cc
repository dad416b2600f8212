// The saved forms of weighted automata: the pooled byte form "DWP6", the
// fast-wire forms "DWF1".."DWF8" (owned and read in place from a larger
// buffer) and the DWA record inside larger records. The first input byte
// picks the form.
//
// What loads is walked state by state and compared with a second reading:
// a DWA decoded from "DWP6" against the run-time form read from the same
// bytes and against its own rewrite; a fast-wire automaton against its
// rewrite and against the in-place reading. Weights are compared through
// one canonical list of (TSID range, token ranges) entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.h"
#include "fuzz_support.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/dwa_record.h"
#include "weighted_automata/packed_runtime_dwa.h"

using namespace kestrum;
using namespace kestrum::weighted_automata;

namespace {

// Walks stop here so that one input stays fast.
constexpr std::size_t kMaxStates = 512;
constexpr std::size_t kMaxEntries = 256;

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A weight as full, or as TSID ranges with their token ranges; entries
// with no tokens drop out and touching entries with equal tokens merge, so
// two encodings of one weight compare equal.
struct CanonWeight {
  bool full = false;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Ranges>> entries;
  friend bool operator==(const CanonWeight&, const CanonWeight&) = default;

  void add(std::uint32_t lo, std::uint32_t hi, Ranges tokens) {
    if (tokens.empty()) return;
    if (!entries.empty()) {
      auto& [plo, phi, pt] = entries.back();
      if (phi != UINT32_MAX && phi + 1 == lo && pt == tokens) {
        phi = hi;
        return;
      }
    }
    entries.emplace_back(lo, hi, std::move(tokens));
  }
};

CanonWeight canon(const Weight& w) {
  CanonWeight out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  std::size_t n = 0;
  for (const WeightMapEntry& e : w.range_entries()) {
    if (++n > kMaxEntries) break;
    Ranges t;
    for (const U32Range& r : e.value->ranges()) t.emplace_back(r.start, r.end);
    out.add(static_cast<std::uint32_t>(e.start), static_cast<std::uint32_t>(e.end), std::move(t));
  }
  return out;
}

CanonWeight canon(const PackedRuntimeWeightRef& w) {
  CanonWeight out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  PackedRuntimeWeightEntries it = w.entries();
  std::size_t n = 0;
  while (auto item = it.next()) {
    if (++n > kMaxEntries) break;
    const auto [range, set] = *item;
    Ranges t;
    const bool decoded = set.for_each_range([&](std::uint32_t lo, std::uint32_t hi) { t.emplace_back(lo, hi); });
    fuzz::check(decoded, "a loaded token set does not decode");
    out.add(range.first, range.second, std::move(t));
  }
  return out;
}

struct CanonEdge {
  std::int32_t label;
  std::uint32_t target;
  CanonWeight weight;
  friend bool operator==(const CanonEdge&, const CanonEdge&) = default;
};

struct CanonState {
  std::vector<CanonEdge> edges;
  std::optional<CanonWeight> final_weight;
  friend bool operator==(const CanonState&, const CanonState&) = default;
};

std::vector<CanonState> canon(const DWA& d) {
  std::vector<CanonState> out;
  for (std::size_t s = 0; s < d.states.size() && s < kMaxStates; ++s) {
    CanonState c;
    for (const auto& [label, edge] : d.states[s].transitions.read())
      c.edges.push_back({label, edge.target, canon(edge.weight)});
    if (d.states[s].final_weight) c.final_weight = canon(*d.states[s].final_weight);
    out.push_back(std::move(c));
  }
  return out;
}

// The run-time form walked through its row edges; every edge must also be
// what `transition` answers for its label, with the same weight.
std::vector<CanonState> canon(const PackedRuntimeDwa& p) {
  std::vector<CanonState> out;
  for (std::size_t s = 0; s < p.state_count() && s < kMaxStates; ++s) {
    const auto state = static_cast<std::uint32_t>(s);
    CanonState c;
    if (std::optional<std::uint32_t> row = p.row_of_state(state)) {
      std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> edges;
      const bool whole = p.for_each_row_edge(*row, [&](std::int32_t l, std::uint32_t t, std::uint32_t w) {
        edges.emplace_back(l, t, w);
      });
      fuzz::check(whole, "a loaded row points outside its tables");
      for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto [label, target, weight] = edges[i];
        fuzz::check(i == 0 || std::get<0>(edges[i - 1]) < label, "row labels are not ascending");
        auto t = p.transition(state, label);
        fuzz::check(t.has_value() && t->first == target, "transition disagrees with its row");
        fuzz::check(t->second.index() == weight, "transition weight disagrees with its row");
        c.edges.push_back({label, target, canon(t->second)});
      }
    }
    if (auto f = p.final_weight(state)) c.final_weight = canon(*f);
    out.push_back(std::move(c));
  }
  fuzz::check(!p.transition(static_cast<std::uint32_t>(p.state_count()), 0),
              "a state past the end has a transition");
  return out;
}

void check_same(const PackedRuntimeDwa& a, const PackedRuntimeDwa& b, const char* what) {
  fuzz::check(a.state_count() == b.state_count() && a.start_state == b.start_state, what);
  fuzz::check(canon(a) == canon(b), what);
}

void pooled(std::span<const std::uint8_t> bytes) {
  Result<DWA> d = DWA::from_packed_bytes(bytes);
  Result<PackedRuntimeDwa> p = PackedRuntimeDwa::from_packed_bytes(bytes);
  if (!d.ok()) return;
  fuzz::check_ok(p, "pooled bytes decode as a DWA but not as a run-time automaton");
  const std::vector<CanonState> want = canon(d.value());
  fuzz::check(p->state_count() == d->states.size() && p->start_state == d->start_state,
              "run-time automaton has other states than the DWA");
  fuzz::check(canon(p.value()) == want, "run-time automaton answers unlike the DWA");
  Result<DWA> again = DWA::from_packed_bytes(d->to_packed_bytes());
  fuzz::check_ok(again, "rewritten pooled bytes do not reload");
  fuzz::check(same_automaton(again.value(), d.value()), "pooled round trip changed the automaton");
  // The run-time form built from the DWA itself answers alike.
  Result<PackedRuntimeDwa> built = PackedRuntimeDwa::from_dwa(d.value());
  fuzz::check_ok(built, "a loaded DWA does not build a run-time automaton");
  fuzz::check(canon(built.value()) == want, "run-time automaton built from the DWA answers unlike it");
}

void fast_wire(std::span<const std::uint8_t> bytes) {
  Result<PackedRuntimeDwa> p = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
  // The same bytes read in place, two bytes into a larger buffer.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(2, std::uint8_t{0xEE});
  buf->insert(buf->end(), bytes.begin(), bytes.end());
  std::shared_ptr<const std::vector<std::uint8_t>> cbuf = buf;
  Result<PackedRuntimeDwa> backed = PackedRuntimeDwa::from_fast_wire_bytes_backed(
      std::span<const std::uint8_t>(cbuf->data() + 2, bytes.size()), bytes.size(), cbuf, 2);
  fuzz::check(p.ok() == backed.ok(), "owned and in-place readings disagree on loading");
  if (!p.ok()) return;
  fuzz::check(p->validate_runtime_tables().ok(), "a loaded automaton fails its table check");
  check_same(p.value(), backed.value(), "owned and in-place readings answer differently");
  const std::vector<std::uint8_t> out = p->fast_wire_bytes();
  if (auto n = p->fast_wire_len()) fuzz::check(*n == out.size(), "fast-wire length is not what is written");
  Result<PackedRuntimeDwa> again = PackedRuntimeDwa::from_fast_wire_bytes(out);
  fuzz::check_ok(again, "rewritten fast-wire bytes do not reload");
  check_same(p.value(), again.value(), "fast-wire round trip changed the automaton");
}

void record(std::span<const std::uint8_t> bytes) {
  Result<Decoded<DWA>> d = decode_record<DWA>(bytes);
  if (!d.ok()) return;
  const DWA& dwa = d->value;
  Result<Decoded<DWA>> again = decode_record<DWA>(encode_record(dwa));
  fuzz::check_ok(again, "rewritten DWA record does not reload");
  fuzz::check(same_automaton(again->value, dwa), "DWA record round trip changed it");
  Result<DWA> pooled_back = DWA::from_packed_bytes(dwa.to_packed_bytes());
  fuzz::check_ok(pooled_back, "pooled bytes of a loaded record do not reload");
  fuzz::check(canon(pooled_back.value()) == canon(dwa), "pooled bytes of a loaded record changed it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  switch (in.selector % 3) {
    case 0: pooled(in.bytes); break;
    case 1: fast_wire(in.bytes); break;
    case 2: record(in.bytes); break;
  }
  return 0;
}
