#include "api/state_ops.h"

#include "base/invariant.h"

namespace kestrum::api {

void copy_snapshot_from(constraint::ConstraintState& dst, const constraint::ConstraintState& src) {
  if (&dst.constraint() != &src.constraint())
    fail_internal("copy_snapshot_from: the source state belongs to another constraint");
  // The state's own copy already gives the new state fresh buffers, scratch
  // and an empty mask cache.
  dst = src.clone();
}

}  // namespace kestrum::api
