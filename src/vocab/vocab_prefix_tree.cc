// Builds the prefix tree (entry: build_presorted) and answers the budgeted
// proper-prefix query. The build is iterative so that very long tokens
// cannot exhaust the stack.

#include "vocab/vocab_prefix_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/invariant.h"
#include "base/utf8.h"
#include "vocab/vocab.h"

namespace kestrum {

bool TokenIdRanges::contains(std::size_t id) const {
  auto it = std::upper_bound(
      ranges_.begin(), ranges_.end(), id,
      [](std::size_t v, const TokenIdRange& r) { return v < r.first; });
  if (it == ranges_.begin()) return false;
  --it;
  return id <= it->last;
}

std::vector<std::size_t> TokenIdRanges::to_vector() const {
  std::vector<std::size_t> out;
  out.reserve(count_);
  for (const TokenIdRange& r : ranges_) {
    for (std::size_t id = r.first;; ++id) {
      out.push_back(id);
      if (id == r.last) break;
    }
  }
  return out;
}

VocabPrefixTreeEdge VocabPrefixTreeChildIter::Iterator::operator*() const {
  std::span<const std::uint8_t> p = child_->prefix();
  if (p.size() < parent_len_) {
    fail_internal_invariant(
        "vocabulary prefix tree child prefix is shorter than its parent's");
  }
  return VocabPrefixTreeEdge{p.subspan(parent_len_), *child_};
}

VocabPrefixTreeChildIter::Iterator&
VocabPrefixTreeChildIter::Iterator::operator++() {
  ++child_;
  return *this;
}

VocabPrefixTreeChildIter::Iterator VocabPrefixTreeChildIter::begin() const {
  return Iterator(children_.data(), parent_prefix_len_);
}

VocabPrefixTreeChildIter::Iterator VocabPrefixTreeChildIter::end() const {
  return Iterator(children_.data() + children_.size(), parent_prefix_len_);
}

std::optional<VocabPrefixTreeEdge> VocabPrefixTreeChildIter::next() {
  if (pos_ >= children_.size()) return std::nullopt;
  Iterator it(children_.data() + pos_, parent_prefix_len_);
  ++pos_;
  return *it;
}

namespace {

// Unsigned lexicographic order; a proper prefix sorts first. <0, 0, >0.
int bytes_compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return bytes_compare(a, b) < 0;
}

}  // namespace

VocabPrefixTree::VocabPrefixTree() : nodes_(1) {}

VocabPrefixTree VocabPrefixTree::build_owned(std::vector<OwnedEntry> entries) {
  std::vector<VocabPrefixTreeEntry> views;
  views.reserve(entries.size());
  for (const OwnedEntry& e : entries) views.push_back({e.first, e.second});
  sort_and_dedup_tokens(views);
  return build_presorted(views);  // copies the bytes; `entries` dies after
}

void VocabPrefixTree::sort_and_dedup_tokens(
    std::vector<VocabPrefixTreeEntry>& entries) {
  // Sort on the first eight bytes read big-endian (zero-padded), which
  // orders like the bytes whenever the keys differ; only equal keys compare
  // the rest. Saves most memcmp calls on real vocabularies.
  struct Keyed {
    std::uint64_t key;
    VocabPrefixTreeEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const VocabPrefixTreeEntry& e : entries) {
    std::uint64_t key = 0;
    std::size_t n = std::min<std::size_t>(e.bytes.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
      key |= std::uint64_t{e.bytes[i]} << (56 - 8 * i);
    }
    keyed.push_back({key, e});
  }
  // Equal strings order by id, so the merged id (the run's last) is the
  // largest of the run whatever the input order.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    int c = bytes_compare(a.entry.bytes, b.entry.bytes);
    return c != 0 ? c < 0 : a.entry.id < b.entry.id;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].entry;
  // Merge runs of equal strings in place: the kept entry takes the id of
  // the run's last entry.
  std::size_t write = 0;
  for (std::size_t read = 0; read < entries.size(); ++read) {
    if (write > 0 && !bytes_less(entries[write - 1].bytes, entries[read].bytes)) {
      entries[write - 1].id = entries[read].id;
      continue;
    }
    entries[write++] = entries[read];
  }
  entries.resize(write);
}

namespace {

// A node while the tree is built: indices instead of pointers, because the
// arrays still grow.
struct BuildNode {
  std::size_t prefix_offset = 0;  // into the tree's byte copy
  std::size_t prefix_len = 0;
  std::size_t first_child = 0;
  std::size_t child_count = 0;
  std::size_t token_id = 0;
  bool has_token = false;
};

// A run [lo, hi) of sorted entries below a node: all share the node's prefix
// of `depth` bytes and are longer than it.
struct BuildWork {
  std::size_t node;
  std::size_t lo;
  std::size_t hi;
  std::size_t depth;
};


bool range_before(const TokenIdRange& a, const TokenIdRange& b) {
  return a.first < b.first;
}

// Sorts `v`, made of sorted runs ending at `run_ends`, by merging runs
// pairwise: O(m log k) for m ranges in k runs. Ids numbered in byte order
// (the common case) arrive sorted and cost one scan.
void merge_sorted_runs(std::vector<TokenIdRange>& v,
                       std::vector<std::size_t>& run_ends,
                       std::vector<TokenIdRange>& buffer) {
  if (run_ends.size() <= 1 || std::is_sorted(v.begin(), v.end(), range_before)) {
    return;
  }
  buffer.resize(v.size());
  while (run_ends.size() > 1) {
    std::size_t out = 0;
    std::size_t start = 0;
    for (std::size_t r = 0; r < run_ends.size(); r += 2) {
      std::size_t mid = run_ends[r];
      std::size_t end = r + 1 < run_ends.size() ? run_ends[r + 1] : mid;
      std::merge(v.begin() + start, v.begin() + mid, v.begin() + mid,
                 v.begin() + end, buffer.begin() + start, range_before);
      run_ends[out++] = end;
      start = end;
    }
    run_ends.resize(out);
    v.swap(buffer);
  }
}

}  // namespace

VocabPrefixTree VocabPrefixTree::build_presorted(
    std::span<const VocabPrefixTreeEntry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!bytes_less(entries[i - 1].bytes, entries[i].bytes)) {
      fail_internal_invariant(
          "vocabulary prefix tree entries must be sorted by bytes without "
          "repeated strings (entry " +
          std::to_string(i) + ")");
    }
  }

  VocabPrefixTree tree;
  tree.nodes_.clear();

  // One copy of all token bytes; a node's prefix is the leading part of the
  // first token below it.
  std::vector<std::size_t> offsets(entries.size() + 1, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    offsets[i] = total;
    total += entries[i].bytes.size();
    tree.max_token_id_ = std::max(tree.max_token_id_, entries[i].id);
  }
  offsets[entries.size()] = total;
  tree.bytes_.reserve(total);
  for (const VocabPrefixTreeEntry& e : entries) {
    tree.bytes_.insert(tree.bytes_.end(), e.bytes.begin(), e.bytes.end());
  }
  for (const VocabPrefixTreeEntry& e : entries) {
    check_invariant(e.bytes.size() <= std::numeric_limits<std::uint32_t>::max(),
                    "vocabulary prefix tree token longer than 4 GiB");
  }

  // Every node but the root has a token or at least two children, so there
  // are at most 2n nodes besides the root.
  std::vector<BuildNode> nodes;
  nodes.reserve(2 * entries.size() + 1);
  nodes.push_back(BuildNode{});
  std::size_t start = 0;
  if (!entries.empty() && entries[0].bytes.empty()) {
    nodes[0].has_token = true;
    nodes[0].token_id = entries[0].id;
    tree.has_empty_string_token_ = true;
    start = 1;
  }

  auto byte_at = [&](std::size_t entry, std::size_t depth) {
    return tree.bytes_[offsets[entry] + depth];
  };

  std::vector<BuildWork> work;
  if (start < entries.size()) work.push_back({0, start, entries.size(), 0});
  while (!work.empty()) {
    BuildWork w = work.back();
    work.pop_back();
    // Groups of equal byte at position `depth`: that byte is non-decreasing
    // along the run, so each group ends at an upper bound.
    std::size_t first_child = nodes.size();
    std::size_t lo = w.lo;
    while (lo < w.hi) {
      std::uint8_t b = byte_at(lo, w.depth);
      // upper_bound over [lo, w.hi) on the byte at `depth`.
      std::size_t l = lo + 1, r = w.hi;
      while (l < r) {
        std::size_t mid = l + (r - l) / 2;
        if (byte_at(mid, w.depth) <= b) {
          l = mid + 1;
        } else {
          r = mid;
        }
      }
      std::size_t hi = l;
      // Longest common prefix of the group's first and last entries.
      std::size_t first_len = entries[lo].bytes.size();
      std::size_t last_len = entries[hi - 1].bytes.size();
      std::size_t lim = std::min(first_len, last_len);
      std::size_t len = w.depth + 1;
      while (len < lim && byte_at(lo, len) == byte_at(hi - 1, len)) ++len;

      BuildNode child;
      child.prefix_offset = offsets[lo];
      child.prefix_len = len;
      std::size_t rest = lo;
      if (first_len == len) {
        child.has_token = true;
        child.token_id = entries[lo].id;
        rest = lo + 1;
      }
      std::size_t index = nodes.size();
      nodes.push_back(child);
      if (rest < hi) work.push_back({index, rest, hi, len});
      lo = hi;
    }
    nodes[w.node].first_child = first_child;
    nodes[w.node].child_count = nodes.size() - first_child;
  }

  // Final nodes: children are built after their parents, so walking the
  // indices downwards settles every child before its parent.
  tree.nodes_.resize(nodes.size());
  std::vector<std::size_t> range_offset(nodes.size(), 0);
  std::vector<std::size_t> range_count(nodes.size(), 0);
  std::vector<TokenIdRange> scratch;       // the children's ranges, concatenated
  std::vector<std::size_t> run_ends;       // end of each child's sorted run
  std::vector<TokenIdRange> merge_buffer;
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const BuildNode& bn = nodes[i];
    VocabPrefixTreeNode& n = tree.nodes_[i];
    scratch.clear();
    run_ends.clear();
    if (bn.has_token) {
      scratch.push_back({bn.token_id, bn.token_id});
      run_ends.push_back(scratch.size());
    }
    for (std::size_t c = bn.first_child; c < bn.first_child + bn.child_count; ++c) {
      const BuildNode& cn = nodes[c];
      const VocabPrefixTreeNode& child = tree.nodes_[c];
      n.bytes_below_ |= child.bytes_below_;
      const std::uint8_t* label = tree.bytes_.data() + cn.prefix_offset;
      for (std::size_t p = bn.prefix_len; p < cn.prefix_len; ++p) {
        n.bytes_below_.insert(label[p]);
      }
      scratch.insert(scratch.end(), tree.ranges_.begin() + range_offset[c],
                     tree.ranges_.begin() + range_offset[c] + range_count[c]);
      run_ends.push_back(scratch.size());
    }
    merge_sorted_runs(scratch, run_ends, merge_buffer);
    range_offset[i] = tree.ranges_.size();
    std::size_t count = 0;
    for (const TokenIdRange& r : scratch) {
      if (tree.ranges_.size() > range_offset[i]) {
        TokenIdRange& cur = tree.ranges_.back();
        if (r.first <= cur.last || r.first - cur.last == 1) {
          if (r.last > cur.last) {
            count += r.last - cur.last;
            cur.last = r.last;
          }
          continue;
        }
      }
      tree.ranges_.push_back(r);
      count += r.last - r.first + 1;
    }
    range_count[i] = tree.ranges_.size() - range_offset[i];
    n.reachable_count_ = count;
    n.token_id_ = bn.token_id;
    n.has_token_ = bn.has_token;
    n.prefix_len_ = static_cast<std::uint32_t>(bn.prefix_len);
    n.child_count_ = static_cast<std::uint32_t>(bn.child_count);
    check_invariant(range_count[i] <= std::numeric_limits<std::uint32_t>::max(),
                    "vocabulary prefix tree node holds too many id ranges");
    n.range_count_ = static_cast<std::uint32_t>(range_count[i]);
  }
  tree.ranges_.shrink_to_fit();
  // Pointers last: every array has its final size now.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    VocabPrefixTreeNode& n = tree.nodes_[i];
    n.prefix_data_ = tree.bytes_.data() + nodes[i].prefix_offset;
    n.children_ = tree.nodes_.data() + nodes[i].first_child;
    n.ranges_ = tree.ranges_.data() + range_offset[i];
  }
  return tree;
}

std::optional<std::vector<std::size_t>>
VocabPrefixTree::token_ids_with_proper_prefix_byte(const U8Set& bytes,
                                                   std::size_t budget) const {
  if (bytes.is_empty()) {
    return std::vector<std::size_t>();
  }
  struct Settled {
    const VocabPrefixTreeNode* node;
    bool exclude_own;
  };
  std::vector<const VocabPrefixTreeNode*> stack{&root()};
  std::vector<Settled> settled;
  std::size_t total = 0;
  while (!stack.empty()) {
    const VocabPrefixTreeNode* node = stack.back();
    stack.pop_back();
    if (budget == 0) return std::nullopt;
    --budget;
    if (node->bytes_below_.is_disjoint(bytes)) continue;
    for (const VocabPrefixTreeNode& child : node->children()) {
      if (budget == 0) return std::nullopt;
      --budget;
      const std::uint8_t* label = child.prefix_data_ + node->prefix_len_;
      std::size_t label_len = child.prefix_len_ - node->prefix_len_;
      std::size_t hit = label_len;
      for (std::size_t k = 0; k < label_len; ++k) {
        if (bytes.contains(label[k])) {
          hit = k;
          break;
        }
      }
      if (hit == label_len) {
        if (!child.bytes_below_.is_disjoint(bytes)) {
          stack.push_back(&child);
        }
        continue;
      }
      // The whole subtree qualifies, except the child's own token when the
      // set byte found is that token's last byte.
      bool exclude_own = child.has_token_ && hit + 1 == label_len;
      std::size_t n = child.reachable_count_ - (exclude_own ? 1 : 0);
      if (n > budget) return std::nullopt;
      budget -= n;
      total += n;
      if (n != 0) settled.push_back({&child, exclude_own});
    }
  }
  std::vector<std::size_t> out;
  out.reserve(total);
  for (const Settled& s : settled) {
    for (const TokenIdRange& r : s.node->reachable_token_ids().ranges()) {
      for (std::size_t id = r.first;; ++id) {
        if (!(s.exclude_own && id == s.node->token_id_)) out.push_back(id);
        if (id == r.last) break;
      }
    }
  }
  return out;
}

VocabPrefixTree vocab_prefix_tree_of(const Vocab& vocab) {
  std::vector<VocabPrefixTreeEntry> entries;
  entries.reserve(vocab.size());
  for (VocabEntry e : vocab.entries()) entries.push_back({e.id, e.bytes});
  VocabPrefixTree::sort_and_dedup_tokens(entries);
  return VocabPrefixTree::build_presorted(entries);
}

VocabPrefixTreeStats VocabPrefixTree::stats() const {
  VocabPrefixTreeStats s;
  s.node_count = nodes_.size();
  s.range_count = ranges_.size();
  s.memory_bytes = memory_bytes();
  std::vector<std::size_t> depth(nodes_.size(), 0);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const VocabPrefixTreeNode& n = nodes_[i];
    if (n.has_token_) ++s.token_node_count;
    if (i != 0 && n.child_count_ == 0) ++s.leaf_count;
    s.max_node_depth = std::max(s.max_node_depth, depth[i]);
    s.max_prefix_length = std::max<std::size_t>(s.max_prefix_length, n.prefix_len_);
    std::size_t first = static_cast<std::size_t>(n.children_ - nodes_.data());
    for (std::size_t c = first; c < first + n.child_count_; ++c) {
      depth[c] = depth[i] + 1;
      s.edge_bytes += nodes_[c].prefix_len_ - n.prefix_len_;
    }
  }
  return s;
}

std::size_t VocabPrefixTree::memory_bytes() const {
  return sizeof(*this) + nodes_.capacity() * sizeof(VocabPrefixTreeNode) +
         bytes_.capacity() + ranges_.capacity() * sizeof(TokenIdRange);
}

namespace {

}  // namespace

std::string format_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  append_utf8_lossy(bytes.first(std::min<std::size_t>(bytes.size(), 10)), text);
  if (bytes.size() <= 10) return text;
  return text + "...(" + std::to_string(bytes.size()) + " bytes)";
}

std::string VocabPrefixTreeNode::debug_string() const {
  std::string out = "VocabPrefixTreeNode { token_id: ";
  out += std::to_string(token_id_);
  out += ", has_token: ";
  out += has_token_ ? "true" : "false";
  out += ", prefix_length: ";
  out += std::to_string(prefix_len_);
  out += ", prefix: ";
  out += debug_quote(format_bytes(prefix()));
  out += ", reachable_token_ids: ";
  out += debug_quote(std::to_string(reachable_count_) + " items");
  out += ", children: [";
  bool first = true;
  for (VocabPrefixTreeEdge e : child_iter()) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(format_bytes(e.label));
  }
  out += "] }";
  return out;
}

std::string VocabPrefixTree::debug_string() const {
  return "VocabPrefixTree { root: " + root().debug_string() +
         ", max_token_id: " + std::to_string(max_token_id_) +
         ", has_empty_string_token: " +
         (has_empty_string_token_ ? "true" : "false") + " }";
}

}  // namespace kestrum
