// OnceCell<T>: the write-once cell that holds the derived tables of an
// immutable constraint (token groups, unpacked maps, the bound vocabulary).
//
// The first caller that needs the value computes it through a shared
// reference; concurrent first callers wait for that fill and then read the
// value, which never changes afterwards. A computation that throws leaves
// the cell empty and the next caller tries again. A copy of a cell carries a
// filled value and leaves an empty (or in-progress) cell empty: the copy
// never waits for a fill in progress. `set` replaces the content outright
// and needs exclusive access to the owner.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrum::constraint {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) { set(std::move(value)); }
  OnceCell(const OnceCell& o) { copy_from(o); }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      reset();
      copy_from(o);
    }
    return *this;
  }
  OnceCell(OnceCell&& o) noexcept { copy_from(o); }
  OnceCell& operator=(OnceCell&& o) noexcept { return *this = o; }

  // The value, computing it with `compute()` when the cell is empty.
  template <class F>
  const T& get_or_init(F&& compute) const {
    if (filled_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_.emplace(compute());
      filled_.store(true, std::memory_order_release);
    }
    return *value_;
  }
  // The value when filled; never computes and never waits.
  const T* get() const {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }
  bool is_filled() const { return filled_.load(std::memory_order_acquire); }

  // Exclusive access only.
  void set(T value) {
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
  }
  void reset() {
    filled_.store(false, std::memory_order_relaxed);
    value_.reset();
  }

 private:
  void copy_from(const OnceCell& o) {
    if (o.filled_.load(std::memory_order_acquire)) {
      value_ = o.value_;
      filled_.store(true, std::memory_order_release);
    }
  }

  mutable std::mutex mu_;
  mutable std::atomic<bool> filled_{false};
  mutable std::optional<T> value_;
};

}  // namespace kestrum::constraint
