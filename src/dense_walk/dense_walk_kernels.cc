// The dense walker's step kernels. Entry: dense_walk_kernels.h.
#include "dense_walk/dense_walk_kernels.h"

#include <algorithm>

#include "base/env.h"

namespace kestrum::dynamic_mask::full_walk_dense {

DenseFormCounts& dense_form_counts() {
  thread_local DenseFormCounts counts;
  return counts;
}

bool full_walk_guarded_pair_enabled() {
  static const bool enabled = !env_present("KESTRUM_DISABLE_GUARDED_BOUND_CONTINUATION");
  return enabled;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
