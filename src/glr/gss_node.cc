#include "glr/gss_node.h"

#include "absl/container/flat_hash_map.h"

#include <limits>
#include <string>

namespace kestrum::glr {

namespace gss_node_internal {

std::uint32_t depth_over(std::optional<std::uint32_t> max_child) {
  if (!max_child) return 0;
  if (*max_child == std::numeric_limits<std::uint32_t>::max()) {
    fail_internal_invariant("GSS node depth exceeds u32");
  }
  return *max_child + 1;
}

void fail_empty_segment(const char* where) {
  fail_internal_invariant(std::string("GSS segment with an empty run in ") + where);
}

}  // namespace gss_node_internal

namespace {

using gss_node_internal::depth_over;
using gss_node_internal::fail_empty_segment;

const Segment& segment_or_fail(const Lower& node, const char* message) {
  const Segment* s = node.as_segment();
  if (s == nullptr) fail_internal_invariant(message);
  return *s;
}

std::uint32_t top_of(const Segment& s, const char* where) {
  auto top = s.states.last();
  if (!top) fail_empty_segment(where);
  return *top;
}

std::uint32_t add_depth(std::uint32_t depth, std::size_t states) {
  if (states > std::numeric_limits<std::uint32_t>::max() - depth) {
    fail_internal_invariant("GSS node depth exceeds u32");
  }
  return depth + static_cast<std::uint32_t>(states);
}

std::size_t chain_len_of(const Lower& node) {
  const Segment* s = node.as_segment();
  return s == nullptr ? 0 : s->chain_len;
}

// Appends `top` to `run` in place when the representation allows it (a Plain
// run, or a Shared run whose array `run` holds alone).
bool try_extend_in_place(DynStackVec& run, const DynStackVec& top) {
  if (run.variant() != top.variant()) return false;
  for (std::uint32_t s : top.iter()) {
    // Uniqueness cannot change between pushes: the first push decides.
    if (!run.try_push(s)) return false;
  }
  return true;
}

}  // namespace

// --- LowerNode ---------------------------------------------------------------

LowerNode::~LowerNode() {
  if (const General* g = std::get_if<General>(&kind); g != nullptr && g->children.empty()) {
    clear_pop_cache();
    return;
  }
  Work work;
  take_children(work);
  while (!work.empty()) {
    std::shared_ptr<LowerNode> p = std::move(work.back());
    work.pop_back();
    if (p.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      p->take_children(work);
    }
    // `p` is released here with its children already moved out, so its own
    // destructor does not descend: the walk stays on this frame.
  }
}

void LowerNode::changed() {
  clear_pop_cache();
  birth_ = gss_node_internal::next_lower_birth();
}

void LowerNode::clear_pop_cache() {
  for (auto& slot : pop_cache_) delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

void LowerNode::take_children(Work& out) {
  for (auto& slot : pop_cache_) {
    if (Lower* cached = slot.exchange(nullptr, std::memory_order_acq_rel)) {
      if (cached->p_) out.push_back(std::move(cached->p_));
      delete cached;
    }
  }
  if (Segment* s = std::get_if<Segment>(&kind)) {
    if (Lower* cached = s->popped_cache_.exchange(nullptr, std::memory_order_acq_rel)) {
      if (cached->p_) out.push_back(std::move(cached->p_));
      delete cached;
    }
    if (s->next.p_) out.push_back(std::move(s->next.p_));
    return;
  }
  General& g = std::get<General>(kind);
  if (g.children.empty()) return;
  g.children.drain([&](std::uint32_t, LowerDepthMap&& inner) {
    inner.drain([&](std::uint32_t, Lower&& c) {
      if (c.p_) out.push_back(std::move(c.p_));
    });
  });
}

// --- Lower handle --------------------------------------------------------------

Lower Lower::make(General g) {
  return Lower(std::allocate_shared<LowerNode>(Allocator<LowerNode>(), std::move(g)));
}

Lower Lower::make(Segment s) {
  return Lower(std::allocate_shared<LowerNode>(Allocator<LowerNode>(), std::move(s)));
}

namespace {

constexpr unsigned kBirthSlotShift = 40;
constexpr std::uint64_t kBirthCountMask = (std::uint64_t{1} << kBirthSlotShift) - 1;

struct BirthClock {
  std::uint64_t slot;
  std::uint64_t count = 0;
  BirthClock() {
    static std::atomic<std::uint64_t> next_slot{0};
    slot = next_slot.fetch_add(1, std::memory_order_relaxed) << kBirthSlotShift;
  }
};
thread_local BirthClock birth_clock;

}  // namespace

namespace gss_node_internal {
std::uint64_t next_lower_birth() {
  // A wrapped count or a reused slot only changes which nodes look new to a
  // mark: passes that skip old nodes then do more or less work, never wrong.
  birth_clock.count = (birth_clock.count + 1) & kBirthCountMask;
  return birth_clock.slot | birth_clock.count;
}
}  // namespace gss_node_internal

std::uint64_t lower_birth_mark() { return birth_clock.slot | birth_clock.count; }

bool Lower::born_after(std::uint64_t mark) const {
  const std::uint64_t b = p_->birth_;
  return (b >> kBirthSlotShift) == (mark >> kBirthSlotShift) && b > mark;
}

bool Lower::is_general() const { return std::holds_alternative<General>(p_->kind); }
bool Lower::is_segment() const { return std::holds_alternative<Segment>(p_->kind); }
const General* Lower::as_general() const { return std::get_if<General>(&p_->kind); }
const Segment* Lower::as_segment() const { return std::get_if<Segment>(&p_->kind); }

std::uint32_t Lower::depth() const {
  if (const General* g = as_general()) return g->depth;
  return as_segment()->depth;
}

bool Lower::is_unique() const {
  if (p_.use_count() != 1) return false;
  // use_count() is a relaxed load; pair it with the other holders' releases.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

std::uint32_t Lower::segment_top_value() const {
  return top_of(segment_or_fail(*this, "segment_top_value called on General"), "segment_top_value");
}

const Lower& Lower::segment_next() const {
  return segment_or_fail(*this, "segment_next called on General").next;
}

Lower Lower::segment_rest_arc() const {
  const Segment& s = segment_or_fail(*this, "segment_rest_arc called on General");
  std::size_t n = s.states.len();
  if (n == 0) fail_empty_segment("segment_rest_arc");
  if (n == 1) return s.next;
  if (const Lower* cached = s.popped_cache_.load(std::memory_order_acquire)) return *cached;
  // Built directly (not through new_segment): same next, one state shorter.
  auto* fresh = new Lower(make(Segment(s.states.take(n - 1), s.next, s.chain_len - 1, s.depth - 1)));
  Lower* expected = nullptr;
  if (s.popped_cache_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return *fresh;
  }
  // Another thread filled it first; everybody returns that node.
  delete fresh;
  return *expected;
}

Lower Lower::segment_drop_top(std::size_t k) const {
  const Segment& s = segment_or_fail(*this, "segment_drop_top called on General");
  std::size_t n = s.states.len();
  if (k > n) fail_internal_invariant("segment_drop_top: more states than the run holds");
  if (k == 0) return *this;
  if (k == n) return s.next;
  if (k == 1) return segment_rest_arc();
  if (auto cached = cached_pop(k)) return *cached;
  return remember_pop(k, make(Segment(s.states.take(n - k), s.next, s.chain_len - k,
                                      s.depth - static_cast<std::uint32_t>(k))));
}

std::optional<Lower> Lower::cached_pop(std::size_t k) const {
  if (k == 0 || k > kPopCacheLevels) return std::nullopt;
  if (const Lower* cached = p_->pop_cache_[k - 1].load(std::memory_order_acquire)) return *cached;
  return std::nullopt;
}

Lower Lower::remember_pop(std::size_t k, Lower result) const {
  if (k == 0 || k > kPopCacheLevels) return result;
  auto* fresh = new Lower(std::move(result));
  Lower* expected = nullptr;
  if (p_->pop_cache_[k - 1].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

LowerChildren Lower::children() const {
  if (const General* g = as_general()) return g->children;
  const Segment& s = *as_segment();
  std::uint32_t top = top_of(s, "children");
  Lower below = segment_rest_arc();
  std::uint32_t d = below.depth();
  LowerChildren out;
  out.insert(top, LowerDepthMap::single(d, std::move(below)));
  return out;
}

bool Lower::children_contains_key(std::uint32_t s) const {
  if (const General* g = as_general()) return g->children.contains(s);
  return top_of(*as_segment(), "children_contains_key") == s;
}

LowerParts Lower::into_parts(Lower node) {
  if (node.is_general()) {
    if (node.is_unique()) {
      General& g = std::get<General>(node.p_->kind);
      return LowerParts{std::move(g.children), g.depth, g.bottom};
    }
    const General& g = *node.as_general();
    return LowerParts{g.children, g.depth, g.bottom};
  }
  const Segment& s = *node.as_segment();
  std::size_t n = s.states.len();
  std::uint32_t top = top_of(s, "into_parts");
  Lower below = n == 1 ? s.next : make(Segment(s.states.take(n - 1), s.next, s.chain_len - 1, s.depth - 1));
  std::uint32_t d = below.depth();
  LowerParts parts;
  parts.children.insert(top, LowerDepthMap::single(d, std::move(below)));
  parts.depth = s.depth;
  parts.bottom = false;
  return parts;
}

LowerNode& Lower::node_for_change() {
  if (!is_unique()) p_ = std::allocate_shared<LowerNode>(Allocator<LowerNode>(), *p_);
  return *p_;
}

General* Lower::try_general_mut() {
  if (!is_unique()) return nullptr;
  General* g = std::get_if<General>(&p_->kind);
  if (g != nullptr) p_->changed();
  return g;
}

Segment* Lower::try_segment_mut() {
  if (!is_unique()) return nullptr;
  Segment* s = std::get_if<Segment>(&p_->kind);
  if (s != nullptr) {
    s->clear_popped_cache();
    p_->changed();
  }
  return s;
}

General& Lower::make_general_mut() {
  check_invariant(is_general(), "make_general_mut called on Segment");
  LowerNode& n = node_for_change();
  n.changed();
  return std::get<General>(n.kind);
}

Segment& Lower::make_segment_mut() {
  check_invariant(is_segment(), "make_segment_mut called on General");
  LowerNode& n = node_for_change();
  Segment& s = std::get<Segment>(n.kind);
  s.clear_popped_cache();
  n.changed();
  return s;
}

// Iterative: deep chains (General over General, Segment over Segment) must
// not recurse, and pairs already queued are not compared twice.
bool operator==(const Lower& a, const Lower& b) {
  if (a.p_ == b.p_) return true;
  using Pair = std::pair<const LowerNode*, const LowerNode*>;
  absl::InlinedVector<Pair, 16> work;
  absl::flat_hash_set<Pair> queued;
  std::size_t pushed = 0;
  auto defer = [&](const Lower& x, const Lower& y) {
    if (x.p_ == y.p_) return true;
    // Cheap refusals before queueing.
    if (x.p_->kind.index() != y.p_->kind.index() || x.depth() != y.depth()) return false;
    Pair p(x.p_.get(), y.p_.get());
    if (++pushed > 32 && !queued.insert(p).second) return true;
    work.push_back(p);
    return true;
  };
  if (!defer(a, b)) return false;
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (const Segment* sx = std::get_if<Segment>(&x->kind)) {
      const Segment& sy = std::get<Segment>(y->kind);
      if (sx->depth != sy.depth || sx->chain_len != sy.chain_len) return false;
      if (!(sx->states == sy.states)) return false;
      if (!defer(sx->next, sy.next)) return false;
      continue;
    }
    const General& gx = std::get<General>(x->kind);
    const General& gy = std::get<General>(y->kind);
    if (gx.bottom != gy.bottom || gx.depth != gy.depth) return false;
    bool ok = gx.children.equal_with(gy.children, [&](const LowerDepthMap& i, const LowerDepthMap& j) {
      return i.equal_with(j, defer);
    });
    if (!ok) return false;
  }
  return true;
}

// --- Constructors --------------------------------------------------------------

Lower new_segment(DynStackVec states, Lower rest) {
  if (states.empty()) return rest;
  if (!rest.is_segment()) {
    std::uint32_t depth = add_depth(rest.depth(), states.len());
    std::size_t len = states.len();
    return Lower::make(Segment(std::move(states), std::move(rest), len, depth));
  }
  // Fuse: rest's run below, the new states above, over rest's next.
  if (rest.as_segment()->states.variant() != states.variant()) {
    fail_internal_invariant("DynStackVec: variant mismatch in try_append");
  }
  DynStackVec run;
  Lower next;
  if (rest.is_unique()) {
    // Nobody else sees `rest`: extend its run in place instead of copying it.
    Segment& r = std::get<Segment>(rest.p_->kind);
    r.clear_popped_cache();
    run = std::move(r.states);
    next = std::move(r.next);
    if (!try_extend_in_place(run, states)) run = run.try_append(states);
  } else {
    const Segment& r = *rest.as_segment();
    run = r.states.try_append(states);
    next = r.next;
  }
  rest = Lower();
  std::size_t chain_len = run.len() + chain_len_of(next);
  std::uint32_t depth = add_depth(next.depth(), run.len());
  return Lower::make(Segment(std::move(run), std::move(next), chain_len, depth));
}

void canonicalize_lower_children(LowerChildren& children) {
  if (children.size() < 2) return;
  StateSmallVec states;
  for (std::uint32_t s : children.keys()) states.push_back(s);
  // Children met so far by depth: only children of one depth can be shared.
  // A few are searched in a list; many (long runs of depths) through a map.
  absl::InlinedVector<std::pair<std::uint32_t, Lower>, 8> seen;
  absl::flat_hash_map<std::uint32_t, absl::InlinedVector<Lower, 1>> by_depth;
  constexpr std::size_t kListed = 16;
  for (std::uint32_t s : states) {
    absl::InlinedVector<std::pair<std::uint32_t, Lower>, 2> pairs;
    children.find(s)->for_each([&](std::uint32_t d, const Lower& c) { pairs.emplace_back(d, c); });
    for (auto& [d, c] : pairs) {
      const Lower* found = nullptr;
      if (by_depth.empty()) {
        for (const auto& [sd, m] : seen) {
          if (sd == d && (m.same_node(c) || m == c)) {
            found = &m;
            break;
          }
        }
      } else if (auto it = by_depth.find(d); it != by_depth.end()) {
        for (const Lower& m : it->second) {
          if (m.same_node(c) || m == c) {
            found = &m;
            break;
          }
        }
      }
      if (found != nullptr) {
        if (!found->same_node(c)) children.find_mut(s)->insert(d, *found);
        continue;
      }
      if (by_depth.empty() && seen.size() < kListed) {
        seen.emplace_back(d, std::move(c));
        continue;
      }
      if (by_depth.empty()) {
        for (auto& [sd, m] : seen) by_depth[sd].push_back(std::move(m));
        seen.clear();
      }
      by_depth[d].push_back(std::move(c));
    }
  }
}

void canonicalize_lower_children_at(LowerChildren& children,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> changed) {
  if (children.size() < 2) return;
  // Many changes: one walk over every child is cheaper.
  std::size_t total = 0;
  children.for_each([&](std::uint32_t, const LowerDepthMap& inner) { total += inner.size(); });
  if (changed.size() * children.size() >= total) {
    canonicalize_lower_children(children);
    return;
  }
  for (const auto& [s, d] : changed) {
    const Lower* c = children.find(s)->find(d);
    std::optional<Lower> shared;
    children.for_each([&](std::uint32_t t, const LowerDepthMap& inner) {
      if (t == s || shared) return;
      if (const Lower* m = inner.find(d); m != nullptr && (m->same_node(*c) || *m == *c)) shared = *m;
    });
    if (shared && !shared->same_node(*c)) children.find_mut(s)->insert(d, std::move(*shared));
  }
}

Lower new_lower_precanonicalized(LowerChildren children, bool bottom) {
  if (!bottom && children.size() == 1) {
    LowerDepthMap& inner = *children.find_mut(children.begin()->first);
    if (inner.size() == 1) {
      std::uint32_t s = children.begin()->first;
      // Move the child out so that, held nowhere else, its run can grow in place.
      Lower c = std::move(*inner.find_mut(inner.begin()->first));
      children = LowerChildren();
      return new_segment(DynStackVec::unit(s), std::move(c));
    }
  }
  std::uint32_t depth = depth_over(max_depth_from_children(children));
  return Lower::make(General{std::move(children), depth, bottom});
}

Lower new_lower(LowerChildren children, bool bottom) {
  canonicalize_lower_children(children);
  return new_lower_precanonicalized(std::move(children), bottom);
}

std::optional<Lower> find_equal_lower_child(const LowerChildren& children, std::uint32_t d, const Lower& x) {
  for (const auto& [s, inner] : children) {
    const Lower* c = inner.find(d);
    if (c != nullptr && (c->same_node(x) || *c == x)) return *c;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, Lower>> nonempty_deterministic_top_step(const Lower& node) {
  if (const Segment* s = node.as_segment()) {
    auto top = s->states.last();
    if (!top) return std::nullopt;
    return std::make_pair(*top, node.segment_rest_arc());
  }
  const General& g = *node.as_general();
  if (g.bottom || g.children.size() != 1) return std::nullopt;
  const auto& [s, inner] = *g.children.begin();
  if (inner.size() != 1) return std::nullopt;
  return std::make_pair(s, inner.begin()->second);
}

DeterministicPrefix shared_nonempty_deterministic_prefix(const Lower& a, const Lower& b) {
  DeterministicPrefix out{{}, a, b};
  while (true) {
    const Segment* ra = out.a.as_segment();
    const Segment* rb = out.b.as_segment();
    if (ra != nullptr && rb != nullptr) {
      // Two runs: take their whole common top at once instead of one popped
      // node per state (which would copy a Plain run once per state).
      auto x = ra->states.iter();
      auto y = rb->states.iter();
      std::size_t k = 0;
      while (k < x.size() && k < y.size() && x[x.size() - 1 - k] == y[y.size() - 1 - k]) ++k;
      if (k >= 2) {
        for (std::size_t i = 0; i < k; ++i) out.prefix.push_back(x[x.size() - 1 - i]);
        Lower na = out.a.segment_drop_top(k);
        Lower nb = out.b.segment_drop_top(k);
        out.a = std::move(na);
        out.b = std::move(nb);
        continue;
      }
    }
    auto sa = nonempty_deterministic_top_step(out.a);
    if (!sa) break;
    auto sb = nonempty_deterministic_top_step(out.b);
    if (!sb || sa->first != sb->first) break;
    out.prefix.push_back(sa->first);
    out.a = std::move(sa->second);
    out.b = std::move(sb->second);
  }
  return out;
}

}  // namespace kestrum::glr
