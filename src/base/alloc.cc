#include "base/alloc.h"

namespace kestrum {

void allocator_collect(bool force) {
#if defined(KESTRUM_USE_MIMALLOC)
  mi_collect(force);
#else
  (void)force;
#endif
}

}  // namespace kestrum
