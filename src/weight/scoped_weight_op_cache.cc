// ScopedWeightOpCache: shortcuts, identity-keyed lookup and strong results.
#include "weight/scoped_weight_op_cache.h"

namespace kestrum {

bool ScopedWeightOpEntry::matches(const Weight& a, const Weight& b) const {
  SharedWeightMap l = left.lock();
  if (!l) return false;
  SharedWeightMap r = right.lock();
  if (!r) return false;
  return l == a.shared_map() && r == b.shared_map();
}

template <class Compute>
Weight ScopedWeightOpCache::cached(Map& map, const Weight& first, const Weight& second,
                                   Compute&& compute) {
  const Key key(first.identity(), second.identity());
  auto it = map.find(key);
  if (it != map.end()) {
    if (it->second.matches(first, second)) return it->second.result;
    map.erase(it);  // an operand died: the key may name other values now
  }
  Weight result = compute();
  map.insert_or_assign(key, ScopedWeightOpEntry{WeakWeightMap(first.shared_map()),
                                                WeakWeightMap(second.shared_map()), result});
  return result;
}

Weight ScopedWeightOpCache::union_(const Weight& a, const Weight& b) {
  if (a.is_full() || b.is_full()) return Weight::all();
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  if (a.same_stored(b)) return a;
  const bool a_first = a.identity() <= b.identity();
  return cached(unions_, a_first ? a : b, a_first ? b : a,
                [&] { return Weight::union_uncached(a, b); });
}

Weight ScopedWeightOpCache::intersection(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.same_stored(b)) return a;
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const bool a_first = a.identity() <= b.identity();
  return cached(intersections_, a_first ? a : b, a_first ? b : a,
                [&] { return Weight::intersection_uncached_impl(a, b); });
}

Weight ScopedWeightOpCache::difference(const Weight& a, const Weight& b) {
  if (a.is_empty()) return Weight::empty();
  if (b.is_full()) return Weight::empty();
  if (b.is_empty()) return a;
  if (a.same_stored(b)) return Weight::empty();
  if (a.is_full()) return Weight::all();
  return cached(differences_, a, b, [&] { return Weight::difference_uncached(a, b); });
}

}  // namespace kestrum
