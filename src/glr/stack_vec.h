// Stack vectors: runs of parser states (u32), bottom first, the top state last.
//
// A `Segment` node of the graph-structured stack (glr/gss_node.h) and the
// explicit top path of a virtual stack hold their states in a `DynStackVec`,
// which is one of two representations, chosen once per process from the
// environment variable STACKVEC:
//   - `ArcArrayVec` (variant `Shared`, STACKVEC exactly "arc_array" or "arc"):
//     a view of the first `len` elements of a reference-counted growable
//     array. Copying and `take` (shortening after pops) share the array; the
//     sole holder of an array pushes in place.
//   - `VecStackVec` (variant `Plain`, every other value and the default): a
//     plainly owned std::vector; no atomics, but copies on copy and `take`.
// All stack vectors of a process are of one variant; mixing them is an
// internal invariant failure ("DynStackVec: variant mismatch in try_append").
//
// PUSH_MODE (read once, exactly "harder" or "eager" selects `Harder`, else
// `Split`) tells the virtual stack what to do when a push meets a shared
// array; this header only reports it.
//
// Threading: a stack vector is a plain value owned by one node or virtual
// stack; shared arrays carry atomic counts and are written in place only by
// their single holder (after a uniqueness test), so views held elsewhere,
// on any thread, never see a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum::glr {

// The process-wide representation choice.
enum class Variant : std::uint8_t {
  Shared,  // ArcArrayVec
  Plain,   // VecStackVec
};

// What a virtual stack does when its top run's array is shared.
enum class PushMode : std::uint8_t {
  Split,   // turn the run into a Segment node and start a new run (default)
  Harder,  // copy the run into a fresh array (`try_harder_push`)
};

// The process-wide variant; reads STACKVEC on first use (any thread;
// concurrent first callers wait) and never again.
Variant selected_variant();
// The process-wide push mode; reads PUSH_MODE once, like `selected_variant`.
PushMode push_mode();

// The rules themselves, for a raw environment value (nullopt: unset).
// Byte-exact: case counts and nothing is trimmed; invalid UTF-8 counts as
// any other value.
Variant variant_from_env_value(std::optional<std::string_view> raw);
PushMode push_mode_from_env_value(std::optional<std::string_view> raw);

// A plainly owned vector of states.
class VecStackVec {
 public:
  VecStackVec() = default;
  explicit VecStackVec(std::vector<std::uint32_t> states) : v_(std::move(states)) {}
  // Copies get capacity exactly their length.
  VecStackVec(const VecStackVec& o) : v_(o.v_.begin(), o.v_.end()) {}
  VecStackVec& operator=(const VecStackVec& o) {
    if (this != &o) v_.assign(o.v_.begin(), o.v_.end());
    return *this;
  }
  VecStackVec(VecStackVec&&) noexcept = default;
  VecStackVec& operator=(VecStackVec&&) noexcept = default;

  std::size_t len() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::span<const std::uint32_t> as_span() const { return v_; }
  std::optional<std::uint32_t> last() const;
  std::optional<std::uint32_t> pop();

  // Always appends in place.
  bool try_push(std::uint32_t state) {
    v_.push_back(state);
    return true;
  }
  bool try_harder_push(std::uint32_t state) { return try_push(state); }
  // A new vector of exactly the combined length: this, then `other`.
  VecStackVec append(const VecStackVec& other) const;
  // A new vector holding a copy of the first min(k, len) states.
  VecStackVec take(std::size_t k) const;

  friend bool operator==(const VecStackVec& a, const VecStackVec& b) { return a.v_ == b.v_; }

  std::vector<std::uint32_t>& raw() { return v_; }

 private:
  std::vector<std::uint32_t> v_;
};

// A view of the first `len` states of a shared growable array.
class ArcArrayVec {
 public:
  using Backing = std::vector<std::uint32_t>;

  ArcArrayVec() = default;  // empty view without an array
  explicit ArcArrayVec(std::vector<std::uint32_t> states);
  ArcArrayVec(std::shared_ptr<Backing> backing, std::size_t len)
      : shared_(std::move(backing)), len_(len) {}

  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The view's states; a `len` past the array's end is an internal invariant
  // failure.
  std::span<const std::uint32_t> as_span() const;
  std::optional<std::uint32_t> last() const;
  // Shortens the view; the array is not touched.
  std::optional<std::uint32_t> pop();

  // Appends in place when this view is the array's only holder (cutting off
  // elements past `len` first); false and no change when the array is shared.
  bool try_push(std::uint32_t state);
  // As `try_push`, but copies the view into a fresh array when shared.
  bool try_harder_push(std::uint32_t state);
  // One side empty: a copy of the other side (same array); else a new array.
  ArcArrayVec append(const ArcArrayVec& other) const;
  // The same array with len min(k, len); no copy of states.
  ArcArrayVec take(std::size_t k) const;

  // Same array and len: equal at once; else compared by contents.
  friend bool operator==(const ArcArrayVec& a, const ArcArrayVec& b);

  const std::shared_ptr<Backing>& backing() const { return shared_; }
  // Number of holders of the array (0 without one).
  long backing_use_count() const { return shared_.use_count(); }

 private:
  // True when this view holds the array alone; establishes the
  // happens-before with every earlier holder's release of it.
  bool sole_holder() const;

  std::shared_ptr<Backing> shared_;
  std::size_t len_ = 0;
};

// One of the two representations; constructors build the process-wide one.
class DynStackVec {
 public:
  // An empty vector of the selected variant.
  DynStackVec();
  explicit DynStackVec(ArcArrayVec v) : v_(std::move(v)) {}
  explicit DynStackVec(VecStackVec v) : v_(std::move(v)) {}

  // [state], of the selected variant.
  static DynStackVec unit(std::uint32_t state);
  // The states (bottom first), taken over without copying.
  static DynStackVec from_vec(std::vector<std::uint32_t> states);
  // Explicit-variant forms (tests, and callers that must match a variant).
  static DynStackVec unit_of(Variant variant, std::uint32_t state);
  static DynStackVec from_vec_of(Variant variant, std::vector<std::uint32_t> states);

  Variant variant() const {
    return std::holds_alternative<ArcArrayVec>(v_) ? Variant::Shared : Variant::Plain;
  }
  std::size_t len() const;
  std::size_t size() const { return len(); }
  bool empty() const { return len() == 0; }
  // The states, bottom first.
  std::span<const std::uint32_t> iter() const;
  std::span<const std::uint32_t> as_span() const { return iter(); }
  std::vector<std::uint32_t> to_vec() const;
  // The top state, or nullopt when empty.
  std::optional<std::uint32_t> last() const;
  // Removes and returns the top state.
  std::optional<std::uint32_t> pop();

  bool try_push(std::uint32_t state);
  bool try_harder_push(std::uint32_t state);
  // This vector's states followed by `other`'s; operands of different
  // variants fail with "DynStackVec: variant mismatch in try_append".
  DynStackVec try_append(const DynStackVec& other) const;
  // The first min(k, len) states.
  DynStackVec take(std::size_t k) const;

  const ArcArrayVec* as_shared() const { return std::get_if<ArcArrayVec>(&v_); }
  const VecStackVec* as_plain() const { return std::get_if<VecStackVec>(&v_); }

  // Different variants are unequal.
  friend bool operator==(const DynStackVec& a, const DynStackVec& b) { return a.v_ == b.v_; }

 private:
  std::variant<ArcArrayVec, VecStackVec> v_;
};

}  // namespace kestrum::glr
