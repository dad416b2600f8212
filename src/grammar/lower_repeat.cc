// Counted repetitions: memoized exact, 0..m and lo..hi trees over one flat
// symbol. Entry points: Lowerer::repeat_exact_nonterminal,
// repeat_max_nonterminal, repeat_range_nonterminal and emit_repeat_range.
//
// The order of allocations and appended rules is part of the result (it
// fixes ids and rule numbers). Chains whose length grows with the counts
// (exact trees under Left/Right, range chains under Left/Right/Countdown)
// run on explicit stacks; the tree depth of the balanced shapes is
// logarithmic.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "grammar/lower_symbols.h"

namespace kestrum::grammar {
namespace {

constexpr uint64_t kDefaultRepeatBucket = 128;

// Unsigned decimal with an optional '+', nothing else (no blanks).
std::optional<uint64_t> parse_plain_u64(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint64_t bucket_setting(const char* name) {
  std::optional<std::string> raw = env_raw(name);
  if (!raw) return kDefaultRepeatBucket;
  return parse_plain_u64(*raw).value_or(kDefaultRepeatBucket);
}

}  // namespace

RepeatTreeShape repeat_shape() {
  std::optional<std::string> raw = env_raw("KESTRUM_REPEAT_TREE_SHAPE");
  // Not valid UTF-8 counts as unset.
  if (!raw || !normalize_env_value(*raw)) return RepeatTreeShape::Balanced;
  const std::string& v = *raw;
  if (v == "balanced") return RepeatTreeShape::Balanced;
  if (v == "left") return RepeatTreeShape::Left;
  if (v == "countdown" || v == "deterministic") return RepeatTreeShape::Countdown;
  if (v == "leftbalanced" || v == "left_balanced")
    return RepeatTreeShape::LeftBalanced;
  return RepeatTreeShape::Right;
}

uint64_t right_repeat_range_front_bucket() {
  return bucket_setting("KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET");
}

uint64_t left_repeat_range_back_bucket() {
  return bucket_setting("KESTRUM_LEFT_REPEAT_RANGE_BACK_BUCKET");
}

uint32_t Lowerer::repeat_exact_nonterminal(Symbol x, uint64_t n,
                                           RepeatTreeShape shape) {
  // Explicit-stack form of: exact(n) = hit, or nt with nt -> eps / X /
  // exact(a) exact(b), building exact(a) before exact(b).
  struct Frame {
    uint32_t nt;
    uint64_t b;
    bool have_a;
    uint32_t a_nt;
  };
  std::vector<Frame> stack;
  uint64_t pending = n;
  bool calling = true;
  uint32_t ret = 0;
  for (;;) {
    if (calling) {
      auto it = repeat_exact_memo.find({x, pending});
      if (it != repeat_exact_memo.end()) {
        ret = it->second;
        calling = false;
        continue;
      }
      uint32_t nt = new_anonymous_nonterminal();
      repeat_exact_memo.emplace(std::pair{x, pending}, nt);
      if (pending == 0) {
        push_rule(nt, {});
        ret = nt;
        calling = false;
      } else if (pending == 1) {
        push_rule(nt, {x});
        ret = nt;
        calling = false;
      } else {
        uint64_t a, b;
        switch (shape) {
          case RepeatTreeShape::Left:
            a = pending - 1;
            b = 1;
            break;
          case RepeatTreeShape::Right:
            a = 1;
            b = pending - 1;
            break;
          default:
            a = pending / 2;
            b = pending - a;
            break;
        }
        stack.push_back({nt, b, false, 0});
        pending = a;
      }
      continue;
    }
    if (stack.empty()) return ret;
    Frame& f = stack.back();
    if (!f.have_a) {
      f.have_a = true;
      f.a_nt = ret;
      pending = f.b;
      calling = true;
      continue;
    }
    push_rule(f.nt, {Symbol::nonterminal(f.a_nt), Symbol::nonterminal(ret)});
    ret = f.nt;
    stack.pop_back();
  }
}

uint32_t Lowerer::repeat_max_nonterminal(Symbol x, uint64_t m) {
  // Depth is at most about twice the bit length of m.
  auto it = repeat_max_memo.find({x, m});
  if (it != repeat_max_memo.end()) return it->second;
  uint32_t nt = new_anonymous_nonterminal();
  repeat_max_memo.emplace(std::pair{x, m}, nt);
  if (m == 0) {
    push_rule(nt, {});
    return nt;
  }
  if ((m & (m + 1)) == 0) {
    // m = 2^k - 1 (m + 1 may wrap to 0 for k = 64).
    uint64_t h = (m >> 1) + 1;
    uint32_t a = repeat_max_nonterminal(x, h - 1);
    uint32_t e = repeat_exact_nonterminal(x, h, RepeatTreeShape::LeftBalanced);
    push_rule(nt, {Symbol::nonterminal(a)});
    if (h == 1) {
      push_rule(nt, {Symbol::nonterminal(e)});
    } else {
      push_rule(nt, {Symbol::nonterminal(e), Symbol::nonterminal(a)});
    }
    return nt;
  }
  uint64_t p = std::bit_floor(m);
  uint32_t a = repeat_max_nonterminal(x, p - 1);
  uint32_t e = repeat_exact_nonterminal(x, p, RepeatTreeShape::LeftBalanced);
  push_rule(nt, {Symbol::nonterminal(a)});
  uint64_t r = m - p;
  if (r == 0) {
    push_rule(nt, {Symbol::nonterminal(e)});
  } else {
    uint32_t c = repeat_max_nonterminal(x, r);
    push_rule(nt, {Symbol::nonterminal(e), Symbol::nonterminal(c)});
  }
  return nt;
}

uint32_t Lowerer::repeat_range_nonterminal(Symbol x, uint64_t lo, uint64_t hi,
                                           RepeatTreeShape shape) {
  if (lo > hi) fail_internal_invariant("repeat range with lo above hi");
  // Every chain node has one child range; the work after the child returns
  // is recorded in the frame and done on the way back up.
  enum class Post : uint8_t { Countdown, RightChain, RightBucket, LeftChain, LeftBucket };
  struct Frame {
    uint32_t nt;
    Post post;
    uint64_t hi;       // LeftChain: the exact count built after the child
    uint64_t s;        // LeftBucket: first exact count after the child
    uint32_t a_nt;     // RightChain: exact(lo) built before the child
  };
  std::vector<Frame> stack;
  const uint64_t front = shape == RepeatTreeShape::Right
                             ? right_repeat_range_front_bucket()
                             : 0;
  const uint64_t back = shape == RepeatTreeShape::Left
                            ? left_repeat_range_back_bucket()
                            : 0;
  uint32_t ret = 0;
  uint64_t clo = lo, chi = hi;
  for (;;) {
    if (clo == chi) {
      ret = repeat_exact_nonterminal(x, clo, shape);
      break;
    }
    auto hit = repeat_range_memo.find({x, clo, chi});
    if (hit != repeat_range_memo.end()) {
      ret = hit->second;
      break;
    }
    if (shape == RepeatTreeShape::Balanced ||
        shape == RepeatTreeShape::LeftBalanced) {
      // Not recorded in the range table.
      uint32_t m = repeat_max_nonterminal(x, chi - clo);
      if (clo == 0) {
        ret = m;
        break;
      }
      uint32_t e = repeat_exact_nonterminal(x, clo, shape);
      uint32_t nt = new_anonymous_nonterminal();
      push_rule(nt, {Symbol::nonterminal(e), Symbol::nonterminal(m)});
      ret = nt;
      break;
    }
    uint32_t nt = new_anonymous_nonterminal();
    repeat_range_memo.emplace(std::tuple{x, clo, chi}, nt);
    if (shape == RepeatTreeShape::Countdown) {
      if (clo == 0) {
        push_rule(nt, {});
      } else {
        --clo;
      }
      --chi;
      stack.push_back({nt, Post::Countdown, 0, 0, 0});
      continue;
    }
    const uint64_t bucket = shape == RepeatTreeShape::Right ? front : back;
    const uint64_t span = chi - clo;  // count of alternatives minus one
    if (bucket == 0) {
      // One flat list of every count.
      for (uint64_t k = clo;; ++k) {
        uint32_t e = repeat_exact_nonterminal(x, k, shape);
        push_rule(nt, {Symbol::nonterminal(e)});
        if (k == chi) break;
      }
      ret = nt;
      break;
    }
    if (shape == RepeatTreeShape::Right) {
      if (span < bucket) {
        uint32_t a = repeat_exact_nonterminal(x, clo, RepeatTreeShape::Right);
        stack.push_back({nt, Post::RightChain, 0, 0, a});
        ++clo;
      } else {
        for (uint64_t k = clo; k < clo + bucket; ++k) {
          uint32_t e = repeat_exact_nonterminal(x, k, RepeatTreeShape::Right);
          push_rule(nt, {Symbol::nonterminal(e)});
        }
        stack.push_back({nt, Post::RightBucket, 0, 0, 0});
        clo += bucket;
      }
      continue;
    }
    // Left.
    if (span < bucket) {
      stack.push_back({nt, Post::LeftChain, chi, 0, 0});
      --chi;
    } else {
      uint64_t s = chi - bucket + 1;
      stack.push_back({nt, Post::LeftBucket, chi, s, 0});
      chi = s - 1;
    }
  }
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    switch (f.post) {
      case Post::Countdown:
        push_rule(f.nt, {x, Symbol::nonterminal(ret)});
        break;
      case Post::RightChain:
        push_rule(f.nt, {Symbol::nonterminal(f.a_nt)});
        push_rule(f.nt, {Symbol::nonterminal(ret)});
        break;
      case Post::RightBucket:
        push_rule(f.nt, {Symbol::nonterminal(ret)});
        break;
      case Post::LeftChain: {
        uint32_t e = repeat_exact_nonterminal(x, f.hi, RepeatTreeShape::Left);
        push_rule(f.nt, {Symbol::nonterminal(ret)});
        push_rule(f.nt, {Symbol::nonterminal(e)});
        break;
      }
      case Post::LeftBucket:
        push_rule(f.nt, {Symbol::nonterminal(ret)});
        for (uint64_t k = f.s;; ++k) {
          uint32_t e = repeat_exact_nonterminal(x, k, RepeatTreeShape::Left);
          push_rule(f.nt, {Symbol::nonterminal(e)});
          if (k == f.hi) break;
        }
        break;
    }
    ret = f.nt;
  }
  return ret;
}

Result<void> Lowerer::emit_repeat_range(uint32_t lhs, const GrammarExpr& item,
                                        uint64_t min,
                                        std::optional<uint64_t> max) {
  KESTRUM_TRY(Symbol x, lower_expr_terminalish(item));
  RepeatTreeShape shape = repeat_shape();
  if (max) {
    // A maximum below the minimum matches nothing: no production.
    if (*max < min) return {};
    uint32_t n = repeat_range_nonterminal(x, min, *max, shape);
    push_rule(lhs, {Symbol::nonterminal(n)});
    return {};
  }
  uint32_t s = new_anonymous_nonterminal();
  push_rule(s, {});
  push_rule(s, repeat_rhs(s, x));
  if (min > 0) {
    uint32_t e = repeat_exact_nonterminal(x, min, shape);
    push_rule(lhs, {Symbol::nonterminal(e), Symbol::nonterminal(s)});
  } else {
    push_rule(lhs, {Symbol::nonterminal(s)});
  }
  return {};
}

}  // namespace kestrum::grammar
