// Per-thread reusable scratch of the mask fill.
//
// A fill runs on the caller's thread and needs the same working storage
// every time (configuration maps, per-depth branch sets, table rows, the
// parser cache). ThreadScratch<T> lends the calling thread's one T for the
// lifetime of the lease, so the storage's capacity survives from fill to
// fill and the hot path stops allocating once it is warm. The contents
// never survive: every user resets the value it borrows before reading it
// (each T names its reset), so nothing one fill learned — for whatever
// constraint, vocabulary or state — can answer for the next one; the
// storage is never keyed by any address.
//
// A value with a `release` member has it called when the lease ends, so
// the value keeps no reference to a fill's objects between fills.
//
// A lease taken while the thread's value is already lent (a fill inside a
// fill) gets a value of its own, dropped with the lease. Leases are not
// copyable or movable.
#pragma once

#include <optional>

namespace kestrum::dynamic_mask {

template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    Slot& s = slot();
    if (!s.busy) {
      s.busy = true;
      shared_ = true;
      value_ = &s.value;
    } else {
      value_ = &own_.emplace();
    }
  }
  ~ThreadScratch() {
    if (!shared_) return;
    // A value that holds references into what the fill used (stacks,
    // shared memos) lets go of them when the lease ends, keeping storage.
    if constexpr (requires(T& t) { t.release(); }) value_->release();
    slot().busy = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& get() { return *value_; }
  const T& get() const { return *value_; }
  T* operator->() { return value_; }
  const T* operator->() const { return value_; }

 private:
  struct Slot {
    T value{};
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }

  T* value_ = nullptr;
  std::optional<T> own_;
  bool shared_ = false;
};

}  // namespace kestrum::dynamic_mask
