// forced_tokens: the token ids every continuation of a sequence state must
// start with (the `forced` query of a state), found on private copies of
// the state; the state itself is never changed.
//
// Three phases: if the state accepts, nothing is forced. Otherwise forced
// bytes are collected while every allowed token with bytes starts with the
// same byte (at most 10,000 bytes), then cut greedily into vocabulary
// tokens (longest first, the first met among equals) unless some token
// runs past them; without such a cut, single tokens are collected while
// the mask allows exactly one token, up to 10,000 tokens (the tokens found
// so far are the answer at that bound, so a language that forces one token
// forever cannot hang the query).
//
// Generic over the state type so that the algorithm is independent of the
// commit engine that drives it. `State` provides:
//   bool is_accepting() const; bool is_rejected() const; State clone() const;
//   std::vector<std::uint32_t> mask_for_forced(bool dynamic) const;
//   bool commit_forced_byte(std::uint8_t b);        // false on an error
//   bool commit_forced_token(std::uint32_t token);  // false on an error
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/invariant.h"
#include "constraint/constraint.h"

namespace kestrum::constraint {

inline constexpr std::size_t kForcedByteLimit = 10000;
inline constexpr std::size_t kForcedTokenLimit = 10000;

template <class State>
std::vector<std::uint32_t> forced_tokens(const State& state, const Constraint& c, bool dynamic) {
  if (state.is_accepting()) return {};
  auto bytes_of = [&](std::uint32_t id) -> std::optional<TokenBytesView> {
    if (c.packed_token_bytes)
      if (auto b = c.packed_token_bytes->get(id)) return b;
    if (c.token_bytes)
      if (auto b = c.token_bytes->find(id)) return *b;
    return std::nullopt;
  };

  // The state's own mask starts both the byte and the token phase (asked of
  // the state itself, whose mask cache may already hold it).
  const std::vector<std::uint32_t> initial = state.mask_for_forced(dynamic);

  // Forced bytes.
  std::vector<std::uint8_t> forced;
  {
    State t = state.clone();
    while (forced.size() < kForcedByteLimit) {
      std::vector<std::uint32_t> later;
      const std::vector<std::uint32_t>& w = forced.empty() ? initial : (later = t.mask_for_forced(dynamic));
      if (w.empty()) break;
      std::optional<std::uint8_t> first;
      bool differ = false;
      for (std::size_t i = 0; i < w.size() && !differ; ++i) {
        for (std::uint32_t bits = w[i]; bits != 0 && !differ; bits &= bits - 1) {
          const auto id = static_cast<std::uint32_t>(i * 32 + static_cast<unsigned>(__builtin_ctz(bits)));
          auto b = bytes_of(id);
          if (!b || b->empty()) continue;
          if (!first) first = (*b)[0];
          else if (*first != (*b)[0]) differ = true;
        }
      }
      if (!first || differ) break;
      forced.push_back(*first);
      (void)t.commit_forced_byte(*first);
      if (t.is_rejected()) {
        forced.pop_back();
        break;
      }
    }
  }

  // Tokens from the forced bytes.
  if (!forced.empty()) {
    std::vector<std::uint32_t> out;
    std::size_t p = 0;
    bool cut = true;
    while (p < forced.size()) {
      const std::size_t rest = forced.size() - p;
      std::optional<std::uint32_t> best;
      std::size_t best_len = 0;
      bool extends = false;
      c.for_each_token_bytes([&](std::uint32_t id, TokenBytesView b) {
        if (b.empty()) return;
        if (b.size() <= rest) {
          if (std::equal(b.begin(), b.end(), forced.begin() + p) && b.size() > best_len) {
            best = id;
            best_len = b.size();
          }
        } else if (std::equal(forced.begin() + p, forced.end(), b.begin())) {
          extends = true;
        }
      });
      if (extends || !best) {
        cut = false;
        break;
      }
      out.push_back(*best);
      p += best_len;
    }
    (void)cut;
    if (!out.empty()) return out;
  }

  // Forced single tokens.
  std::vector<std::uint32_t> out;
  State t = state.clone();
  while (out.size() < kForcedTokenLimit) {
    std::vector<std::uint32_t> later;
    const std::vector<std::uint32_t>& w = out.empty() ? initial : (later = t.mask_for_forced(dynamic));
    std::optional<std::uint32_t> only;
    bool several = false;
    for (std::size_t i = 0; i < w.size() && !several; ++i) {
      for (std::uint32_t bits = w[i]; bits != 0; bits &= bits - 1) {
        if (only) {
          several = true;
          break;
        }
        only = static_cast<std::uint32_t>(i * 32 + static_cast<unsigned>(__builtin_ctz(bits)));
      }
    }
    if (!only || several) break;
    out.push_back(*only);
    if (!t.commit_forced_token(*only)) fail_internal_invariant("forced token should be in vocabulary");
    if (t.is_rejected() || t.is_accepting()) break;
  }
  return out;
}

}  // namespace kestrum::constraint
