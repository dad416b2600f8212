#include "glr/gss_share.h"

#include <algorithm>
#include <span>

namespace kestrum::glr {
namespace {

std::uint64_t mix(std::uint64_t x) {
  // splitmix64 finaliser.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t address(const Lower& n) { return reinterpret_cast<std::uintptr_t>(n.id()); }

// Only the top of a run is hashed, so long runs cost the same as short ones;
// equal hashes are compared in full.
constexpr std::size_t kHashedTopStates = 8;

std::uint64_t node_hash(const Lower& n) {
  if (const Segment* s = n.as_segment()) {
    std::span<const std::uint32_t> run = s->states.iter();
    std::uint64_t h = mix(address(s->next) ^ (std::uint64_t{run.size()} << 1));
    std::size_t k = std::min(run.size(), kHashedTopStates);
    for (std::size_t i = 0; i < k; ++i) h = mix(h ^ run[run.size() - 1 - i]);
    return h;
  }
  const General& g = *n.as_general();
  // A sum of per-child hashes: the same children in any order hash alike.
  std::uint64_t h = mix((std::uint64_t{g.depth} << 1) | (g.bottom ? 1 : 0)) | 1;
  for_each_child(g.children, [&](std::uint32_t s, std::uint32_t d, const Lower& c) {
    h += mix(mix((std::uint64_t{s} << 32) | d) ^ address(c));
  });
  return h;
}

// Equality of two nodes whose children are already shared (see the header).
bool same_content(const Lower& a, const Lower& b) {
  if (a.same_node(b)) return true;
  const Segment* sa = a.as_segment();
  const Segment* sb = b.as_segment();
  if ((sa == nullptr) != (sb == nullptr)) return false;
  if (sa != nullptr) {
    if (!sa->next.same_node(sb->next)) return false;
    std::span<const std::uint32_t> x = sa->states.iter();
    std::span<const std::uint32_t> y = sb->states.iter();
    return x.size() == y.size() && (x.data() == y.data() || std::equal(x.begin(), x.end(), y.begin()));
  }
  const General& ga = *a.as_general();
  const General& gb = *b.as_general();
  if (ga.bottom != gb.bottom || ga.depth != gb.depth) return false;
  if (ga.children.size() != gb.children.size()) return false;
  bool equal = true;
  ga.children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
    if (!equal) return;
    const LowerDepthMap* other = gb.children.find(s);
    if (other == nullptr || other->size() != inner.size()) {
      equal = false;
      return;
    }
    inner.for_each([&](std::uint32_t d, const Lower& c) {
      if (!equal) return;
      const Lower* o = other->find(d);
      equal = o != nullptr && o->same_node(c);
    });
  });
  return equal;
}

}  // namespace

Lower LowerShareMemo::canonical(const Lower& rebuilt) {
  auto& bucket = table_[node_hash(rebuilt)];
  for (const Lower& c : bucket) {
    if (same_content(c, rebuilt)) {
      if (!c.same_node(rebuilt)) ++replaced_;
      return c;
    }
  }
  bucket.push_back(rebuilt);
  return rebuilt;
}

// `node` over the representatives of its children (itself when none changed).
Lower LowerShareMemo::rebuild(const Lower& node) {
  auto rep = [&](const Lower& c) -> const Lower& { return done_.find(c.id())->second; };
  if (const Segment* s = node.as_segment()) {
    const Lower& next = rep(s->next);
    if (next.same_node(s->next)) return node;
    // A Segment's next is never a Segment (runs are fused), and a General is
    // only ever replaced by a General, so this builds the same shape.
    return new_segment(s->states, next);
  }
  const General& g = *node.as_general();
  bool changed = false;
  for_each_child(g.children, [&](std::uint32_t, std::uint32_t, const Lower& c) {
    changed = changed || !rep(c).same_node(c);
  });
  if (!changed) return node;
  LowerChildren children;
  g.children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
    LowerDepthMap m;
    inner.for_each([&](std::uint32_t d, const Lower& c) { m.insert(d, rep(c)); });
    children.insert(s, std::move(m));
  });
  return new_lower_precanonicalized(std::move(children), g.bottom);
}

void LowerShareMemo::add_root(const Lower& root) {
  if (!mark_) return;
  absl::flat_hash_set<const void*> seen;
  std::vector<Lower> work;
  if (root.born_after(*mark_)) work.push_back(root);
  while (!work.empty()) {
    Lower n = std::move(work.back());
    work.pop_back();
    if (!seen.insert(n.id()).second) continue;
    floor_ = std::min(floor_, n.depth());
    auto visit = [&](const Lower& c) {
      if (c.born_after(*mark_)) work.push_back(c);
    };
    if (const Segment* s = n.as_segment()) {
      visit(s->next);
    } else {
      for_each_child(n.as_general()->children, [&](std::uint32_t, std::uint32_t, const Lower& c) { visit(c); });
    }
  }
}

Lower LowerShareMemo::share(const Lower& root) {
  if (auto it = done_.find(root.id()); it != done_.end()) return it->second;
  struct Frame {
    Lower node;
    bool expanded = false;
  };
  std::vector<Frame> work;
  work.push_back(Frame{root});
  while (!work.empty()) {
    Frame& f = work.back();
    if (done_.contains(f.node.id())) {
      work.pop_back();
      continue;
    }
    // With a mark, old nodes shallower than every new node cannot equal one
    // and have no new node below them: leaves, taken as they are.
    const bool old = mark_ && !f.node.born_after(*mark_) && f.node.depth() < floor_;
    if (!f.expanded && !old) {
      f.expanded = true;
      Lower node = f.node;
      if (const Segment* s = node.as_segment()) {
        if (!done_.contains(s->next.id())) work.push_back(Frame{s->next});
      } else {
        for_each_child(node.as_general()->children, [&](std::uint32_t, std::uint32_t, const Lower& c) {
          if (!done_.contains(c.id())) work.push_back(Frame{c});
        });
      }
      continue;
    }
    Lower node = std::move(f.node);
    work.pop_back();
    Lower out = canonical(old ? node : rebuild(node));
    keep_.push_back(node);
    done_.emplace(node.id(), out);
    // The representative maps to itself when met again elsewhere.
    if (!out.same_node(node)) done_.emplace(out.id(), out);
  }
  return done_.find(root.id())->second;
}

}  // namespace kestrum::glr
