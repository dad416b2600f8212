#include "lexer_compiler/product_dfa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/product_meta.h"
#include "lexer_compiler/single_group_future.h"

namespace kestrum::lexer_compiler {

// ---- Kernels ----------------------------------------------------------------

namespace {

size_t class_count_of(const std::array<uint8_t, 256>& byte_to_class) {
  return size_t{*std::max_element(byte_to_class.begin(), byte_to_class.end())} + 1;
}

ClassRow class_row_of_state(const lexer::DFAState& st, size_t num_classes,
                            const std::array<uint8_t, 256>& byte_to_class) {
  std::array<uint32_t, 256> slot;
  slot.fill(lexer::kDeadState);
  for (const auto& e : st.transitions) {
    const uint8_t k = byte_to_class[e.byte];
    if (slot[k] == lexer::kDeadState) slot[k] = e.value;  // the lowest byte decides
  }
  ClassRow row;
  row.reserve(4);
  for (size_t k = 0; k < num_classes; ++k)
    if (slot[k] != lexer::kDeadState) row.emplace_back(static_cast<uint8_t>(k), slot[k]);
  return row;
}

}  // namespace

std::vector<ClassRow> build_product_class_transitions_for_dfa(
    const lexer::DFA& dfa, const std::array<uint8_t, 256>& byte_to_class) {
  const size_t k = class_count_of(byte_to_class);
  const auto& states = dfa.states();
  std::vector<ClassRow> rows(states.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, states.size(), 256),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t s = r.begin(); s < r.end(); ++s)
                        rows[s] = class_row_of_state(states[s], k, byte_to_class);
                    });
  return rows;
}

std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    std::span<const ProductComponent> components,
    const std::array<uint8_t, 256>& byte_to_class) {
  using Kind = ProductComponentClassTransitions::Kind;
  std::vector<ProductComponentClassTransitions> out;
  out.reserve(components.size());
  for (const ProductComponent& c : components) {
    if (const auto* f = c.get_if<ProductComponent::VirtualFixedSequence>()) {
      ProductComponentClassTransitions t{Kind::FixedSequenceRows, {}};
      const auto& sets = *f->sets;
      t.rows.resize(sets.size() + 1);
      for (size_t i = 0; i < sets.size(); ++i) {
        std::array<bool, 256> hit{};
        for (uint8_t b : sets[i]) hit[byte_to_class[b]] = true;
        for (size_t k = 0; k < 256; ++k)
          if (hit[k]) t.rows[i].emplace_back(static_cast<uint8_t>(k), static_cast<uint32_t>(i + 1));
      }
      out.push_back(std::move(t));
    } else if (const auto* r = c.get_if<ProductComponent::VirtualBoundedRepeat>()) {
      out.push_back({Kind::BoundedRepeatRows,
                     build_product_class_transitions_for_dfa(*r->base, byte_to_class)});
    } else {
      out.push_back({Kind::DfaRows, build_product_class_transitions_for_dfa(*c.dfa(), byte_to_class)});
    }
  }
  return out;
}

lexer::DfaTransitions expand_class_row_to_bytes(ClassRow row,
                                                std::span<const std::vector<uint8_t>> class_bytes) {
  size_t covered = 0;
  for (const auto& [k, t] : row) {
    if (k >= class_bytes.size())
      fail_internal_invariant("class row names class " + std::to_string(k) + " past the class table");
    covered += class_bytes[k].size();
  }
  std::vector<lexer::DfaTransitions::Entry> entries;
  entries.reserve(covered);
  if (covered > 95) {
    std::array<uint32_t, 256> slot;
    slot.fill(lexer::kDeadState);
    for (const auto& [k, t] : row)
      for (uint8_t b : class_bytes[k]) slot[b] = t;
    for (size_t b = 0; b < 256; ++b)
      if (slot[b] != lexer::kDeadState) entries.push_back({static_cast<uint8_t>(b), slot[b]});
  } else {
    for (const auto& [k, t] : row)
      for (uint8_t b : class_bytes[k]) entries.push_back({b, t});
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.byte < b.byte; });
  }
  return lexer::DfaTransitions::from_sorted_entries(std::move(entries));
}

ProductCoordinateLayout product_coordinate_layout(std::vector<ProductComponent> group_components,
                                                  std::span<const size_t> coordinate_of_group) {
  check_invariant(group_components.size() == coordinate_of_group.size(),
                  "one product coordinate is required per group");
  size_t m = 0;
  for (size_t c : coordinate_of_group) m = std::max(m, c + 1);
  std::vector<std::optional<ProductComponent>> slots(m);
  ProductCoordinateLayout out;
  out.groups.resize(m);
  for (size_t g = 0; g < coordinate_of_group.size(); ++g) {
    const size_t c = coordinate_of_group[g];
    out.groups[c].push_back(g);
    if (!slots[c]) slots[c].emplace(std::move(group_components[g]));
  }
  out.components.reserve(m);
  for (auto& s : slots) {
    if (!s) fail_internal_invariant("every product coordinate has a component");
    out.components.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::vector<size_t>> identity_product_coordinate_groups(size_t n) {
  std::vector<std::vector<size_t>> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {i};
  return out;
}

std::vector<std::pair<size_t, ProductComponentCompileProfile>> rank_product_component_profiles(
    std::span<const ProductComponentCompileProfile> profiles) {
  std::vector<std::pair<size_t, ProductComponentCompileProfile>> out;
  out.reserve(profiles.size());
  for (size_t u = 0; u < profiles.size(); ++u) out.emplace_back(u, profiles[u]);
  // IEEE total order, largest first: map the bits to a signed key.
  auto key = [](double d) {
    int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i ^ static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return key(a.second.compile_ms) > key(b.second.compile_ms);
  });
  return out;
}

// ---- Exploration ------------------------------------------------------------

namespace {

// Rust-style debug quoting for profile values.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += absl::StrCat("\\u{", absl::Hex(static_cast<unsigned char>(ch)), "}");
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// " name=... origin=... shared=..." from the group's label (with the
// expression summary when asked), else " expr=...".
std::string group_profile_suffix(const ProductExploreOptions& o, size_t group, bool with_expr) {
  const std::string expr =
      group < o.exprs.size() ? debug_quoted(expr_profile_summary(o.exprs[group])) : "\"\"";
  if (group < o.labels.size()) {
    const auto& l = o.labels[group];
    std::string s = absl::StrCat(" name=", debug_quoted(l.name), " origin=", l.origin,
                                 " shared=", l.shared ? "true" : "false");
    if (with_expr) absl::StrAppend(&s, " expr=", expr);
    return s;
  }
  return " expr=" + expr;
}

[[noreturn]] void state_limit_exceeded(const ProductDfaLimits& limits) {
  fail_compilation_resource_limit(
      absl::StrCat("product DFA exceeded its state limit of ", limits.max_states, " states"));
}

void charge_class_transitions(size_t& total, size_t add, const ProductDfaLimits& limits) {
  total += add;
  if (total > limits.max_class_transitions) {
    fail_compilation_resource_limit(absl::StrCat(
        "product DFA exceeded its class transition limit of ", limits.max_class_transitions,
        " entries"));
  }
}

bool kinds_match(const ProductComponent& c, const ProductComponentClassTransitions& t) {
  using K = ProductComponentClassTransitions::Kind;
  switch (c.kind()) {
    case ProductComponent::Kind::VirtualFixedSequence:
      return t.kind == K::FixedSequenceRows;
    case ProductComponent::Kind::VirtualBoundedRepeat:
      return t.kind == K::BoundedRepeatRows;
    default:
      return t.kind == K::DfaRows;
  }
}

constexpr const char* kKindMismatch =
    "internal error: entered unreachable code: component and class-transition kinds must match";

bool base_accepts(const lexer::DFA& base, uint32_t s) {
  const BitSet& f = checked_at(base.states(), s, "bounded repeat base state").finalizers;
  return f.len() > 0 && f.get(0);
}

// Per-coordinate facts looked up on every move.
struct CoordinateInfo {
  ProductComponent::Kind kind;
  std::optional<uint32_t> dead;
  // Bounded repeat only.
  uint64_t base_states = 0;
  uint64_t min = 0, max = 0;
  std::vector<bool> base_accepting;
};

std::vector<CoordinateInfo> coordinate_infos(
    std::span<const ProductComponent> coords,
    std::span<const ProductComponentClassTransitions> tx) {
  std::vector<CoordinateInfo> infos;
  infos.reserve(coords.size());
  for (size_t c = 0; c < coords.size(); ++c) {
    if (!kinds_match(coords[c], tx[c])) fail_internal_invariant(kKindMismatch);
    CoordinateInfo info;
    info.kind = coords[c].kind();
    info.dead = coords[c].dead_state();
    if (const auto* r = coords[c].get_if<ProductComponent::VirtualBoundedRepeat>()) {
      info.base_states = r->base->num_states();
      check_invariant(info.base_states != 0, "bounded repeat component has an empty base DFA");
      info.min = r->min;
      info.max = r->max;
      // Repeat states q*b + r up to q = max must be u32 state ids.
      uint64_t span = 0;
      if (__builtin_mul_overflow(info.max + 1, info.base_states, &span) ||
          span >= lexer::kDeadState) {
        fail_compilation_resource_limit(
            "bounded repeat component exceeds the u32 component state domain");
      }
      info.base_accepting.resize(info.base_states);
      for (uint32_t s = 0; s < info.base_states; ++s) info.base_accepting[s] = base_accepts(*r->base, s);
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

// Byte-expands every state's class row and installs it.
void install_byte_rows(lexer::DFA& dfa, std::vector<ClassRow>& rows,
                       std::span<const std::vector<uint8_t>> class_bytes, bool sequential) {
  auto& states = dfa.states_mut();
  check_invariant(rows.size() == states.size(), "one class row is required per product state");
  if (sequential) {
    for (size_t i = 0; i < rows.size(); ++i)
      states[i].transitions = expand_class_row_to_bytes(std::move(rows[i]), class_bytes);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size(), 64),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i)
                        states[i].transitions =
                            expand_class_row_to_bytes(std::move(rows[i]), class_bytes);
                    });
}

// Exact product of a virtual bounded repeat R and a finite component F
// (single visible group: R & F). States are (q, r, f) triples.
lexer::DFA sparse_repeat_finite_product(std::span<const ProductComponent> coords,
                                        std::span<const ProductComponentClassTransitions> tx,
                                        const ProductByteClasses& classes, size_t repeat_index,
                                        const ProductExploreOptions& options) {
  const Stopwatch clock;
  constexpr const char* kRow = "identified virtual repeat component must expose an exact class row";
  const ProductComponent& rc = coords[repeat_index];
  const ProductComponent& fc = coords[1 - repeat_index];
  const auto* rep = rc.get_if<ProductComponent::VirtualBoundedRepeat>();
  const auto& rtx = tx[repeat_index];
  const auto& ftx = tx[1 - repeat_index];
  if (!rep || rtx.kind != ProductComponentClassTransitions::Kind::BoundedRepeatRows)
    fail_internal_invariant(kRow);
  if (!kinds_match(fc, ftx) || fc.kind() == ProductComponent::Kind::VirtualBoundedRepeat)
    fail_internal_invariant("finite intersection component must expose an exact class row");
  const lexer::DFA& base = *rep->base;
  const std::optional<uint32_t> dead = rc.dead_state();

  struct Triple {
    uint32_t q, r, f;
  };
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const {
      return absl::HashOf(k.first, k.second);
    }
  };
  absl::flat_hash_map<std::pair<uint64_t, uint32_t>, uint32_t, KeyHash> ids;
  std::vector<Triple> triples{{0, 0, 0}};
  std::vector<bool> accepting{rep->min == 0 && product_component_state_flags(fc, 0).accepting};
  std::vector<ClassRow> rows;
  ids.emplace(std::pair<uint64_t, uint32_t>{0, 0}, 0u);
  size_t entries = 0;
  for (size_t id = 0; id < triples.size(); ++id) {
    const Triple cur = triples[id];
    // Repeat moves: (class, q', r').
    absl::InlinedVector<std::tuple<uint8_t, uint32_t, uint32_t>, 16> rmoves;
    if (cur.q < rep->max && !base_accepts(base, cur.r)) {
      for (const auto& [k, t] : checked_at(rtx.rows, cur.r, "repeat class rows")) {
        if (dead && t == *dead) continue;
        if (base_accepts(base, t)) {
          if (cur.q == std::numeric_limits<uint32_t>::max()) fail_internal_invariant(kRow);
          rmoves.emplace_back(k, cur.q + 1, 0u);
        } else {
          rmoves.emplace_back(k, cur.q, t);
        }
      }
    }
    const ClassRow& frow = checked_at(ftx.rows, cur.f, "finite component class rows");
    ClassRow out;
    size_t i = 0, j = 0;
    while (i < rmoves.size() && j < frow.size()) {
      const uint8_t rk = std::get<0>(rmoves[i]);
      const uint8_t fk = frow[j].first;
      if (rk < fk) {
        ++i;
      } else if (fk < rk) {
        ++j;
      } else {
        const auto [k, q2, r2] = rmoves[i];
        const uint32_t f2 = frow[j].second;
        ++i;
        ++j;
        const ComponentStateFlags ff = product_component_state_flags(fc, f2);
        if (!ff.accepting && !ff.live) continue;
        const std::pair<uint64_t, uint32_t> key{(uint64_t{q2} << 32) | r2, f2};
        auto [it, fresh] = ids.try_emplace(key, static_cast<uint32_t>(triples.size()));
        if (fresh) {
          if (triples.size() >= lexer::kDeadState)
            fail_internal_invariant("sparse exact product exceeded the DFA u32 state-id domain");
          if (triples.size() >= options.limits.max_states) state_limit_exceeded(options.limits);
          triples.push_back({q2, r2, f2});
          accepting.push_back(r2 == 0 && q2 >= rep->min && ff.accepting);
        }
        out.emplace_back(k, it->second);
      }
    }
    charge_class_transitions(entries, out.size(), options.limits);
    rows.push_back(std::move(out));
  }
  lexer::DFA dfa(triples.size());
  dfa.ensure_group_capacity(1);
  for (size_t s = 0; s < triples.size(); ++s) {
    BitSet fin(1);
    if (accepting[s]) fin.set(0);
    dfa.overwrite_state_metadata(static_cast<uint32_t>(s), std::move(fin), BitSet(1));
  }
  set_single_group_futures_from_class_graph(dfa, rows);
  install_byte_rows(dfa, rows, classes.class_bytes, /*sequential=*/true);
  if (options.timing_profiling) {
    DiagLine::raw("[kestrum/profile][tokenizer] sparse_virtual_repeat_finite_intersection")
        .kv("repeat_component", repeat_index)
        .kv("states", dfa.num_states())
        .kv("classes", classes.num_classes())
        .ms("total_ms", clock.elapsed_ms())
        .emit();
  }
  return dfa;
}

}  // namespace

namespace {

// The breadth-first exploration of product states: each state is a tuple
// of (coordinate, component state) pairs; its successors are grouped by
// byte class, interned (optionally by fingerprint) and charged against the
// limits before they are kept.
class ProductExplorer {
 public:
  ProductExplorer(const std::vector<ProductComponent>& coords,
                  const std::vector<std::vector<size_t>>& coordinate_groups, size_t group_count,
                  bool direct_single_visible_group, const lexer::GroupTable& exclusions,
                  const lexer::GroupTable& intersections, const ProductByteClasses& classes,
                  const std::vector<ProductComponentClassTransitions>& tx,
                  const ProductExploreOptions& options)
      : coords_(coords),
        coordinate_groups_(coordinate_groups),
        group_count_(group_count),
        direct_(direct_single_visible_group),
        exclusions_(exclusions),
        intersections_(intersections),
        tx_(tx),
        options_(options),
        infos_(coordinate_infos(coords, tx)),
        dfa_(1),
        fingerprints_(use_fingerprints(tx, options)),
        lookup_(fingerprints_ ? ProductStateLookup::fingerprint() : ProductStateLookup::map()),
        trace_tuples_(ProductStateTuples::full()),
        scratch_(classes.num_classes()),
        fp_(classes.num_classes(), kProductFingerprintSeed),
        touched_(classes.num_classes(), false),
        rows_(1) {
    const size_t out_groups = direct_ ? 1 : group_count_;
    if (out_groups > std::numeric_limits<uint32_t>::max())
      fail_internal_invariant("too many product DFA groups");
    dfa_.ensure_group_capacity(out_groups);
    if (options_.trace_profiling) growth_.emplace(coords_.size());
    touched_list_.reserve(classes.num_classes());
  }

  // Explores every reachable product state; rows() then holds the class
  // row of every state.
  void run() {
    ProductTuple start;
    for (size_t c = 0; c < coords_.size(); ++c) start.emplace_back(static_cast<uint32_t>(c), 0u);
    {
      auto [fin, fut] = metadata(start);
      dfa_.overwrite_state_metadata(0, std::move(fin), std::move(fut));
    }
    if (fingerprints_) {
      lookup_.insert_with_fingerprint(start, product_tuple_fingerprint(start), 0);
    } else {
      lookup_.insert(start, 0);
    }
    if (options_.record_trace) trace_tuples_.push(start);
    if (growth_) growth_->record(coords_.size(), start);
    tuple_entries_ = start.size();
    queue_.emplace_back(0, std::move(start));
    while (!queue_.empty()) {
      const uint32_t id = queue_.front().first;
      const ProductTuple tuple = std::move(queue_.front().second);
      queue_.pop_front();
      collect_successors(tuple);
      rows_[id] = resolve_successors();
    }
  }

  lexer::DFA& dfa() { return dfa_; }
  std::vector<ClassRow>& rows() { return rows_; }
  ProductStateTuples take_trace_tuples() { return std::move(trace_tuples_); }
  ProductStateLookup take_lookup() { return std::move(lookup_); }
  const std::optional<ProductGrowthRecorder>& growth() const { return growth_; }

 private:
  static bool use_fingerprints(const std::vector<ProductComponentClassTransitions>& tx,
                               const ProductExploreOptions& options) {
    size_t total_entries = 0;
    for (const auto& t : tx) total_entries += t.entry_count();
    return options.record_trace && !env_present("KESTRUM_DISABLE_PRODUCT_STATE_FINGERPRINT") &&
           (env_present("KESTRUM_EXPERIMENT_PRODUCT_STATE_FINGERPRINT") || total_entries >= 20000);
  }

  std::pair<BitSet, BitSet> metadata(const ProductTuple& t) const {
    if (direct_) {
      return {product_state_single_visible_finalizer_with_layout(
                  coords_, coordinate_groups_, group_count_, t, &exclusions_, &intersections_),
              BitSet(1)};
    }
    return product_state_metadata_with_layout(coords_, coordinate_groups_, group_count_, t);
  }

  void touch(uint8_t k) {
    if (!touched_[k]) {
      touched_[k] = true;
      touched_list_.push_back(k);
      fp_[k] = kProductFingerprintSeed;
    }
  }
  void append(uint8_t k, uint32_t c, uint32_t s) {
    scratch_[k].emplace_back(c, s);
    if (fingerprints_) fp_[k] = product_fingerprint_fold(fp_[k], c, s);
  }

  // Every coordinate's moves, into the successor tuple of their class.
  void collect_successors(const ProductTuple& tuple) {
    for (const auto& [c, s] : tuple) {
      const CoordinateInfo& info = checked_at(infos_, c, "product coordinates");
      const auto& crows = tx_[c].rows;
      switch (info.kind) {
        case ProductComponent::Kind::VirtualFixedSequence:
          for (const auto& [k, t] : checked_at(crows, s, "fixed sequence class rows")) {
            touch(k);
            append(k, c, t);
          }
          break;
        case ProductComponent::Kind::VirtualBoundedRepeat: {
          const uint64_t q = s / info.base_states;
          const uint32_t r = static_cast<uint32_t>(s % info.base_states);
          if (q >= info.max || info.base_accepting[r]) break;
          for (const auto& [k, t] : checked_at(crows, r, "bounded repeat class rows")) {
            touch(k);
            if (info.dead && t == *info.dead) continue;
            const uint64_t next = checked_at(info.base_accepting, t, "bounded repeat base states")
                                      ? (q + 1) * info.base_states
                                      : q * info.base_states + t;
            append(k, c, static_cast<uint32_t>(next));
          }
          break;
        }
        default:
          for (const auto& [k, t] : checked_at(crows, s, "component class rows")) {
            touch(k);
            if (info.dead && t == *info.dead) continue;
            append(k, c, t);
          }
      }
    }
  }

  // The class row of the state just collected: each successor interned or
  // added as a new state.
  ClassRow resolve_successors() {
    ClassRow out;
    out.reserve(touched_list_.size());
    for (uint8_t k : touched_list_) {
      ProductTuple& succ = scratch_[k];
      std::optional<uint32_t> target =
          fingerprints_ ? lookup_.get_with_fingerprint(succ, fp_[k]) : lookup_.get(succ);
      if (!target) target = add_state(succ, fp_[k]);
      out.emplace_back(k, *target);
      scratch_[k].clear();
      touched_[k] = false;
    }
    touched_list_.clear();
    charge_class_transitions(class_entries_, out.size(), options_.limits);
    return out;
  }

  uint32_t add_state(ProductTuple& succ, uint64_t fingerprint) {
    if (dfa_.num_states() >= options_.limits.max_states) state_limit_exceeded(options_.limits);
    tuple_entries_ += succ.size();
    if (tuple_entries_ > options_.limits.max_tuple_entries) {
      fail_compilation_resource_limit(absl::StrCat("product DFA exceeded its tuple entry limit of ",
                                                   options_.limits.max_tuple_entries, " entries"));
    }
    const uint32_t nid = dfa_.add_state();
    auto [fin, fut] = metadata(succ);
    dfa_.overwrite_state_metadata(nid, std::move(fin), std::move(fut));
    if (fingerprints_) {
      lookup_.insert_with_fingerprint(succ, fingerprint, nid);
    } else {
      lookup_.insert(succ, nid);
    }
    if (options_.record_trace) trace_tuples_.push(succ);
    if (growth_) growth_->record(coords_.size(), succ);
    rows_.emplace_back();
    queue_.emplace_back(nid, std::move(succ));
    return nid;
  }

  const std::vector<ProductComponent>& coords_;
  const std::vector<std::vector<size_t>>& coordinate_groups_;
  const size_t group_count_;
  const bool direct_;
  const lexer::GroupTable& exclusions_;
  const lexer::GroupTable& intersections_;
  const std::vector<ProductComponentClassTransitions>& tx_;
  const ProductExploreOptions& options_;
  const std::vector<CoordinateInfo> infos_;
  lexer::DFA dfa_;
  const bool fingerprints_;
  ProductStateLookup lookup_;
  ProductStateTuples trace_tuples_;
  std::optional<ProductGrowthRecorder> growth_;
  std::vector<ProductTuple> scratch_;
  std::vector<uint64_t> fp_;
  std::vector<bool> touched_;
  std::vector<uint8_t> touched_list_;
  std::vector<ClassRow> rows_;
  size_t tuple_entries_ = 0;
  size_t class_entries_ = 0;
  std::deque<std::pair<uint32_t, ProductTuple>> queue_;
};

// The per-coordinate growth lines and the reachable-state line.
void print_product_growth_profile(const ProductGrowthRecorder& growth,
                                  const ProductExploreOptions& options, size_t states,
                                  size_t num_classes, double construct_ms) {
  size_t before = 0;
  const auto& counts = growth.counts();
  for (size_t i = 0; i < counts.size(); ++i) {
    DiagLine::raw("[kestrum/profile][tokenizer/product-growth]")
        .kv("component_index", i)
        .kv("states_before", before)
        .kv("states_after", counts[i])
        .kv("delta_states", counts[i] >= before ? counts[i] - before : 0)
        .append(group_profile_suffix(options, i, /*with_expr=*/false))
        .emit();
    before = counts[i];
  }
  DiagLine::raw("[kestrum/profile][tokenizer] product_reachable")
      .kv("states", states)
      .kv("classes", num_classes)
      .ms("construct_ms", construct_ms)
      .emit();
}

}  // namespace

ProductDfaResult build_product_dfa_from_coordinates(
    std::vector<ProductComponent> coords, std::vector<std::vector<size_t>> coordinate_groups,
    size_t group_count, bool direct_single_visible_group, const lexer::GroupTable& exclusions,
    const lexer::GroupTable& intersections, const ProductExploreOptions& options) {
  check_invariant(coords.size() == coordinate_groups.size(),
                  "one group list is required per product coordinate");
  const Stopwatch total_clock;
  Stopwatch phase;
  const ProductByteClasses classes = compute_product_equivalence_classes(coords);
  const double classes_ms = phase.elapsed_ms();
  phase.restart();
  const std::vector<ProductComponentClassTransitions> tx =
      build_product_class_transitions(coords, classes.byte_to_class);
  const double class_tx_ms = phase.elapsed_ms();

  const bool single_intersection = direct_single_visible_group && exclusions.empty() &&
                                   intersections == lexer::GroupTable{{0, {1}}};
  if (single_intersection) {
    // TODO: try the dense binary intersection discovery here once it exists;
    // until then it declines and the paths below run.
    if (coords.size() == 2) {
      const bool r0 = coords[0].kind() == ProductComponent::Kind::VirtualBoundedRepeat;
      const bool r1 = coords[1].kind() == ProductComponent::Kind::VirtualBoundedRepeat;
      if (r0 != r1 && product_component_has_finite_language(coords[r0 ? 1 : 0])) {
        lexer::DFA dfa = sparse_repeat_finite_product(coords, tx, classes, r0 ? 0 : 1, options);
        return ProductDfaResult{std::move(dfa), true, std::nullopt};
      }
    }
  }

  ProductExplorer explorer(coords, coordinate_groups, group_count, direct_single_visible_group,
                           exclusions, intersections, classes, tx, options);
  phase.restart();
  explorer.run();
  const double explore_ms = phase.elapsed_ms();
  lexer::DFA& dfa = explorer.dfa();

  phase.restart();
  if (direct_single_visible_group) set_single_group_futures_from_class_graph(dfa, explorer.rows());
  const double future_ms = phase.elapsed_ms();
  if (options.trace_profiling) {
    print_product_growth_profile(*explorer.growth(), options, dfa.num_states(),
                                 classes.num_classes(), total_clock.elapsed_ms());
  }

  phase.restart();
  install_byte_rows(dfa, explorer.rows(), classes.class_bytes,
                    options.sequential_when_small && coords.size() <= 32);
  const double expand_ms = phase.elapsed_ms();
  if (options.timing_profiling) {
    DiagLine::raw("[kestrum/profile][tokenizer] product_phases")
        .kv("groups", group_count)
        .kv("coordinates", coords.size())
        .kv("classes", classes.num_classes())
        .kv("direct_single_visible_group", direct_single_visible_group)
        .ms("component_compile_ms", options.component_compile_ms)
        .ms("equivalence_classes_ms", classes_ms)
        .ms("class_transition_ms", class_tx_ms)
        .ms("product_state_expand_ms", explore_ms)
        .ms("direct_future_ms", future_ms)
        .ms("byte_expand_ms", expand_ms)
        .emit();
  }

  ProductDfaResult result{std::move(dfa), direct_single_visible_group, std::nullopt};
  if (options.record_trace) {
    result.trace = ProductBuildTrace{explorer.take_trace_tuples(), std::move(coords),
                                     std::move(coordinate_groups), explorer.take_lookup(),
                                     direct_single_visible_group};
  }
  return result;
}

ProductDfaResult build_product_dfa(std::span<const lexer::Expr> exprs,
                                   std::span<const ProductComponentProfileLabel> labels,
                                   size_t visible_groups, const lexer::GroupTable& exclusions,
                                   const lexer::GroupTable& intersections, bool record_trace,
                                   bool sequential_when_small, bool shared_coordinate_trace,
                                   const ProductDfaLimits& limits) {
  const bool trace_profiling = env_present("KESTRUM_PROFILE_TOKENIZER_TRACE");
  const bool detail_profiling = trace_profiling || env_present("KESTRUM_PROFILE_TOKENIZER_DETAIL");
  const bool timing_profiling = detail_profiling || env_present("KESTRUM_PROFILE_TOKENIZER_TIMING");

  const Stopwatch compile_clock;
  CompiledProductComponents compiled = compile_product_components_profiled(
      exprs, detail_profiling, record_trace && !shared_coordinate_trace, sequential_when_small);
  const double compile_ms = compile_clock.elapsed_ms();
  const size_t groups = exprs.size();
  const size_t unique = groups - compiled.cache_hits;

  ProductExploreOptions options;
  options.record_trace = record_trace;
  options.sequential_when_small = sequential_when_small;
  options.trace_profiling = trace_profiling;
  options.timing_profiling = timing_profiling;
  options.limits = limits;
  options.labels = labels;
  options.exprs = exprs;
  options.component_compile_ms = compile_ms;

  if (timing_profiling) {
    DiagLine::raw("[kestrum/profile][tokenizer] product_component_cache")
        .kv("groups", groups)
        .kv("unique_components", unique)
        .kv("cache_hits", compiled.cache_hits)
        .emit();
  }
  if (detail_profiling) {
    if (!compiled.profiles) fail_internal_invariant("detail profiling records unique component profiles");
    DiagLine::raw("[kestrum/profile][tokenizer] product_components")
        .kv("groups", groups)
        .kv("unique_components", unique)
        .kv("cache_hits", compiled.cache_hits)
        .ms("compile_components_ms", compile_ms)
        .emit();
    const auto ranked = rank_product_component_profiles(*compiled.profiles);
    const size_t shown = trace_profiling ? ranked.size() : std::min<size_t>(ranked.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
      const auto& [u, p] = ranked[i];
      DiagLine::raw("[kestrum/profile][tokenizer/component-rank]")
          .kv("rank", i + 1)
          .kv("unique_index", u)
          .kv("first_group_index", p.first_group_index)
          .kv("uses", p.uses)
          .kv("states", p.states)
          .kv("transitions", p.transitions)
          .ms("compile_ms", p.compile_ms)
          .append(group_profile_suffix(options, p.first_group_index, /*with_expr=*/true))
          .emit();
    }
    if (shown < ranked.size()) {
      DiagLine::raw("[kestrum/profile][tokenizer/component-rank]")
          .kv("omitted", ranked.size() - shown)
          .append(" set KESTRUM_PROFILE_TOKENIZER_TRACE=1 for exhaustive component output")
          .emit();
    }
  }

  const bool shared_layout = !trace_profiling && (shared_coordinate_trace || !record_trace) &&
                             visible_groups >= 2 && compiled.cache_hits >= 1;
  std::vector<ProductComponent> coords;
  std::vector<std::vector<size_t>> coordinate_groups;
  if (shared_layout) {
    ProductCoordinateLayout layout =
        product_coordinate_layout(std::move(compiled.components), compiled.unique_indices);
    coords = std::move(layout.components);
    coordinate_groups = std::move(layout.groups);
  } else {
    coords = std::move(compiled.components);
    coordinate_groups = identity_product_coordinate_groups(groups);
  }
  const bool direct_single_visible_group =
      visible_groups == 1 && groups >= 2 && (!exclusions.empty() || !intersections.empty());
  return build_product_dfa_from_coordinates(std::move(coords), std::move(coordinate_groups), groups,
                                            direct_single_visible_group, exclusions, intersections,
                                            options);
}

}  // namespace kestrum::lexer_compiler
