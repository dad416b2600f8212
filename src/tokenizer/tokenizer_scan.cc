// Scanning a byte string through the tokenizer: the commit path runs every
// committed token's bytes through `execute_from_state` from each live lexer
// state. State sets are kept sorted, distinct and closed under epsilon;
// stepping reuses per-scan buffers, so a scan allocates only when a set or
// the terminal map grows, never per byte.
#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_dispatch.h"

namespace kestrum::tokenizer {

namespace {

void start_set(const Tokenizer& t, const FlatStepTable* flat, std::span<const uint8_t> bytes,
               uint32_t start, std::vector<uint32_t>& out) {
  if (flat != nullptr && start < flat->num_states) {
    if (start == 0 && !bytes.empty()) {
      out.assign(flat->reset_states.begin(), flat->reset_states.end());
      return;
    }
    if ((flat->flags[start] & FlatStepTable::kHasEpsilon) == 0) {
      out.assign(1, start);
      return;
    }
  }
  if (start == 0 && !bytes.empty()) {
    // A pure epsilon split at the reset state: a token starts from its
    // roots, which reach exactly what the closure of state 0 reaches.
    if (const std::optional<std::span<const uint32_t>> roots = deterministic_dispatch_roots(t)) {
      out.assign(roots->begin(), roots->end());
      return;
    }
  }
  if (!t.state_has_epsilon_transitions(start)) {
    out.assign(1, start);
    return;
  }
  const uint32_t one[1] = {start};
  const lexer::StateList c = t.epsilon_closure_states(one);
  out.assign(c.begin(), c.end());
}

// Best match of one terminal so far: its longest width and the end states
// at that width.
struct BestMatch {
  uint32_t terminal = 0;
  size_t width = 0;
  lexer::StateList ends;
};

// Per-thread buffers, reused by every scan on the thread so that a scan
// allocates only for its result. Scans never nest.
struct ScanBuffers {
  std::vector<uint32_t> cur;
  std::vector<uint32_t> next;
  Tokenizer::StepScratch step;
  // Terminal map: few terminals complete within one token, so a flat list
  // searched linearly, indexed by a hash map only once it grows.
  std::vector<BestMatch> best;
  absl::flat_hash_map<uint32_t, uint32_t> index;
};

constexpr size_t kLinearTerminalLimit = 16;

ScanBuffers& scan_buffers() {
  thread_local ScanBuffers buffers;
  return buffers;
}

BestMatch& terminal_entry(ScanBuffers& buf, uint32_t terminal, bool& inserted) {
  inserted = false;
  if (buf.best.size() <= kLinearTerminalLimit) {
    for (BestMatch& m : buf.best) {
      if (m.terminal == terminal) return m;
    }
  } else {
    if (buf.index.empty()) {
      for (uint32_t i = 0; i < buf.best.size(); ++i) buf.index.emplace(buf.best[i].terminal, i);
    }
    const auto it = buf.index.find(terminal);
    if (it != buf.index.end()) return buf.best[it->second];
    buf.index.emplace(terminal, static_cast<uint32_t>(buf.best.size()));
  }
  inserted = true;
  buf.best.push_back(BestMatch{terminal, 0, {}});
  return buf.best.back();
}

// Records the terminals `u` accepts at `width`.
void record_state(const Tokenizer& t, ScanBuffers& buf, uint32_t u, size_t width) {
  for (uint32_t term : TerminalIdRange(t.state_finalizers(u))) {
    bool inserted = false;
    BestMatch& m = terminal_entry(buf, term, inserted);
    if (inserted || m.width < width) {
      m.width = width;
      m.ends.assign(1, u);
    } else if (m.width == width && std::find(m.ends.begin(), m.ends.end(), u) == m.ends.end()) {
      m.ends.push_back(u);
    }
  }
}

// The deterministic stretch of a scan: while the live set is one physical
// state and no target has epsilon edges, follow the flat table byte by
// byte (no set handling). Advances `i` and `state`; calls on_state(s, width)
// after each byte; returns false when the scan died.
template <class OnState>
bool run_single_state(const FlatStepTable& flat, std::span<const uint8_t> bytes, size_t& i,
                      uint32_t& state, OnState&& on_state) {
  const uint32_t n = flat.num_states;
  uint32_t s = state;
  while (i < bytes.size()) {
    const uint32_t t = flat.target(s, bytes[i]);
    if (t == lexer::kDeadState) return false;
    if (t >= n || (flat.flags[t] & FlatStepTable::kHasEpsilon) != 0) break;
    s = t;
    ++i;
    on_state(s, i);
  }
  state = s;
  return true;
}

}  // namespace

TokenizerExecResult Tokenizer::execute_from_state(std::span<const uint8_t> bytes,
                                                  uint32_t start) const {
  ScanBuffers& buf = scan_buffers();
  buf.best.clear();
  buf.index.clear();
  std::vector<uint32_t>& cur = buf.cur;
  // The flat table also tells which states accept nothing.
  const FlatStepTable* flat = flat_step_table();
  start_set(*this, flat, bytes, start, cur);
  const auto accepts = [flat](uint32_t u) {
    return flat == nullptr || u >= flat->num_states ||
           (flat->flags[u] & FlatStepTable::kAccepts) != 0;
  };
  bool died = false;
  size_t i = 0;
  while (i < bytes.size()) {
    if (flat != nullptr && cur.size() == 1 && cur[0] < flat->num_states) {
      uint32_t s = cur[0];
      const bool alive = run_single_state(*flat, bytes, i, s, [&](uint32_t u, size_t width) {
        if ((flat->flags[u] & FlatStepTable::kAccepts) != 0) record_state(*this, buf, u, width);
      });
      if (!alive) {
        died = true;
        break;
      }
      cur[0] = s;
      if (i == bytes.size()) break;
    }
    step_closed_set_into(cur, bytes[i], buf.next, buf.step);
    cur.swap(buf.next);
    if (cur.empty()) {
      died = true;
      break;
    }
    ++i;
    for (uint32_t u : cur) {
      if (accepts(u)) record_state(*this, buf, u, i);
    }
  }
  TokenizerExecResult result;
  // Terminal order is not part of the contract; ascending ids keep results
  // reproducible.
  std::sort(buf.best.begin(), buf.best.end(),
            [](const BestMatch& a, const BestMatch& b) { return a.terminal < b.terminal; });
  size_t total = 0;
  for (const BestMatch& m : buf.best) total += m.ends.size();
  result.matches.reserve(total);
  for (const BestMatch& m : buf.best) {
    for (uint32_t u : m.ends) result.matches.push_back(TokenizerMatch{m.terminal, m.width, u});
  }
  if (!died) result.end_states.assign(cur.begin(), cur.end());
  return result;
}

lexer::StateList Tokenizer::execute_from_state_end_only(std::span<const uint8_t> bytes,
                                                        uint32_t start) const {
  ScanBuffers& buf = scan_buffers();
  std::vector<uint32_t>& cur = buf.cur;
  const FlatStepTable* flat = flat_step_table();
  start_set(*this, flat, bytes, start, cur);
  size_t i = 0;
  while (i < bytes.size()) {
    if (flat != nullptr && cur.size() == 1 && cur[0] < flat->num_states) {
      uint32_t s = cur[0];
      if (!run_single_state(*flat, bytes, i, s, [](uint32_t, size_t) {})) return {};
      cur[0] = s;
      if (i == bytes.size()) break;
    }
    step_closed_set_into(cur, bytes[i], buf.next, buf.step);
    cur.swap(buf.next);
    if (cur.empty()) return {};
    ++i;
  }
  return lexer::StateList(cur.begin(), cur.end());
}

}  // namespace kestrum::tokenizer
