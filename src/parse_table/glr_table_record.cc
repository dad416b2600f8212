// The table's record form, the record helpers of the saved table forms,
// deferred rule bytes and the load-time safety check.
#include "parse_table/glr_table_record.h"

#include <algorithm>
#include <set>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "base/invariant.h"
#include "base/utf8.h"

namespace kestrum::parse_table {

// ---------------------------------------------------------------------------
// UTF-8.

std::optional<std::string> utf8_error(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const Utf8Probe p = probe_utf8(text, i);
    if (p.expected == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    if (p.valid < p.expected) {
      // Every byte up to the end was valid: the sequence was cut short.
      if (i + p.valid == n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(p.valid) + " bytes from index " + std::to_string(i);
    }
    i += p.expected;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Deferred rule bytes.

DeferredRuleBytes DeferredRuleBytes::owned(std::span<const std::uint8_t> bytes) {
  DeferredRuleBytes d;
  d.bytes_ = SharedBytes::copy_of(bytes);
  return d;
}

DeferredRuleBytes DeferredRuleBytes::backed(SharedBytes backing, std::size_t start,
                                            std::size_t len) {
  auto slice = backing.try_slice(start, len);
  check_invariant(slice.has_value(), "deferred GLR rule bytes outside their backing");
  DeferredRuleBytes d;
  d.bytes_ = std::move(*slice);
  d.start_ = start;
  d.backed_ = true;
  return d;
}

Result<std::vector<Rule>> DeferredRuleBytes::decode() const {
  RecordDecoder in(as_slice());
  std::vector<Rule> rules;
  if (!read_rules_record(in, rules)) return Error::serialization(in.error());
  return rules;
}

std::string DeferredRuleBytes::debug_string() const {
  if (backed_) {
    return "Backed { backing: <" + std::to_string(start_ + len()) +
           "+ bytes>, start: " + std::to_string(start_) + ", len: " + std::to_string(len()) +
           " }";
  }
  std::string s = "Owned([";
  const auto b = as_slice();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "])";
}

// ---------------------------------------------------------------------------
// Record readers. Counts are checked against the bytes the elements need at
// least before anything is reserved.

namespace {

bool read_u32(RecordDecoder& in, std::uint32_t& v) {
  auto r = in.reader().read_u32();
  if (!r) return in.fail_eof();
  v = *r;
  return true;
}

bool read_bounded_count(RecordDecoder& in, std::size_t min_each, std::uint64_t& n) {
  if (!in.read_count(n)) return false;
  if (!in.reader().fits(n, min_each)) return in.fail_eof();
  return true;
}

}  // namespace

bool read_rule_record(RecordDecoder& in, Rule& out) {
  if (!read_u32(in, out.lhs)) return false;
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 8, n)) return false;
  out.rhs.resize(static_cast<std::size_t>(n));
  for (auto& s : out.rhs) {
    std::uint32_t kind = 0;
    if (!in.read_variant_index(2, kind) || !read_u32(in, s.id)) return false;
    s.kind = static_cast<Symbol::Kind>(kind);
  }
  return true;
}

bool read_rules_record(RecordDecoder& in, std::vector<Rule>& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 12, n)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (auto& r : out)
    if (!read_rule_record(in, r)) return false;
  return true;
}

bool read_string_record(RecordDecoder& in, std::string& out) {
  std::uint64_t n = 0;
  if (!in.read_count(n)) return false;
  auto chars = in.reader().read_chars(n);
  if (!chars) return in.fail_eof();
  if (auto err = utf8_error(*chars)) return in.fail("string is not valid utf8: " + *err);
  out.assign(chars->data(), chars->size());
  return true;
}

bool read_string_list_record(RecordDecoder& in, std::vector<std::string>& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 8, n)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (auto& s : out)
    if (!read_string_record(in, s)) return false;
  return true;
}

bool read_wide_frontier_record(RecordDecoder& in, DirectRegularWideFrontierDescriptor& out) {
  return read_u32(in, out.source_state) && read_u32(in, out.terminal) &&
         read_u32_list(in, out.target_states);
}

bool read_wide_frontiers_record(RecordDecoder& in,
                                std::vector<DirectRegularWideFrontierDescriptor>& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 16, n)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (auto& d : out)
    if (!read_wide_frontier_record(in, d)) return false;
  return true;
}

bool read_goto_rows_record(RecordDecoder& in, std::vector<GotoRow>& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 8, n)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (auto& r : out)
    if (!GotoRow::read_record(in, r)) return false;
  return true;
}

bool read_action_rows_record(RecordDecoder& in, std::vector<ActionRow>& out) {
  std::uint64_t n = 0;
  // The smallest row record is a variant index and an empty count.
  if (!read_bounded_count(in, 12, n)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (auto& r : out)
    if (!ActionRow::read_record(in, r)) return false;
  return true;
}

bool read_forwarded_shifts_record(RecordDecoder& in, ForwardedShifts& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 8, n)) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t s = 0, t = 0;
    if (!read_u32(in, s) || !read_u32(in, t)) return false;
    out.emplace(s, t);
  }
  return true;
}

bool read_u32_set_record(RecordDecoder& in, std::set<std::uint32_t>& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 4, n)) return false;
  out.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t v = 0;
    if (!read_u32(in, v)) return false;
    out.insert(v);
  }
  return true;
}

bool read_construction_record(RecordDecoder& in, GlrTableConstruction& out) {
  std::uint32_t i = 0;
  if (!in.read_variant_index(kGlrTableConstructionCount, i)) return false;
  out = static_cast<GlrTableConstruction>(i);
  return true;
}

bool read_admission_policy_record(RecordDecoder& in, AdmissionPolicy& out) {
  std::uint32_t i = 0;
  if (!in.read_variant_index(kAdmissionPolicyCount, i)) return false;
  out = static_cast<AdmissionPolicy>(i);
  return true;
}

// ---------------------------------------------------------------------------
// Safety of loaded tables.

std::optional<std::string> loaded_table_size_error(std::uint64_t action_rows,
                                                   std::uint32_t num_terminals) {
  const std::uint64_t width = std::uint64_t{num_terminals} + 1;
  if (action_rows != 0 && width > kMaxLoadedTableCells / action_rows)
    return "GLR table exceeds the load size limit: " + std::to_string(action_rows) +
           " rows x " + std::to_string(num_terminals) + " terminals";
  return std::nullopt;
}

namespace {

std::optional<std::string> cell_error(std::uint32_t state, std::uint32_t terminal,
                                      const Action& a, std::uint32_t num_states) {
  if (const auto* g = a.get_if<Action::GuardedStackShifts>()) {
    for (const auto& shift : g->shifts)
      if (shift.guards.size() > 0xFFFF)
        return "invalid GLR table: state " + std::to_string(state) + " terminal " +
               std::to_string(terminal) + " has a guarded stack shift with more than 65535 guards";
  }
  if (auto bad = action_target_out_of_range(a, num_states))
    return "invalid GLR table: state " + std::to_string(state) + " terminal " +
           std::to_string(terminal) + " has invalid " + bad->first + " target " +
           std::to_string(bad->second) + " >= num_states " + std::to_string(num_states);
  return std::nullopt;
}

}  // namespace

namespace {

// ---- Steps that cannot finish.
//
// A parser step over terminal T applies every reduction on T until only
// consuming actions remain. It never finishes when some branch's stack
// grows without end. Such growth is decided on the "lift" graph of T: an
// edge s -> z when, from a stack whose top is s, reductions on T can reach
// the same stack with z pushed on top, without ever popping s. Every lift
// adds one level, and a branch grows without end exactly when it can lift
// forever, that is when the lift graph has a cycle (the levels a growing
// branch leaves for good each lift to the next, and there are finitely
// many states).
//
// Lifts, as a least fixed point: the stacks above s reachable without
// popping s are the paths s -> x1 -> ... -> xm of lifts. A reduction (B, k)
// on a top x exposes each state e k lifts below x (e = x for k = 0), and
// adds the lift e -> goto(e, B) when that goto pushes, or p -> goto(e, B)
// for each p a lift below e when it replaces e. Empty reductions need no
// path: from any top s, s -> goto(s, B) when that goto pushes.
//
// The control closure takes control terminals wherever a stack has an
// action for them, round after round, so it runs forever when some sequence
// of control steps lifts the stack forever. Its lift graph holds the lifts
// of every action on any control terminal: reductions as above, and the
// consuming actions too (a shift pushes its target on the top, or replaces
// the top; a stack shift pops k entries and pushes its list above the state
// it exposes). The union over the control terminals can only add lifts, so
// a table whose graph has no cycle always closes.

// One stack effect of an action: a reduction (pop, then the exposed state's
// goto on `nonterminal`), or, when `reduction` is false, pop `pop` entries
// and push `pushes` (bottom first).
struct Effect {
  bool reduction = false;
  std::uint32_t nonterminal = 0;
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
};

void append_reductions(const Action& a, std::vector<Effect>& out) {
  if (const auto* r = a.get_if<Action::Reduce>()) out.push_back({true, r->nonterminal, r->pop, {}});
  if (const auto* sp = a.get_if<Action::Split>())
    for (const Reduction& r : sp->reduces) out.push_back({true, r.nonterminal, r.pop, {}});
}

// Reductions and consuming effects; Accept and Skip leave the stack as it is.
void append_effects(const Action& a, std::vector<Effect>& out) {
  append_reductions(a, out);
  auto shift = [&](std::uint32_t target, bool replace) {
    out.push_back({false, 0, replace ? 1u : 0u, {target}});
  };
  if (const auto* x = a.get_if<Action::Shift>()) shift(x->target, x->replace);
  if (const auto* x = a.get_if<Action::Split>(); x && x->shift) shift(x->shift->target, x->shift->replace);
  if (const auto* x = a.get_if<Action::ReplaceShifts>())
    for (std::uint32_t target : *x->targets) shift(target, true);
  if (const auto* x = a.get_if<Action::StackShifts>())
    for (const StackShift& e : x->shifts)
      if (!e.pushes.empty()) out.push_back({false, 0, e.pop, e.pushes});
  // Guards only narrow where an effect applies: every guarded effect counts.
  if (const auto* x = a.get_if<Action::GuardedStackShifts>())
    for (const GuardedStackShift& e : x->shifts)
      if (!e.pushes.empty()) out.push_back({false, 0, e.pop, e.pushes});
}

class LiftGraph {
 public:
  // `effects`: per state, the effects of the actions the graph covers.
  LiftGraph(const GLRTable& t, absl::flat_hash_map<std::uint32_t, std::vector<Effect>> effects)
      : t_(t), effects_(std::move(effects)) {}

  // The lift graph of the reductions on `terminal`.
  static LiftGraph of_reductions(const GLRTable& t, std::uint32_t terminal) {
    absl::flat_hash_map<std::uint32_t, std::vector<Effect>> effects;
    for (std::uint32_t s = 0; s < t.action.size(); ++s) {
      const Action* a = t.action[s].get(terminal);
      if (a == nullptr) continue;
      std::vector<Effect> r;
      append_reductions(*a, r);
      if (!r.empty()) effects.emplace(s, std::move(r));
    }
    return LiftGraph(t, std::move(effects));
  }

  // Adds lifts until none is new; true when they hold a cycle.
  bool grows_without_end() {
    bool changed = true;
    while (changed) {
      changed = false;
      for (const auto& [x, effects] : effects_) {
        for (const Effect& f : effects) {
          // The states `f.pop` lifts below x (x itself for no pop). A walk
          // longer than the state count has gone round a cycle.
          std::vector<std::uint32_t> layer{x};
          for (std::uint32_t k = 0; k < f.pop && !layer.empty(); ++k) {
            if (k > t_.num_states) return true;
            layer = step_back(layer);
          }
          if (!f.reduction) {
            // Each pushed state lifts the one pushed before it, whatever
            // lies below; the first lifts each exposed state.
            for (std::size_t i = 1; i < f.pushes.size(); ++i) changed |= add(f.pushes[i - 1], f.pushes[i]);
            for (std::uint32_t e : layer) changed |= add(e, f.pushes.front());
            continue;
          }
          for (std::uint32_t e : layer) {
            const GotoEntry* g = t_.goto_[e].get(f.nonterminal);
            if (g == nullptr) continue;
            if (!g->replace) {
              changed |= add(e, g->target);
            } else {
              for (std::uint32_t s : preds(e)) changed |= add(s, g->target);
            }
          }
        }
      }
    }
    return has_cycle();
  }

 private:
  bool add(std::uint32_t s, std::uint32_t z) {
    if (!succ_[s].insert(z).second) return false;
    pred_[z].insert(s);
    return true;
  }

  const absl::flat_hash_set<std::uint32_t>& preds(std::uint32_t x) const {
    static const absl::flat_hash_set<std::uint32_t> kNone;
    auto it = pred_.find(x);
    return it == pred_.end() ? kNone : it->second;
  }

  std::vector<std::uint32_t> step_back(const std::vector<std::uint32_t>& layer) const {
    absl::flat_hash_set<std::uint32_t> next;
    for (std::uint32_t x : layer)
      for (std::uint32_t p : preds(x)) next.insert(p);
    return {next.begin(), next.end()};
  }

  // Iterative depth-first search with three colours.
  bool has_cycle() const {
    absl::flat_hash_map<std::uint32_t, std::uint8_t> colour;  // 1 open, 2 done
    for (const auto& [root, unused] : succ_) {
      if (colour.contains(root)) continue;
      std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> stack;
      auto open = [&](std::uint32_t v) {
        colour[v] = 1;
        std::vector<std::uint32_t> next;
        if (auto it = succ_.find(v); it != succ_.end()) next.assign(it->second.begin(), it->second.end());
        stack.emplace_back(v, std::move(next));
      };
      open(root);
      while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next.empty()) {
          colour[v] = 2;
          stack.pop_back();
          continue;
        }
        const std::uint32_t w = next.back();
        next.pop_back();
        auto it = colour.find(w);
        if (it == colour.end()) {
          open(w);
        } else if (it->second == 1) {
          return true;
        }
      }
    }
    return false;
  }

  const GLRTable& t_;
  absl::flat_hash_map<std::uint32_t, std::vector<Effect>> effects_;
  absl::flat_hash_map<std::uint32_t, absl::flat_hash_set<std::uint32_t>> succ_, pred_;
};

// Terminals on which some state has an empty reduction whose goto pushes:
// without one no lift exists. Terminals no row names explicitly behave
// alike; the least of them stands for all.
std::vector<std::uint32_t> terminals_with_pushing_empty_reductions(const GLRTable& t) {
  absl::flat_hash_set<std::uint32_t> out;
  bool default_pushes = false;
  absl::flat_hash_set<std::uint32_t> named;
  auto pushes = [&](std::uint32_t s, const Action& a) {
    std::vector<Effect> r;
    append_reductions(a, r);
    for (const Effect& x : r) {
      if (x.pop != 0) continue;
      const GotoEntry* g = t.goto_[s].get(x.nonterminal);
      if (g != nullptr && !g->replace) return true;
    }
    return false;
  };
  for (std::uint32_t s = 0; s < t.action.size(); ++s) {
    const ActionRow& row = t.action[s];
    if (const auto* d = row.as_default()) {
      default_pushes |= pushes(s, d->default_action);
      d->exceptions.for_each([&](std::uint32_t term, const std::optional<Action>& a) {
        named.insert(term);
        if (a && pushes(s, *a)) out.insert(term);
      });
    } else {
      row.for_each([&](std::uint32_t term, const Action& a) {
        named.insert(term);
        if (pushes(s, a)) out.insert(term);
      });
    }
  }
  if (default_pushes) {
    // A default action covers the named terminals too (but for its own
    // row's exceptions): check them all, and one unnamed terminal.
    for (std::uint32_t term : named)
      if (term < t.num_terminals) out.insert(term);
    std::uint32_t term = 0;
    while (term < t.num_terminals && named.contains(term)) ++term;
    if (term < t.num_terminals) out.insert(term);
  }
  std::vector<std::uint32_t> sorted(out.begin(), out.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// The lift graph of every action on a control terminal.
LiftGraph control_lift_graph(const GLRTable& t) {
  const std::set<std::uint32_t>& controls = t.control_terminals;
  absl::flat_hash_map<std::uint32_t, std::vector<Effect>> effects;
  for (std::uint32_t s = 0; s < t.action.size(); ++s) {
    const ActionRow& row = t.action[s];
    std::vector<Effect> out;
    if (const auto* d = row.as_default()) {
      // The default action stands for every control below the row's count
      // that no exception names.
      bool defaulted = false;
      for (auto it = controls.begin(); it != controls.end() && *it < d->num_terminals && !defaulted; ++it)
        defaulted = d->exceptions.get(*it) == nullptr;
      if (defaulted) append_effects(d->default_action, out);
      d->exceptions.for_each([&](std::uint32_t term, const std::optional<Action>& a) {
        if (a && term < d->num_terminals && controls.contains(term)) append_effects(*a, out);
      });
    } else if (const auto* x = row.as_indexed()) {
      // Looked up as the parser does: through the slots.
      for (auto it = controls.begin(); it != controls.end() && *it < x->slots.size(); ++it)
        if (const Action* a = row.get(*it)) append_effects(*a, out);
      if (controls.contains(kEofTerminal))
        if (const Action* a = row.get(kEofTerminal)) append_effects(*a, out);
    } else {
      row.for_each([&](std::uint32_t term, const Action& a) {
        if (controls.contains(term)) append_effects(a, out);
      });
    }
    if (!out.empty()) effects.emplace(s, std::move(out));
  }
  return LiftGraph(t, std::move(effects));
}

std::optional<std::string> unbounded_reduction_error(const GLRTable& t) {
  for (std::uint32_t term : terminals_with_pushing_empty_reductions(t)) {
    if (LiftGraph::of_reductions(t, term).grows_without_end())
      return "invalid GLR table: reductions on terminal " + std::to_string(term) +
             " grow the stack without end";
  }
  if (!t.control_terminals.empty() && control_lift_graph(t).grows_without_end())
    return std::string("invalid GLR table: control terminals grow the stack without end");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> loaded_table_error(const GLRTable& t, RowlessStates rowless) {
  const std::uint32_t n = t.num_states;
  const bool stand_in = rowless == RowlessStates::Allow && t.action.empty() && t.goto_.empty() &&
                        t.advance.empty() && t.num_rules == 0;
  // One action and one goto row per state, as the structure check and the
  // parser index them.
  if (!stand_in) {
    if (t.action.size() != n)
      return "invalid GLR table: action row count " + std::to_string(t.action.size()) +
             " does not match num_states " + std::to_string(n);
    if (t.goto_.size() != n)
      return "invalid GLR table: goto row count " + std::to_string(t.goto_.size()) +
             " does not match num_states " + std::to_string(n);
    if (!t.advance.empty() && t.advance.size() != n)
      return "invalid GLR table: advance row count " + std::to_string(t.advance.size()) +
             " does not match num_states " + std::to_string(n);
  }
  if (auto e = loaded_table_size_error(t.action.size(), t.num_terminals)) return e;
  // Presence rows have one bit per terminal plus end of input; the compact
  // form stores them at that width.
  const std::uint64_t width = std::uint64_t{t.num_terminals} + 1;
  for (std::size_t s = 0; s < t.advance.size(); ++s)
    if (t.advance[s].len() != width)
      return "invalid GLR table: state " + std::to_string(s) + " advance row has " +
             std::to_string(t.advance[s].len()) + " bits, expected " + std::to_string(width);
  for (std::uint32_t s = 0; s < t.action.size(); ++s) {
    const ActionRow& row = t.action[s];
    std::optional<std::string> err;
    if (const auto* d = row.as_default()) {
      // Walk the stored actions, not every terminal the row covers.
      if (d->num_terminals > t.num_terminals)
        return "invalid GLR table: state " + std::to_string(s) + " default row covers " +
               std::to_string(d->num_terminals) + " terminals, more than num_terminals " +
               std::to_string(t.num_terminals);
      err = cell_error(s, 0, d->default_action, n);
      d->exceptions.for_each([&](std::uint32_t term, const std::optional<Action>& a) {
        if (!err && a) err = cell_error(s, term, *a, n);
      });
    } else {
      row.for_each([&](std::uint32_t term, const Action& a) {
        if (!err) err = cell_error(s, term, a, n);
      });
    }
    if (err) return err;
  }
  for (std::uint32_t s = 0; s < t.goto_.size(); ++s) {
    std::optional<std::string> err;
    t.goto_[s].for_each([&](std::uint32_t nt, const GotoEntry& g) {
      if (!err && g.target >= n)
        err = "invalid GLR table: state " + std::to_string(s) + " nonterminal " +
              std::to_string(nt) + " has invalid goto target " + std::to_string(g.target) +
              " >= num_states " + std::to_string(n);
    });
    if (err) return err;
  }
  for (const auto& [state, terminal] : t.forwarded_shifts)
    if (state >= n)
      return "invalid GLR table: forwarded_shifts has invalid state " + std::to_string(state) +
             " for terminal " + std::to_string(terminal) + " >= num_states " +
             std::to_string(n);
  for (const auto& d : t.direct_regular_wide_frontiers) {
    bool bad = d.source_state >= n;
    for (std::uint32_t x : d.target_states) bad = bad || x >= n;
    if (bad)
      return "invalid GLR table: wide frontier of state " + std::to_string(d.source_state) +
             " names a state >= num_states " + std::to_string(n);
  }
  return unbounded_reduction_error(t);
}

// ---------------------------------------------------------------------------
// Guarded-shift cell index record (saved by the token-mask caches).

template <class Sink>
void GuardedShiftCellIndex::write_record(Sink& out) const {
  write_u32_list(out, guard_pops);
  out.write_u64(by_guard_key.size());
  for (const auto& [key, numbers] : by_guard_key) {
    out.write_u32(key.first);
    out.write_u32(key.second);
    write_u32_list(out, numbers);
  }
  out.write_u64(guard_counts.size());
  for (std::uint16_t c : guard_counts) out.write_u16(c);
  write_u32_list(out, unguarded_indices);
}

template void GuardedShiftCellIndex::write_record<ByteWriter>(ByteWriter&) const;
template void GuardedShiftCellIndex::write_record<RecordSizeCounter>(RecordSizeCounter&) const;

bool GuardedShiftCellIndex::read_record(RecordDecoder& in, GuardedShiftCellIndex& out) {
  GuardedShiftCellIndex idx;
  if (!read_u32_list(in, idx.guard_pops)) return false;
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 16, n)) return false;
  idx.by_guard_key.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t pop = 0, state = 0;
    std::vector<std::uint32_t> numbers;
    if (!read_u32(in, pop) || !read_u32(in, state) || !read_u32_list(in, numbers))
      return false;
    idx.by_guard_key.insert_or_assign(GuardKey{pop, state}, std::move(numbers));
  }
  if (!read_bounded_count(in, 2, n)) return false;
  idx.guard_counts.resize(static_cast<std::size_t>(n));
  for (auto& c : idx.guard_counts) {
    auto v = in.reader().read_u16();
    if (!v) return in.fail_eof();
    c = *v;
  }
  if (!read_u32_list(in, idx.unguarded_indices)) return false;
  out = std::move(idx);
  return true;
}

// ---------------------------------------------------------------------------
// The table's record form.

template <class Sink>
void GLRTable::write_record(Sink& out) const {
  out.write_u64(action.size());
  for (const auto& row : action) row.write_record(out);
  write_goto_rows_record(out, goto_);
  out.write_u32(num_states);
  out.write_u32(num_terminals);
  out.write_u32(num_rules);
  write_rules_record(out, std::span<const Rule>(rules));
  out.write_u64(nonterminal_display_names.size());
  for (const auto& name : nonterminal_display_names) write_string_record(out, name);
  out.write_u32(static_cast<std::uint32_t>(construction));
  out.write_u32(static_cast<std::uint32_t>(admission_policy));
  out.write_u64(advance.size());
  for (const auto& bits : advance) {
    out.write_u64(bits.words().size());
    for (std::uint64_t w : bits.words()) out.write_u64(w);
    out.write_u64(bits.len());
  }
  out.write_u64(forwarded_shifts.size());
  for (const auto& [s, t] : forwarded_shifts) {
    out.write_u32(s);
    out.write_u32(t);
  }
  out.write_u64(control_terminals.size());
  for (std::uint32_t v : control_terminals) out.write_u32(v);
  out.write_u64(skip_terminals.size());
  for (std::uint32_t v : skip_terminals) out.write_u32(v);
  out.write_u64(direct_regular_wide_frontiers.size());
  for (const auto& d : direct_regular_wide_frontiers) write_wide_frontier_record(out, d);
}

template void GLRTable::write_record<ByteWriter>(ByteWriter&) const;
template void GLRTable::write_record<RecordSizeCounter>(RecordSizeCounter&) const;

std::vector<std::uint8_t> GLRTable::to_record_bytes() const {
  ByteWriter w;
  w.reserve(record_size());
  write_record(w);
  return w.take();
}

std::size_t GLRTable::record_size() const {
  RecordSizeCounter c;
  write_record(c);
  return c.size();
}

bool GLRTable::read_record(RecordDecoder& in, GLRTable& out) {
  if (!in.ok()) return false;
  GLRTable t;
  if (!read_action_rows_record(in, t.action)) return false;
  if (!read_goto_rows_record(in, t.goto_)) return false;
  if (!read_u32(in, t.num_states) || !read_u32(in, t.num_terminals) ||
      !read_u32(in, t.num_rules))
    return false;
  if (!read_rules_record(in, t.rules)) return false;
  if (!read_string_list_record(in, t.nonterminal_display_names)) return false;
  if (!read_construction_record(in, t.construction)) return false;
  if (!read_admission_policy_record(in, t.admission_policy)) return false;
  std::uint64_t rows = 0;
  if (!read_bounded_count(in, 16, rows)) return false;
  t.advance.reserve(static_cast<std::size_t>(rows));
  for (std::uint64_t i = 0; i < rows; ++i) {
    auto bits = BitSet::read_binary(in.reader());
    if (!bits.ok()) {
      // The bit-set reader leaves the cursor where it failed; a short read
      // is the record form's end-of-data error.
      const std::string& m = bits.error().message();
      return in.fail(m.find("end of input") != std::string::npos
                         ? std::string(kRecordEofError)
                         : m);
    }
    t.advance.push_back(std::move(bits).value());
  }
  if (!read_forwarded_shifts_record(in, t.forwarded_shifts)) return false;
  if (!read_u32_set_record(in, t.control_terminals)) return false;
  if (!read_u32_set_record(in, t.skip_terminals)) return false;
  if (!read_wide_frontiers_record(in, t.direct_regular_wide_frontiers)) return false;
  if (auto err = loaded_table_error(t)) return in.fail(*err);
  // The record holds the whole rule list (the compact form alone defers
  // it); writers and reductions rely on the count.
  if (t.rules.size() != t.num_rules)
    return in.fail("invalid GLR table: " + std::to_string(t.rules.size()) +
                   " rules but num_rules " + std::to_string(t.num_rules));
  out = std::move(t);
  return true;
}

Result<GLRTable> GLRTable::from_record_bytes(std::span<const std::uint8_t> bytes) {
  RecordDecoder in(bytes);
  GLRTable t;
  if (!read_record(in, t)) return Error::serialization(in.error());
  return t;
}

}  // namespace kestrum::parse_table
