// The dense walk's hot lane. Entry: hot_lane.h.
#include "dynamic_mask/hot_lane.h"

namespace kestrum::dynamic_mask::full_walk_dense {

namespace {
struct ThreadHotCache {
  FullWalkHotScalarCache cache;
  bool in_use = false;
};
ThreadHotCache& thread_hot_cache() {
  thread_local ThreadHotCache t;
  return t;
}
}  // namespace

HotScalarCacheLease::HotScalarCacheLease() {
  ThreadHotCache& t = thread_hot_cache();
  if (!t.in_use) {
    t.in_use = true;
    shared_ = true;
    cache_ = &t.cache;
  } else {
    cache_ = &own_.emplace();
  }
  cache_->clear();
}

HotScalarCacheLease::~HotScalarCacheLease() {
  if (shared_) thread_hot_cache().in_use = false;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
