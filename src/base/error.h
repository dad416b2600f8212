// Error: the library's error value, and Result<T>: a value or an Error.
//
// Every library operation that can refuse its input returns `Result<T>`.
// `Error` has five kinds, each with one owned UTF-8 message; `display()` is
// the only text that reaches callers (the Python layer passes it on as the
// ValueError text). `debug()` is used only when an ordinary internal failure
// quotes the error that broke an expectation.
//
// `catch_internal_invariant` is the compile entry points' net: it turns the
// payloads of base/invariant.h into an `Error` and lets everything else
// through. Plain values, no shared state: safe to move between threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/invariant.h"

namespace kestrum {

class Error {
 public:
  // Declaration order is part of the contract (kind names, display texts).
  enum class Kind : std::uint8_t {
    GrammarParse,
    Compilation,
    InternalInvariant,
    Serialization,
    State,
  };

  Error(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  static Error grammar_parse(std::string m) {
    return Error(Kind::GrammarParse, std::move(m));
  }
  static Error compilation(std::string m) {
    return Error(Kind::Compilation, std::move(m));
  }
  static Error internal_invariant(std::string m) {
    return Error(Kind::InternalInvariant, std::move(m));
  }
  static Error serialization(std::string m) {
    return Error(Kind::Serialization, std::move(m));
  }
  static Error state(std::string m) { return Error(Kind::State, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Grammar parse error: {message}" and so on; nothing after the message.
  std::string display() const;
  // `Kind("message")` with the message quoted and escaped (see debug_quote).
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// Writes debug() (test failure messages, logs).
std::ostream& operator<<(std::ostream& os, const Error& error);

// "GrammarParse", "Compilation", ... exactly as the enumerators are spelled.
std::string_view kind_name(Error::Kind kind);
// "Grammar parse error: " and so on.
std::string_view display_prefix(Error::Kind kind);

// `text` as a double-quoted literal: `"` and `\` get a backslash, \n \r \t \0
// their usual escapes, other control characters (< 0x20 and 0x7f) \u{hex}.
// Bytes >= 0x80 pass through unchanged. Used by Error::debug() and by
// messages that show a user value in quoted form.
std::string debug_quote(std::string_view text);

// Ordinary internal failure for a Result that had to hold a value: the text
// is `expectation`, ": ", then error.debug(); see fail_internal.
[[noreturn]] void fail_expectation(std::string_view expectation,
                                   const Error& error);

// Value of type T or an Error. Construct implicitly from either:
//   Result<int> f() { if (bad) return Error::state("..."); return 3; }
// `value()` on an error (or `error()` on a value) is an internal invariant
// failure, not undefined behaviour.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  // Converting construction from a compatible value (e.g. a derived pointer).
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_value();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_value();
    return std::get<0>(v_);
  }
  T&& value() && {
    check_value();
    return std::get<0>(std::move(v_));
  }
  const Error& error() const& {
    check_error();
    return std::get<1>(v_);
  }
  Error&& error() && {
    check_error();
    return std::get<1>(std::move(v_));
  }

  // The value; an error here is a bug: fail_expectation(expectation, error).
  T& expect(std::string_view expectation) & {
    if (!ok()) fail_expectation(expectation, std::get<1>(v_));
    return std::get<0>(v_);
  }
  T&& expect(std::string_view expectation) && {
    if (!ok()) fail_expectation(expectation, std::get<1>(v_));
    return std::get<0>(std::move(v_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check_value() const {
    if (v_.index() != 0)
      fail_internal_invariant("Result::value() on an error: " +
                              std::get<1>(v_).debug());
  }
  void check_error() const {
    if (v_.index() != 1)
      fail_internal_invariant("Result::error() on a value");
  }

  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : error_(std::move(e)), has_error_(true) {}

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_error_)
      fail_internal_invariant("Result::value() on an error: " + error_.debug());
  }
  void expect(std::string_view expectation) const {
    if (has_error_) fail_expectation(expectation, error_);
  }
  const Error& error() const& {
    if (!has_error_) fail_internal_invariant("Result::error() on a value");
    return error_;
  }
  Error&& error() && {
    if (!has_error_) fail_internal_invariant("Result::error() on a value");
    return std::move(error_);
  }

 private:
  Error error_{Error::Kind::State, {}};
  bool has_error_ = false;
};

// Propagates an error out of the enclosing function returning a Result:
//   KESTRUM_TRY(auto v, parse(x));   KESTRUM_TRY_VOID(check(y));
#define KESTRUM_TRY_CONCAT_(a, b) a##b
#define KESTRUM_TRY_NAME_(line) KESTRUM_TRY_CONCAT_(kestrum_try_, line)
#define KESTRUM_TRY(decl, expr)                                   \
  auto KESTRUM_TRY_NAME_(__LINE__) = (expr);                      \
  if (!KESTRUM_TRY_NAME_(__LINE__).ok())                          \
    return std::move(KESTRUM_TRY_NAME_(__LINE__)).error();        \
  decl = std::move(KESTRUM_TRY_NAME_(__LINE__)).value()
#define KESTRUM_TRY_VOID(expr)                                    \
  do {                                                            \
    auto kestrum_try_v_ = (expr);                                 \
    if (!kestrum_try_v_.ok()) return std::move(kestrum_try_v_).error(); \
  } while (0)

namespace error_internal {
template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<Result<U>> : std::true_type {};

template <class T>
struct CaughtResult {
  using type = Result<T>;
};
template <class U>
struct CaughtResult<Result<U>> {
  using type = Result<U>;
};
}  // namespace error_internal

// Runs `op()` (a callable without arguments) and returns its value, or:
//   InternalInvariantViolation{m} -> Error::internal_invariant(m)
//   CompilationResourceLimit{m}   -> Error::compilation("resource limit exceeded: " + m)
//   CompilationRefusal{m}         -> Error::compilation(m)
// Any other exception passes through unchanged. When `op` itself returns a
// `Result<U>`, its own Error is merged with the caught one: the return type
// is `Result<U>`, not `Result<Result<U>>`.
template <class F>
auto catch_internal_invariant(F&& op) ->
    typename error_internal::CaughtResult<std::invoke_result_t<F&>>::type {
  using T = std::invoke_result_t<F&>;
  using R = typename error_internal::CaughtResult<T>::type;
  try {
    // Inner net takes only violations; a resource limit goes on to the
    // outer one unchanged.
    try {
      if constexpr (std::is_void_v<T>) {
        op();
        return R();
      } else {
        return R(op());
      }
    } catch (InternalInvariantViolation& v) {
      return R(Error::internal_invariant(std::move(v.message)));
    } catch (CompilationRefusal& c) {
      return R(Error::compilation(std::move(c.message)));
    }
  } catch (CompilationResourceLimit& l) {
    return R(Error::compilation("resource limit exceeded: " +
                                std::move(l.message)));
  }
}

}  // namespace kestrum
