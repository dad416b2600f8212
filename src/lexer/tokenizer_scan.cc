// Scanning a byte string through the tokenizer: the commit path runs every
// committed token's bytes through `execute_from_state` from each live lexer
// state. State sets are kept sorted, distinct and closed under epsilon;
// stepping reuses per-scan buffers, so a scan allocates only when a set or
// the terminal map grows, never per byte.
#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "lexer/tokenizer.h"
#include "lexer/tokenizer_dispatch.h"

namespace kestrum::lexer {

namespace {

void start_set(const Tokenizer& t, std::span<const uint8_t> bytes, uint32_t start,
               std::vector<uint32_t>& out) {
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
  const StateList c = t.epsilon_closure_states(one);
  out.assign(c.begin(), c.end());
}

// Best match of one terminal so far: its longest width and the end states
// at that width.
struct BestMatch {
  uint32_t terminal = 0;
  size_t width = 0;
  StateList ends;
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

}  // namespace

TokenizerExecResult Tokenizer::execute_from_state(std::span<const uint8_t> bytes,
                                                  uint32_t start) const {
  ScanBuffers& buf = scan_buffers();
  buf.best.clear();
  buf.index.clear();
  std::vector<uint32_t>& cur = buf.cur;
  start_set(*this, bytes, start, cur);
  bool died = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    step_closed_set_into(cur, bytes[i], buf.next, buf.step);
    cur.swap(buf.next);
    if (cur.empty()) {
      died = true;
      break;
    }
    const size_t width = i + 1;
    for (uint32_t u : cur) {
      for (uint32_t term : TerminalIdRange(state_finalizers(u))) {
        bool inserted = false;
        BestMatch& m = terminal_entry(buf, term, inserted);
        if (inserted || m.width < width) {
          m.width = width;
          m.ends.assign(1, u);
        } else if (m.width == width &&
                   std::find(m.ends.begin(), m.ends.end(), u) == m.ends.end()) {
          m.ends.push_back(u);
        }
      }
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

StateList Tokenizer::execute_from_state_end_only(std::span<const uint8_t> bytes,
                                                 uint32_t start) const {
  ScanBuffers& buf = scan_buffers();
  std::vector<uint32_t>& cur = buf.cur;
  start_set(*this, bytes, start, cur);
  for (uint8_t b : bytes) {
    step_closed_set_into(cur, b, buf.next, buf.step);
    cur.swap(buf.next);
    if (cur.empty()) return {};
  }
  return StateList(cur.begin(), cur.end());
}

}  // namespace kestrum::lexer
