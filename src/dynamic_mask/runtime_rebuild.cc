#include "dynamic_mask/runtime_rebuild.h"

namespace kestrum::dynamic_mask {

void rebuild_dynamic_runtime_caches(constraint::Constraint& c) {
  c.rebuild_runtime_caches_impl(false, std::nullopt);
}

}  // namespace kestrum::dynamic_mask
