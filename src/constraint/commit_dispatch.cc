// The commit path dispatcher and the general frontier path. Entry point:
// commit_dispatch.h.
#include "constraint/commit_dispatch.h"

#include <string>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_admission.h"
#include "constraint/commit_advance.h"
#include "constraint/commit_matches.h"
#include "constraint/commit_prune.h"
#include "constraint/commit_scan.h"
#include "glr/gss_traverse.h"

namespace kestrum::constraint {

namespace {

bool debug_commit_path() { return env_present("KESTRUM_DEBUG_COMMIT_PATH"); }

void print_input_line(const ParserStateMap& map) {
  std::string keys = "[";
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (i > 0) keys += ", ";
    keys += "(" + std::to_string(map[i].first) + ", " +
            std::to_string(glr::path_count_at_most(map[i].second, 17)) + ")";
  }
  keys += "]";
  DiagLine(Channel::Debug, "commit_input").kv("entries", map.size()).kv("keys_paths", keys).emit();
}

// A single entry whose bytes bring the lexer back to its own state without
// completing any terminal on the way changes nothing.
bool is_noop_commit(const Constraint& c, const ParserStateMap& map,
                    std::span<const std::uint8_t> bytes) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  const std::uint32_t start = map[0].first;
  std::uint32_t s = start;
  for (std::uint8_t b : bytes) {
    s = c.tokenizer_fast_transitions.transition(tok, s, b);
    if (s == lexer::kDeadState) return false;
    if (!tok.matched_terminal_bitset(s).is_empty()) return false;
  }
  return s == start;
}

// The general frontier path: one pending map per byte position, one
// output map for the end of the bytes.
CommitResult commit_general_frontier(const Constraint& c, ParserStateMap& map,
                                     std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                     bool has_controls) {
  const std::size_t n = bytes.size();
  // Every entry is scanned once at position 0; the loop takes the scan out
  // of the cache instead of scanning again.
  // TODO: with one entry (no controls, no epsilon moves) the linear and
  // direct-linear fast paths are tried on that scan first, once they exist.
  (void)has_controls;
  // The queue is taken out first: its maps are emptied below up to this
  // commit's length only, not all the positions a longer commit once used.
  std::vector<PendingMap> queue = std::move(buffers.stack_maps);
  buffers.stack_maps.clear();
  buffers.clear_all();
  for (const auto& [s, g] : map)
    buffers.exec_results_by_state.insert_or_assign(s, execute_tokenizer_from_state_small(c, bytes, s));

  if (queue.size() < n + 1) queue.resize(n + 1);
  for (std::size_t k = 0; k <= n; ++k) queue[k].clear();
  for (auto& [s, g] : map.take()) merge_parser_state(queue[0], s, std::move(g));
  PendingMap& output = buffers.next_stacks_by_state;
  output.clear();

  const std::optional<std::uint32_t> ignore = c.ignore_terminal;
  bool routing_failed = false;
  for (std::size_t k = 0; k <= n && !routing_failed; ++k) {
    // Matches are at least one byte wide, so nothing is queued at k while
    // its map is walked.
    PendingMap& here = queue[k];
    if (here.empty()) continue;
    const std::span<const std::uint8_t> rest = bytes.subspan(k);
    for (auto& [s, g_in] : here) {
      tokenizer::TokenizerExecResult scan;
      if (k == 0) {
        auto it = buffers.exec_results_by_state.find(s);
        if (it != buffers.exec_results_by_state.end()) {
          scan = std::move(it->second);
          buffers.exec_results_by_state.erase(it);
        } else {
          scan = execute_tokenizer_from_state_small(c, rest, s);
        }
      } else {
        scan = execute_tokenizer_from_state_small(c, rest, s);
      }
      glr::ParseGss g = std::move(g_in);
      // Only the stacks that entered the commit carry pairs keyed by the
      // lexer states before these bytes; stacks queued later already carry
      // pairs keyed by the states at the end of the bytes.
      if (k == 0 && has_nonempty_accumulator(g)) {
        g = prune_single_initial_state_for_exec(c, g, s, scan, bytes);
        if (glr::is_empty(g)) continue;
      }
      const std::optional<ActionableTerminals> actionable = ActionableTerminals::from_gss(c, g);
      buffers.stacks_by_state.clear();
      const NormalizedMatches matches =
          collect_unique_actionable_matches(c, actionable, ignore, scan.matches, &buffers.seen_pairs);
      for (const NormalizedMatch& m : matches) {
        const std::size_t target = k + m.width;
        bool queued = true;
        if (m.ignored) {
          queued = queue_parser_ignored_reset_state(c, queue, output, target, n, g);
        } else if (std::optional<glr::ParseGss> adv =
                       advance_terminal_match(c, g, m.terminal, scan, buffers)) {
          queued = queue_parser_reset_state(c, queue, output, target, n, std::move(*adv));
        }
        if (!queued) {
          routing_failed = true;
          break;
        }
      }
      if (routing_failed) break;
      // The lexer states still inside a token after the last byte.
      if (scan.end_states.empty()) continue;
      const auto [batched, index] =
          cached_batched_end_state_admission(c, g, scan.end_states, buffers);
      for (std::uint32_t e : scan.end_states) {
        const bool keep =
            batched ? end_state_may_advance_from_cache_entry(c, e, buffers.admission_cache[index])
                    : cached_single_end_state_may_advance(c, g, e, buffers);
        if (keep) merge_parser_state(output, e, g);
      }
    }
    here.clear();
  }

  if (routing_failed) {
    buffers.stack_maps = std::move(queue);
    output.clear();
    return CommitResult::failure(kRecursiveResetRoutingFailed);
  }
  map = finalize_pending_state(output);
  buffers.stack_maps = std::move(queue);
  if (map.empty()) return CommitResult::failure(kCommitRejected);
  return CommitResult::success();
}

}  // namespace

CommitResult commit_bytes_impl_inner(const Constraint& c, ParserStateMap& map,
                                     std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  if (bytes.empty()) return CommitResult::success();
  const bool recursive = c.uses_compact_segmented_parser_runtime();
  if (recursive) {
    // TODO: recursive composed constraints commit through their leaves once
    // the recursive parser layout exists.
    fail_internal_invariant("commits of recursive composed constraints are not supported yet");
  }
  const bool has_controls = c.parser_has_controls() || recursive;
  const bool debug = debug_commit_path();
  if (debug) print_input_line(map);
  if (map.size() <= 1) buffers.admission_cache.clear();

  // TODO: the direct-regular lexer-only, direct-linear, multi-state
  // lexer-only, early small-queue and flat-frontier paths are tried here in
  // that order once they exist; each may decline to what follows.

  map.normalize_duplicate_keys();

  if (!has_controls && !c.tokenizer_has_epsilon_transitions && map.size() == 1 &&
      is_noop_commit(c, map, bytes))
    return CommitResult::success();

  // TODO: the single-state lexer-only path, the single shift in place, the
  // linear fast paths, the language and plain small queues and the
  // full-width path are tried here once they exist.

  return commit_general_frontier(c, map, bytes, buffers, has_controls);
}

}  // namespace kestrum::constraint
