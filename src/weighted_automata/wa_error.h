// Error of the weighted-automaton library and its result type.
//
// One kind only, a compilation failure carrying a message; displayed as
// "Compilation error: {message}". Determinization and the difference search
// report their refusals with it. It is deliberately separate from the
// library interface's five-kind kestrum::Error: callers of this layer wrap it
// into whatever their own error is. The byte-form readers of this role
// return kestrum::Result with a Serialization error whose message is the
// reader's exact text.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/invariant.h"

namespace kestrum::weighted_automata {

class Error {
 public:
  static Error compilation(std::string message) { return Error(std::move(message)); }
  const std::string& message() const { return message_; }
  // "Compilation error: {message}".
  std::string display() const { return "Compilation error: " + message_; }
  // Compilation("message").
  std::string debug() const { return "Compilation(\"" + message_ + "\")"; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string m) : message_(std::move(m)) {}
  std::string message_;
};

// A value or an Error of this library.
template <class T>
class [[nodiscard]] WaResult {
 public:
  WaResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  WaResult(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    if (!ok()) fail_internal_invariant("WaResult::value() on an error: " + error().debug());
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) fail_internal_invariant("WaResult::value() on an error: " + error().debug());
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) fail_internal_invariant("WaResult::value() on an error: " + error().debug());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    if (ok()) fail_internal_invariant("WaResult::error() on a value");
    return std::get<1>(v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kestrum::weighted_automata
