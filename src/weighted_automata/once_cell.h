// OnceCell<T>: a value computed by its first reader and then shared.
//
// Readers on any number of threads call get_or_init(); the first one runs
// the initialiser while later ones wait on the cell's mutex, and all see the
// same value. reset() and assignment need exclusive access to the owner (the
// automaton builders empty their caches only under a mutable reference), so
// they take no lock. Copies carry a computed value along.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrum::weighted_automata {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) {
    if (const T* v = o.get()) set_unlocked(*v);
  }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      reset();
      if (const T* v = o.get()) set_unlocked(*v);
    }
    return *this;
  }
  OnceCell(OnceCell&& o) noexcept {
    if (o.ready_.load(std::memory_order_acquire)) set_unlocked(std::move(*o.value_));
    o.reset();
  }
  OnceCell& operator=(OnceCell&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ready_.load(std::memory_order_acquire)) set_unlocked(std::move(*o.value_));
      o.reset();
    }
    return *this;
  }

  // The value, or null while nobody has computed it.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  template <class F>
  const T& get_or_init(F&& init) const {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Exclusive callers only.
  void reset() {
    value_.reset();
    ready_.store(false, std::memory_order_relaxed);
  }

 private:
  template <class U>
  void set_unlocked(U&& v) {
    value_.emplace(std::forward<U>(v));
    ready_.store(true, std::memory_order_release);
  }

  mutable std::mutex mu_;
  mutable std::atomic<bool> ready_{false};
  mutable std::optional<T> value_;
};

}  // namespace kestrum::weighted_automata
