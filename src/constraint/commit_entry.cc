// Commit entry points and results. Entry points: commit_entry.h and the
// commit methods of constraint_state.h.
#include "constraint/commit_entry.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_dispatch.h"
#include "constraint/commit_prune.h"
#include "constraint/commit_special.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::constraint {

// ---------------------------------------------------------------------------
// Token lookup and renderings.

std::optional<TokenBytesView> token_bytes_for_id(const Constraint& c, std::uint32_t id) {
  if (id < c.token_bytes_dense.size() && c.token_bytes_dense[id])
    return TokenBytesView(*c.token_bytes_dense[id]);
  if (c.packed_token_bytes)
    if (auto b = c.packed_token_bytes->get(id)) return b;
  if (c.token_bytes)
    if (auto b = c.token_bytes->find(id)) return *b;
  return std::nullopt;
}

std::string format_token_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "b\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out += static_cast<char>(b);
        } else {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", b);
          out += buf;
        }
    }
  }
  return out + "\"";
}

std::string format_optional_token_bytes(std::optional<std::span<const std::uint8_t>> bytes) {
  return bytes ? format_token_bytes(*bytes) : std::string("<no vocabulary bytes>");
}

std::uint8_t commit_assertion_flags() {
  static const std::uint8_t flags =
      static_cast<std::uint8_t>((env_true_only("KESTRUM_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE") ? 1 : 0) |
                                (env_true_only("KESTRUM_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE") ? 2 : 0));
  return flags;
}

// ---------------------------------------------------------------------------
// Engine functions.

namespace {

bool has_live_special_pair(const Constraint& c, std::uint32_t id) {
  for (const SpecialTokenTerminal& st : c.special_token_terminals)
    if (st.token_id == id && is_live_special_pair(c, st)) return true;
  return false;
}

}  // namespace

CommitResult commit_token_impl(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                               std::uint32_t id) {
  const std::optional<TokenBytesView> bytes = token_bytes_for_id(c, id);
  const bool special = has_live_special_pair(c, id);
  if (!bytes && !special)
    return CommitResult::failure("commit_token: token_id " + std::to_string(id) +
                                 " not in vocabulary or special-token terminals");
  expand_runtime_product_states(c, map);
  std::optional<glr::ParseGss> continuation;
  if (special) continuation = advance_special_token_paths(c, map, id);
  if (!bytes) {
    map.clear();
  } else if (bytes->empty() &&
             (c.template_parser || c.runtime_backend == ConstraintRuntimeBackend::Dynamic ||
              c.uses_compact_segmented_parser_runtime())) {
    // A token of no bytes moves no lexer; these backends never admit one.
    map.clear();
  } else {
    CommitResult r = commit_bytes_impl(c, map, *bytes, buffers);
    if (!r.ok()) {
      map.clear();
      buffers.reset_all();
    }
  }
  CommitResult merged = merge_special_token_paths(c, map, continuation);
  if (!merged.ok()) return merged;
  maybe_normalize_lookahead_invariant_reductions(c, map);
  coalesce_uniform_runtime_source_states(c, map);
  if (map.empty()) return CommitResult::failure(kCommitRejected);
  return CommitResult::success();
}

CommitResult commit_bytes_impl(const Constraint& c, ParserStateMap& map,
                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  expand_runtime_product_states(c, map);
  CommitResult r = commit_bytes_impl_inner(c, map, bytes, buffers);
  if (!r.ok()) return r;
  // A virtual residual lexer state can be inside a token that no byte
  // string completes any more; its futures do not show it, so such entries
  // are dropped by the exact liveness query.
  if (c.uses_compact_segmented_parser_runtime()) {
    // TODO: leaf-local liveness through the recursive parser layout.
    fail_internal_invariant("commits of recursive composed constraints are not supported yet");
  }
  if (!c.tokenizer->virtual_residuals.empty()) {
    std::vector<std::uint32_t> dead;
    for (const auto& [s, g] : map) {
      Result<bool> live = exact_runtime_tokenizer_state_has_future(c, s);
      if (!live.ok()) return CommitResult::failure(live.error().message());
      if (!*live) dead.push_back(s);
    }
    if (!dead.empty()) {
      std::sort(dead.begin(), dead.end());
      map.retain([&](std::uint32_t s, const glr::ParseGss&) {
        return !std::binary_search(dead.begin(), dead.end(), s);
      });
      if (map.empty()) return CommitResult::failure(kCommitRejected);
    }
  }
  coalesce_uniform_runtime_source_states(c, map);
  return CommitResult::success();
}

Result<bool> exact_runtime_tokenizer_state_has_future(const Constraint& c, std::uint32_t state) {
  if (state == c.tokenizer_start_state() || c.tokenizer->virtual_residuals.empty()) return true;
  return tokenizer::exact_dynamic_state_has_future(*c.tokenizer, state);
}

void prime_initial_commits(const Constraint& c, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids) {
    ParserStateMap copy = map;
    (void)commit_token_impl(c, copy, buffers, id);
  }
}

// ---------------------------------------------------------------------------
// ConstraintState.

bool ConstraintState::knows_token_id(std::uint32_t id) const {
  const Constraint& c = constraint();
  if (id < c.token_bytes_dense.size() && c.token_bytes_dense[id]) return true;
  if (c.packed_token_bytes && c.packed_token_bytes->get(id)) return true;
  if (c.token_bytes && c.token_bytes->find(id)) return true;
  return has_live_special_pair(c, id);
}

std::string ConstraintState::reject_control_resource_limit(std::string_view message) {
  parser_states.clear();
  commit_buffers = CommitBuffers::with_flat_frontier_preallocation(256);
  ++generation;
  renew_mask_cache_and_scratch();
  return "parser resource limit: " + std::string(message);
}

EndTokenOutcome ConstraintState::commit_end_token(std::uint32_t id) {
  if (terminated) return EndTokenOutcome::failure(kSequenceTerminated);
  const auto& ends = *constraint().end_tokens;
  if (!std::binary_search(ends.begin(), ends.end(), id)) return EndTokenOutcome::not_end_token();
  if (is_accepting()) {
    terminated = true;
  } else {
    parser_states.clear();
  }
  ++generation;
  clear_cached_mask();
  return EndTokenOutcome::handled();
}

CommitResult ConstraintState::commit_token_raw_inner(std::uint32_t id) {
  const EndTokenOutcome end = commit_end_token(id);
  if (end.kind == EndTokenOutcome::Kind::Handled) return CommitResult::success();
  if (end.kind == EndTokenOutcome::Kind::Error) return CommitResult::failure(end.error);
  if (!knows_token_id(id))
    return CommitResult::failure("commit_token: token_id " + std::to_string(id) +
                                 " not in vocabulary or special-token terminals");
  // TODO: with the commit assertion flags on, the mask-membership and the
  // reference-commit oracles run around this commit once mask filling and
  // the reference commit exist.
  (void)commit_assertion_flags();
  std::optional<ParserStateMap> snapshot = snapshot_current_mask_state();
  CommitResult r = commit_token_impl(constraint(), parser_states, commit_buffers, id);
  finish_commit_generation(std::move(snapshot), r.ok());
  return r;
}

CommitResult ConstraintState::commit_bytes_raw_inner(std::span<const std::uint8_t> bytes) {
  if (terminated) return CommitResult::failure(kSequenceTerminated);
  std::optional<ParserStateMap> snapshot = snapshot_current_mask_state();
  CommitResult r = commit_bytes_impl(constraint(), parser_states, bytes, commit_buffers);
  if (!r.ok()) parser_states.clear();
  finish_commit_generation(std::move(snapshot), r.ok());
  return r;
}

namespace {

// The outcome of a guarded commit: the engine's result, or an internal
// invariant that stopped it (the state is rejected then).
struct GuardedCommit {
  CommitResult result;
  std::optional<std::string> invariant;
};

// Runs a commit body under the resource-limit guard (only for parsers with
// control terminals, the only ones that can hit the limit) and under the
// invariant net: an internal failure of the engine must reach the caller
// as an error, never end the process. Either stop leaves the state
// rejected with fresh buffers, since an interrupted commit may have left
// them half-written.
template <class F>
GuardedCommit guarded_commit(ConstraintState& s, F&& body) {
  try {
    if (!s.constraint().parser_has_controls()) return {body(), std::nullopt};
    LimitOr<CommitResult> r = catch_compilation_resource_limit([&] { return body(); });
    if (r.ok()) return {std::move(r.value()), std::nullopt};
    return {CommitResult::failure(s.reject_control_resource_limit(r.limit().message)), std::nullopt};
  } catch (InternalInvariantViolation& v) {
    (void)s.reject_control_resource_limit("");
    return {CommitResult::failure(v.message), std::move(v.message)};
  }
}

Result<void> to_public(GuardedCommit g) {
  if (g.invariant) return Error::internal_invariant(std::move(*g.invariant));
  if (g.result.ok()) return {};
  return Error::state(g.result.error());
}

}  // namespace

CommitResult ConstraintState::commit_token_raw(std::uint32_t id) {
  return guarded_commit(*this, [&] { return commit_token_raw_inner(id); }).result;
}

CommitResult ConstraintState::commit_bytes_raw(std::span<const std::uint8_t> bytes) {
  return guarded_commit(*this, [&] { return commit_bytes_raw_inner(bytes); }).result;
}

Result<void> ConstraintState::commit_token(std::uint32_t id) {
  return to_public(guarded_commit(*this, [&] { return commit_token_raw_inner(id); }));
}

Result<void> ConstraintState::commit_bytes(std::span<const std::uint8_t> bytes) {
  return to_public(guarded_commit(*this, [&] { return commit_bytes_raw_inner(bytes); }));
}

}  // namespace kestrum::constraint
