// The mask oracle shared by the dynamic_mask and api tests: at every step
// of random walks over a constraint, the filled mask must equal, bit for
// bit, the set of token ids whose commit on a copy of the state succeeds
// (a brute force over the commit engine, independent of any mask walker),
// and the end tokens must be set exactly when the state is accepting.
// Walks prefer allowed tokens so that they go deep, and commit a random
// token now and then so that they also end in rejections.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint.h"
#include "constraint/constraint_state.h"

namespace kestrum::constraint::mask_oracle {

inline bool bit(const std::vector<std::uint32_t>& words, std::uint32_t t) {
  return t / 32 < words.size() && ((words[t / 32] >> (t % 32)) & 1u);
}

// A token of `words` below `limit`, drawn uniformly with one call of `rng`;
// none (and no draw) when the mask allows none.
template <class Rng>
std::optional<std::uint32_t> random_allowed(const std::vector<std::uint32_t>& words, std::uint32_t limit, Rng& rng) {
  std::vector<std::uint32_t> allowed;
  for (std::uint32_t t = 0; t < limit; ++t)
    if (bit(words, t)) allowed.push_back(t);
  if (allowed.empty()) return std::nullopt;
  return allowed[rng() % allowed.size()];
}

// The next token of a random walk: mostly (5 in 6) a token the mask
// allows, else any id below `limit`, so that refused commits are tried too.
template <class Rng>
std::uint32_t random_walk_token(const std::vector<std::uint32_t>& words, std::uint32_t limit, Rng& rng) {
  std::vector<std::uint32_t> allowed;
  for (std::uint32_t t = 0; t < limit; ++t)
    if (bit(words, t)) allowed.push_back(t);
  return !allowed.empty() && rng() % 6 != 0 ? allowed[rng() % allowed.size()] : rng() % limit;
}

inline bool is_end_token(const Constraint& c, std::uint32_t id) {
  for (std::uint32_t e : *c.end_tokens)
    if (e == id) return true;
  return false;
}

// The allowed ids below `id_limit` by committing each on a copy. End
// tokens are left out: committing one always reports success (it ends or
// rejects the sequence); their bits follow `is_accepting` instead.
inline std::vector<std::uint32_t> brute_force_mask(const ConstraintState& s, std::uint32_t id_limit) {
  std::vector<std::uint32_t> words(s.constraint().mask_len(), 0u);
  for (std::uint32_t id = 0; id < id_limit; ++id) {
    if (is_end_token(s.constraint(), id)) continue;
    ConstraintState copy = s.clone();
    if (copy.commit_token(id).ok() && id / 32 < words.size()) words[id / 32] |= 1u << (id % 32);
  }
  return words;
}

inline std::string describe_difference(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want,
                                       std::uint32_t id_limit) {
  std::string only_got, only_want;
  for (std::uint32_t t = 0; t < id_limit; ++t) {
    if (bit(got, t) && !bit(want, t)) only_got += " " + std::to_string(t);
    if (!bit(got, t) && bit(want, t)) only_want += " " + std::to_string(t);
  }
  return "mask only:" + only_got + "; commits only:" + only_want;
}

// Checks the mask of `s` against the brute force; true when they agree.
inline bool check_state(const ConstraintState& s, std::uint32_t id_limit, const std::string& where) {
  const Result<std::vector<std::uint32_t>> got = s.mask();
  if (!got.ok()) {
    ADD_FAILURE() << where << ": fill_mask failed: " << got.error().display();
    return false;
  }
  if (s.terminated) {
    // A finished sequence allows nothing, end tokens included.
    for (std::uint32_t w : *got)
      if (w != 0) {
        ADD_FAILURE() << where << ": a terminated state has a non-empty mask";
        return false;
      }
    return true;
  }
  const std::vector<std::uint32_t> want = brute_force_mask(s, id_limit);
  bool ok = true;
  for (std::uint32_t t = 0; t < id_limit; ++t)
    ok = ok && (is_end_token(s.constraint(), t) || bit(*got, t) == bit(want, t));
  if (!ok) ADD_FAILURE() << where << ": " << describe_difference(*got, want, id_limit);
  const auto& ends = *s.constraint().end_tokens;
  for (std::uint32_t e : ends)
    if (bit(*got, e) != s.is_accepting()) {
      ADD_FAILURE() << where << ": end token " << e << " does not follow is_accepting";
      ok = false;
    }
  // A second fill in the same generation comes from the cache and must
  // return the same words.
  const Result<std::vector<std::uint32_t>> again = s.mask();
  if (!again.ok() || *again != *got) {
    ADD_FAILURE() << where << ": the cached mask differs from the filled one";
    ok = false;
  }
  return ok;
}

// Random walks of up to `steps` commits from the start state of `c`.
inline void run_mask_oracle(const Constraint& c, std::uint32_t id_limit, const std::string& label, int sequences,
                            int steps, std::uint32_t seed) {
  SCOPED_TRACE(label);
  std::mt19937 rng(seed);
  for (int q = 0; q < sequences; ++q) {
    ConstraintState s = c.start();
    std::string trace = "start";
    for (int step = 0;; ++step) {
      if (!check_state(s, id_limit, label + " after " + trace)) return;
      if (step == steps || s.terminated) break;
      const std::vector<std::uint32_t> words = *s.mask();
      std::vector<std::uint32_t> allowed;
      for (std::uint32_t t = 0; t < id_limit; ++t)
        if (bit(words, t)) allowed.push_back(t);
      std::uint32_t id;
      if (!allowed.empty() && rng() % 8 != 0) {
        id = allowed[rng() % allowed.size()];
      } else {
        id = static_cast<std::uint32_t>(rng() % id_limit);
      }
      trace += " " + std::to_string(id);
      (void)s.commit_token(id);
    }
  }
}

}  // namespace kestrum::constraint::mask_oracle
