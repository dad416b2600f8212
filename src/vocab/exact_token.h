// ExactToken / ExactTokens: one token id, or a non-empty set of ids, bound to
// the vocabulary they were taken from.
//
// Made by `Vocab::token` and `Vocab::tokens`; carried by grammar bindings and
// end-token lists, whose binding code uses `targets` to refuse a token taken
// from another vocabulary than the one a grammar is compiled for. Each holds
// a copy of its `Vocab` (sharing its tables), so the ids stay meaningful for
// as long as the token lives. Immutable values; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/invariant.h"
#include "vocab/vocab.h"

namespace kestrum {

// The refusal of an exact-token binding; its display text is the message.
struct ExactTokenError {
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const ExactTokenError&, const ExactTokenError&) = default;
};

// An `ExactToken` or `ExactTokens`, or the `ExactTokenError` that refused it.
template <class T>
class [[nodiscard]] ExactTokenResult {
 public:
  ExactTokenResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ExactTokenResult(ExactTokenError error)
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& {
    check_invariant(ok(), "exact-token result holds an error, not a value");
    return std::get<0>(v_);
  }
  T&& value() && {
    check_invariant(ok(), "exact-token result holds an error, not a value");
    return std::get<0>(std::move(v_));
  }
  const ExactTokenError& error() const {
    check_invariant(!ok(), "exact-token result holds a value, not an error");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, ExactTokenError> v_;
};

class ExactToken {
 public:
  ExactToken(Vocab bound_vocab, std::uint32_t id)
      : bound_vocab_(std::move(bound_vocab)), id_(id) {}

  std::uint32_t id() const { return id_; }
  const Vocab& bound_vocab() const { return bound_vocab_; }
  // Whether `vocab` is the vocabulary this token was taken from (same
  // entries and exact-only ids).
  bool targets(const Vocab& vocab) const {
    return bound_vocab_.same_model_vocab(vocab);
  }

 private:
  Vocab bound_vocab_;
  std::uint32_t id_;
};

class ExactTokens {
 public:
  // `ids` must be strictly ascending and non-empty (as `Vocab::tokens`
  // makes them).
  ExactTokens(std::vector<std::uint32_t> ids, Vocab bound_vocab)
      : ids_(std::move(ids)), bound_vocab_(std::move(bound_vocab)) {}

  // Strictly ascending, at least one.
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  const Vocab& bound_vocab() const { return bound_vocab_; }
  bool targets(const Vocab& vocab) const {
    return bound_vocab_.same_model_vocab(vocab);
  }

 private:
  std::vector<std::uint32_t> ids_;
  Vocab bound_vocab_;
};

}  // namespace kestrum
