#include "glr/gss_traverse.h"

#include <algorithm>
#include <limits>

namespace kestrum::glr {

bool VisitedPtrs::insert(const void* p) {
  if (hashed_) return set_.insert(p).second;
  if (std::find(small_.begin(), small_.end(), p) != small_.end()) return false;
  if (small_.size() < 32) {
    small_.push_back(p);
    return true;
  }
  set_.reserve(64);
  set_.insert(small_.begin(), small_.end());
  set_.insert(p);
  small_.clear();
  hashed_ = true;
  return true;
}

std::size_t capped_add(std::size_t a, std::size_t b, std::size_t cap) {
  std::size_t sum = a + b;
  if (sum < a) sum = std::numeric_limits<std::size_t>::max();
  return std::min(sum, cap);
}

}  // namespace kestrum::glr
