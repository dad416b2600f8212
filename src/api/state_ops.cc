// Snapshot copies between states and the mask fill of the library surface.
#include "api/state_ops.h"

#include <algorithm>
#include <vector>

#include "base/invariant.h"

namespace kestrum::api {

using constraint::CommitBuffers;
using constraint::Constraint;
using constraint::ConstraintRuntimeBackend;
using constraint::ConstraintState;

void copy_snapshot_from(ConstraintState& dst, const ConstraintState& src) {
  const Constraint& c = dst.constraint();
  if (&c != &src.constraint())
    fail_internal("copy_snapshot_from: the source state belongs to another constraint");
  dst.terminated = src.terminated;
  dst.parser_states = src.parser_states;
  // Fresh buffers sized as a start of this constraint sizes them.
  dst.commit_buffers = CommitBuffers::with_flat_frontier_preallocation(
      c.runtime_backend == ConstraintRuntimeBackend::Dynamic
          ? constraint::dynamic_flat_frontier_preallocation(c)
          : 256);
  dst.generation = src.generation;
  dst.renew_mask_cache_and_scratch();
}

Result<void> fill_mask(const ConstraintState& state, std::span<std::uint32_t> words) {
  const std::uint32_t needed = state.constraint().mask_len();
  if (words.size() < needed) return Error::state("mask buffer is smaller than constraint mask");
  // TODO: call the state's mask fill once the dynamic mask engine lands; the
  // commit-probing mask below is exact but costs one trial commit per token.
  const bool dynamic = state.constraint().runtime_backend == ConstraintRuntimeBackend::Dynamic;
  std::vector<std::uint32_t> mask = state.mask_for_forced(dynamic);
  std::fill(words.begin(), words.end(), 0u);
  std::copy_n(mask.begin(), std::min<std::size_t>(mask.size(), needed), words.begin());
  return {};
}

}  // namespace kestrum::api
