// Internal-invariant and resource-limit payloads: the non-local exits of the
// compiler's inner stages.
//
// Inner compile stages return plain values and have no error path. When a
// stage finds one of its own invariants broken, or a compile resource budget
// exhausted, it calls `fail_internal_invariant` / `fail_compilation_resource_limit`,
// which throw a payload of a dedicated type. Compile entry points catch them
// (`catch_internal_invariant` in base/error.h turns both into an `Error`); a
// commit catches only the resource limit (`catch_compilation_resource_limit`).
//
// The payloads are ordinary C++ exceptions, so they cross oneTBB
// `task_group::wait()` / `parallel_for` joins unchanged: TBB captures the
// exception on the worker and rethrows it on the waiting thread. They do
// not derive from std::exception on purpose: a generic
// `catch (const std::exception&)` must never swallow or rewrite them.
// Raising them writes nothing to standard error.
//
// Ordinary internal failures (a broken expectation, the analogue of a failed
// assertion) are different: `fail_internal` writes its text to standard
// error and throws `InternalFailure`, which no entry point converts.
//
// This header depends on nothing else in the library so that every compiler
// library can raise.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrum {

// Payload of a broken internal invariant. Recognised by type, never by text.
struct InternalInvariantViolation {
  std::string message;
};

// Payload of an exhausted compile resource budget. Recognised by type.
struct CompilationResourceLimit {
  std::string message;
};

// Payload of an input the compiler cannot build from (a grammar no
// construction applies to): an ordinary compilation error that an inner
// stage without an error path raises. Recognised by type.
struct CompilationRefusal {
  std::string message;
};

// Unwinds the calling thread with a `CompilationRefusal`.
[[noreturn]] void fail_compilation(std::string message);

// Unwinds the calling thread with an `InternalInvariantViolation`.
[[noreturn]] void fail_internal_invariant(std::string message);
[[noreturn]] void fail_internal_invariant(std::string_view message);
[[noreturn]] void fail_internal_invariant(const char* message);

// Unwinds the calling thread with a `CompilationResourceLimit`.
[[noreturn]] void fail_compilation_resource_limit(std::string message);
[[noreturn]] void fail_compilation_resource_limit(std::string_view message);
[[noreturn]] void fail_compilation_resource_limit(const char* message);

// An ordinary internal failure: a bug, not a refusal of the input. Passes
// through every catching point unchanged.
class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Writes `message` and a newline to standard error (one write), then throws
// InternalFailure with `message`.
[[noreturn]] void fail_internal(std::string_view message);

// Value of an operation, or the resource limit that stopped it.
// `T` may be `void` (then the value side holds `std::monostate`).
template <class T>
class LimitOr {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit LimitOr(Value v) : v_(std::in_place_index<0>, std::move(v)) {}
  explicit LimitOr(CompilationResourceLimit l)
      : v_(std::in_place_index<1>, std::move(l)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Value& value() & { return std::get<0>(v_); }
  const Value& value() const& { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }
  CompilationResourceLimit& limit() & { return std::get<1>(v_); }
  const CompilationResourceLimit& limit() const& { return std::get<1>(v_); }

 private:
  std::variant<Value, CompilationResourceLimit> v_;
};

// Runs `op()` and returns its value, or the `CompilationResourceLimit` it
// raised. Every other exception (including `InternalInvariantViolation`)
// propagates unchanged.
template <class F>
auto catch_compilation_resource_limit(F&& op)
    -> LimitOr<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      op();
      return LimitOr<T>(std::monostate{});
    } else {
      return LimitOr<T>(op());
    }
  } catch (CompilationResourceLimit& limit) {
    return LimitOr<T>(std::move(limit));
  }
}

// Checked element access for internal data: an index outside the container
// is an internal invariant failure (never undefined behaviour). `what` names
// the structure for the message.
template <class C>
decltype(auto) checked_at(C& c, std::size_t i, std::string_view what) {
  if (i >= std::size(c)) {
    fail_internal_invariant(std::string(what) + ": index " + std::to_string(i) +
                            " out of range (size " +
                            std::to_string(std::size(c)) + ")");
  }
  return c[i];
}

// Fails with `message` unless `cond` holds.
inline void check_invariant(bool cond, std::string_view message) {
  if (!cond) fail_internal_invariant(message);
}

}  // namespace kestrum
