// LALR(1) construction with the SLR(1) fast path.
#include "parse_table/lalr_build.h"

#include <chrono>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "parse_table/row_emit.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
namespace {

using Clock = std::chrono::steady_clock;

bool profile_compile() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

std::string lr0_state_text(const Lr0State& s) {
  return "Lr0State { items: " + debug_items(s.items) + ", kernel: " + debug_items(*s.kernel) + " }";
}

// Equality assertion of the two LR(0) builders; shows both values.
void assert_same_lr0(const Lr0Automaton& flat, const Lr0Automaton& tree) {
  auto fail = [](const std::string& what, const std::string& left, const std::string& right) {
    fail_internal("assertion `left == right` failed: " + what + "\n  left: " + left +
                  "\n right: " + right);
  };
  if (flat.states.size() != tree.states.size())
    fail("LR(0) state count", std::to_string(flat.states.size()),
         std::to_string(tree.states.size()));
  if (flat.transitions != tree.transitions) {
    for (std::size_t s = 0; s < flat.transitions.size(); ++s)
      if (flat.transitions[s] != tree.transitions[s])
        fail("LR(0) transitions of state " + std::to_string(s),
             std::to_string(flat.transitions[s].size()) + " entries",
             std::to_string(tree.transitions[s].size()) + " entries");
  }
  for (std::size_t s = 0; s < flat.states.size(); ++s) {
    const Lr0State& a = flat.states[s];
    const Lr0State& b = tree.states[s];
    if (a.items != b.items || *a.kernel != *b.kernel)
      fail("LR(0) state " + std::to_string(s), lr0_state_text(a), lr0_state_text(b));
  }
}

// SLR(1) claim table: per lookahead position, the first complete item that
// claimed it in the current state (stamped, so it is never cleared).
struct SlrClaims {
  explicit SlrClaims(std::size_t n) : stamp_of(n, 0), reduce(n), accept(n, 0) {}
  std::vector<std::uint32_t> stamp_of;
  std::vector<Reduction> reduce;
  std::vector<char> accept;
  std::uint32_t stamp = 0;
  void next_state() {
    if (stamp == 0xFFFFFFFFu) {
      std::fill(stamp_of.begin(), stamp_of.end(), 0);
      stamp = 1;
    } else {
      ++stamp;
    }
  }
};

// True when FOLLOW-based reductions give no cell with two alternatives.
bool slr_has_conflict(const AnalyzedGrammar& g, const Lr0Automaton& lr0) {
  const std::uint32_t t_count = g.num_terminals;
  SlrClaims claims(std::size_t{t_count} + 1);
  for (std::size_t s = 0; s < lr0.states.size(); ++s) {
    claims.next_state();
    for (const Item& it : lr0.states[s].items) {
      const Rule& r = checked_at(g.rules, it.rule, "SLR fast path: rule list");
      if (it.dot != r.rhs.size()) continue;
      const BitSet& follow = checked_at(g.follow, r.lhs, "SLR fast path: FOLLOW sets");
      const bool is_accept = it.rule == 0;
      const Reduction red{r.lhs, it.stack_depth};
      for (std::uint64_t t : follow.iter_ones()) {
        if (t > t_count) break;
        const std::uint32_t key = lookahead_key(t, t_count);
        const bool shift = find_transition(lr0.transitions[s], Symbol::terminal(key)) != nullptr;
        if (claims.stamp_of[t] != claims.stamp) {
          claims.stamp_of[t] = claims.stamp;
          claims.accept[t] = is_accept;
          claims.reduce[t] = red;
          if (shift) return true;
          continue;
        }
        if (shift) return true;
        if (is_accept) {
          if (!claims.accept[t]) return true;
        } else if (claims.accept[t] || !(claims.reduce[t] == red)) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

void add_completed_lr0_reductions(const AnalyzedGrammar& g, const Lr0Automaton& lr0,
                                  const std::vector<std::vector<BitSet>>* lookaheads,
                                  std::vector<PendingRow>& pending) {
  const std::uint32_t t_count = g.num_terminals;
  for (std::size_t s = 0; s < lr0.states.size(); ++s) {
    const auto& items = lr0.states[s].items;
    PendingRow& row = checked_at(pending, s, "LR(0) reductions: pending rows");
    for (std::size_t j = 0; j < items.size(); ++j) {
      const Item& it = items[j];
      const Rule& r = checked_at(g.rules, it.rule, "LR(0) reductions: rule list");
      if (it.dot != r.rhs.size()) continue;
      const BitSet& la =
          lookaheads ? checked_at(checked_at(*lookaheads, s, "LR(0) reductions: lookaheads"), j,
                                  "LR(0) reductions: item lookaheads")
                     : checked_at(g.follow, r.lhs, "LR(0) reductions: FOLLOW sets");
      for (std::uint64_t t : la.iter_ones()) {
        if (t > t_count) break;
        PendingAction& cell = pending_cell(row, lookahead_key(t, t_count));
        if (it.rule == 0)
          cell.accept = true;
        else
          cell.reduces.push_back(Reduction{r.lhs, it.stack_depth});
      }
    }
  }
}

bool lalr_early_identity_quotient_enabled() {
  const std::optional<std::string> v = env_normalized("KESTRUM_LALR_EARLY_IDENTITY_QUOTIENT");
  if (!v) return true;
  return *v == "1" || *v == "on" || *v == "yes" || *v == "true";
}

GLRTable build_lalr_table_impl(const AnalyzedGrammar& g, bool early_identity_quotient) {
  return build_lalr_table_impl(g, early_identity_quotient, nullptr);
}

GLRTable build_lalr_table_impl(const AnalyzedGrammar& g, bool early_identity_quotient,
                               LalrBuildReport* report) {
  const bool profile = profile_compile();
  auto now = [&]() { return profile ? Clock::now() : Clock::time_point{}; };
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = now();
  Lr0Automaton lr0;
  if (env_present("KESTRUM_DISABLE_FLAT_LR0_KERNELS")) {
    lr0 = build_lr0_item_sets_tree(g);
  } else {
    lr0 = build_lr0_item_sets(g);
    if (env_present("KESTRUM_ASSERT_FLAT_LR0_KERNELS"))
      assert_same_lr0(lr0, build_lr0_item_sets_tree(g));
  }
  const auto t1 = now();
  const bool try_slr = env_on_unless_false("KESTRUM_LALR_TRY_SLR_FAST_PATH");
  PendingTable rows = initialize_pending_and_goto(lr0.transitions);
  const auto t2 = now();
  bool selected_slr = false, slr_conflict = false;
  if (try_slr) {
    slr_conflict = slr_has_conflict(g, lr0);
    selected_slr = !slr_conflict;
  }
  Clock::time_point la0{}, la1{};
  if (selected_slr) {
    add_completed_lr0_reductions(g, lr0, nullptr, rows.pending);
  } else {
    la0 = now();
    const auto lookaheads = compute_lalr_item_lookaheads(g, lr0, profile);
    la1 = now();
    add_completed_lr0_reductions(g, lr0, &lookaheads, rows.pending);
  }
  const auto t3 = now();
  const std::size_t num_states = lr0.states.size();
  const std::size_t num_transitions = lr0.transitions.size();
  lr0 = Lr0Automaton{};
  GLRTable table = early_identity_quotient
                       ? finish_table_with_early_identity_quotient(g, std::move(rows))
                       : finish_table(g, std::move(rows), GlrTableConstruction::Lalr,
                                      AdmissionPolicy::ExactSimulation);
  const auto t4 = now();
  if (report) *report = LalrBuildReport{try_slr, selected_slr, slr_conflict};
  if (profile) {
    DiagLine(Channel::Profile, "lalr_detail")
        .kv("try_slr", try_slr)
        .kv("selected_slr", selected_slr)
        .kv("slr_conflict", slr_conflict)
        .ms("lr0_ms", ms(t0, t1))
        .ms("lookahead_ms", selected_slr ? 0.0 : ms(la0, la1))
        .ms("init_ms", ms(t1, t2))
        .ms("reduce_ms", ms(t2, t3))
        .ms("finish_ms", ms(t3, t4))
        .ms("total_ms", ms(t0, t4))
        .kv("states", num_states)
        .kv("transitions", num_transitions)
        .emit();
  }
  return table;
}

}  // namespace kestrum::parse_table
