// The dense walk over flat lexer tables: the depth-first trie walk of
// walk_driver.h with the dense step kernels (dense_walk_kernels.h).
//
// Per trie depth the walk keeps the live branches in the smallest form that
// holds them: one bare branch, two bare branches, a guarded pair, or a
// branch set (listed, compact, or held by id in the walk's transition
// memo). One and two bare branches step by reading their cells and go to
// the finalizing kernels only at a terminal end or a dead cell; a guarded
// pair steps through its fast path or its self-loop memo; a held set
// stepped by a byte records the held set it leads to, so the next time the
// walk meets the same set and byte (the same lexer positions and parser
// entries after different prefixes) it takes the recorded answer without
// stepping; whether a token may end at a held set is remembered the same
// way (within one walk a step is a pure function of its branches and the
// byte: the parser cache's ids and memos are fixed for the walk). The
// kernels drop only branches that can end no token, so the mask equals the
// generic walk's bit for bit.
//
// Used for epsilon-free lexers whose trie depth bound is at most 254. The
// walk is iterative: the per-depth forms live in one vector of slots that
// only grows, and once the slots and scratch lists are warm a step
// allocates only for sets of more than four branches.
//
// A walk from one bare root branch starts in the hot lane (hot_lane.h);
// where the lane stops, the general forms go on from the lane's path. At a
// node whose subtree holds at least 32 ops, a live witness among the
// node's branches (dense_witness.h) allows the whole subtree unwalked.
// Output (dense_output.h) is positive by default: the words start empty and
// allowed tokens are set. With KESTRUM_EXPERIMENT_DENSE_OUTPUT_MODES the walk
// picks deferred or negative output where those rebuilds may be cheaper;
// the hot lane and the single-byte root range run in positive output only.
//
// The walk is compiled in four copies: from one root or from several, each
// profiled or not (try_dense_full_walk picks one). Only the one-root copy
// holds the hot lanes and settles single-terminal ends without branch
// lists; only the profiled copy counts its work (the full_walk_volume
// line) and it never takes a hot lane, so the unprofiled walk carries no
// counting code.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dense_walk/dense_master_scope.h"
#include "dense_walk/dense_output.h"
#include "dense_walk/dense_output_scope.h"
#include "dense_walk/dense_singleton.h"
#include "dense_walk/dense_walk_kernels.h"
#include "dense_walk/dense_walk_state.h"
#include "dense_walk/dense_walk_volume.h"
#include "dense_walk/dense_witness.h"
#include "dynamic_mask/engine_switches.h"
#include "dense_walk/hot_lane.h"
#include "dynamic_mask/walk_driver.h"
#include "base/diag.h"

namespace kestrum::dynamic_mask::full_walk_dense {

// The branches alive at one trie depth.
struct DenseCursor {
  enum class Kind : std::uint8_t { Scalar, Pair, Guarded, Many };
  Kind kind = Kind::Scalar;
  // Scalar: lexer, parser. Pair: lexer, parser of the first and of the
  // second branch. Guarded: L, P, Q, X (FullWalkGuardedPair).
  std::array<std::uint32_t, 4> v{};
  FullWalkManyCursor many;  // Many only

  void set_scalar(std::uint32_t lexer, std::uint32_t parser) {
    kind = Kind::Scalar;
    v = {lexer, parser, 0, 0};
  }
  void set_pair(std::uint32_t l0, std::uint32_t p0, std::uint32_t l1, std::uint32_t p1) {
    kind = Kind::Pair;
    v = {l0, p0, l1, p1};
  }
  void set_guarded(const FullWalkGuardedPair& g) {
    kind = Kind::Guarded;
    v = {g.lexer, g.parser, g.guarded_parser, g.terminal};
  }
  FullWalkGuardedPair guarded() const { return FullWalkGuardedPair{v[0], v[1], v[2], v[3]}; }
};

// Makes `dst` a copy of `src`, reusing `dst`'s storage.
inline void assign_cursor(DenseCursor& dst, const DenseCursor& src) {
  dst.kind = src.kind;
  dst.v = src.v;
  if (src.kind == DenseCursor::Kind::Many) clone_from(dst.many, src.many);
}

template <class Table>
class DenseWalker {
 public:
  DenseWalker(DenseWalk<Table>& w, const mask_vocab::DynamicMaskVocab& vocab, bool accelerate)
      : w_(w), vocab_(vocab), memo_(accelerate ? FullWalkManyTransitionMemo::kDefaultLimit : 0),
        guarded_enabled_(full_walk_guarded_pair_enabled()) {}
  ~DenseWalker() { dense_form_counts() += counts_; }
  DenseWalker(const DenseWalker&) = delete;
  DenseWalker& operator=(const DenseWalker&) = delete;

  // Puts the branches of `list` into `to` in their smallest form; false
  // when the list is empty. With `unite`, bare branches over one parser
  // entry first try to become one branch at their union lexer state.
  bool settle(BranchList& list, DenseCursor& to, bool unite = false) {
    const std::size_t n = list.size();
    if (n == 0) return false;
    const bool bare = std::all_of(list.begin(), list.end(), [](const FullWalkBranch& b) { return b.guard.empty(); });
    if (n == 1 && bare) {
      to.set_scalar(list[0].lexer, list[0].parser);
      return true;
    }
    if (unite && bare && std::all_of(list.begin(), list.end(), [&](const FullWalkBranch& b) {
          return b.parser == list[0].parser;
        })) {
      if (const std::optional<std::uint32_t> u = union_of(list)) {
        to.set_scalar(*u, list[0].parser);
        return true;
      }
    }
    if (n == 2 && bare) {
      to.set_pair(list[0].lexer, list[0].parser, list[1].lexer, list[1].parser);
      return true;
    }
    if (guarded_enabled_)
      if (std::optional<FullWalkGuardedPair> g = recognise_guarded_pair(list, w_.restart)) {
        to.set_guarded(*g);
        return true;
      }
    to.kind = DenseCursor::Kind::Many;
    to.many = memo_.hold(full_walk_many_state_from_branches(std::move(list)));
    list.clear();
    return true;
  }

  // Steps `from` by `byte` into `to` (a different cursor); false when no
  // branch survives.
  bool step(const DenseCursor& from, std::uint8_t byte, DenseCursor& to) {
    switch (from.kind) {
      case DenseCursor::Kind::Scalar: {
        ++counts_.scalar;
        const std::uint32_t p = from.v[1];
        const WalkCell c = w_.table.cell(from.v[0], byte);
        if (c.dead()) return false;
        if (!c.finalizer) {
          if (!dense_boundary_allowed(w_, p, c.target)) return false;
          to.set_scalar(c.target, p);
          return true;
        }
        out_.clear();
        full_walk_scalar_finalizer(w_, c.target, p, out_);
        return settle(out_, to);
      }
      case DenseCursor::Kind::Pair: {
        ++counts_.pair;
        const std::uint32_t p0 = from.v[1], p1 = from.v[3];
        const WalkCell c0 = w_.table.cell(from.v[0], byte);
        const WalkCell c1 = w_.table.cell(from.v[2], byte);
        if (!c0.dead() && !c1.dead() && !c0.finalizer && !c1.finalizer) {
          const bool a0 = dense_boundary_allowed(w_, p0, c0.target);
          const bool a1 = dense_boundary_allowed(w_, p1, c1.target);
          if (a0 && a1) {
            if (c0.target == c1.target) {
              to.set_scalar(c0.target, w_.parsers.merge(p0, p1));
            } else {
              to.set_pair(c0.target, p0, c1.target, p1);
            }
            return true;
          }
          if (a0 || a1) {
            to.set_scalar(a0 ? c0.target : c1.target, a0 ? p0 : p1);
            return true;
          }
          return false;
        }
        full_walk_step_two_finalizing(w_, p0, c0, p1, c1, out_);
        return settle(out_, to);
      }
      case DenseCursor::Kind::Guarded: {
        ++counts_.guarded;
        FullWalkGuardedPair next;
        const FullWalkGuardedPair gp = from.guarded();
        const bool known = guarded_memo_.knows(gp, byte);
        if (full_walk_step_guarded_pair(gp, byte, w_, guarded_memo_, scratch_, out_, next)) {
          ++counts_.guarded_shortcut;
          // L ends X alone and X can still grow from L, and the pair just
          // mapped onto itself: every byte stepping L to L with X ending
          // there (the final identity bytes of L) does the same.
          if (!known && next == gp && w_.table.finalizer_code(gp.lexer) == gp.terminal &&
              w_.table.single_finalizer_continues(gp.lexer))
            if (const std::optional<FullWalkIdentityByteClasses> k = identity_.get(w_.table, gp.lexer))
              guarded_memo_.learn_bytes(gp, k->final_bytes);
          to.set_guarded(next);
          return true;
        }
        return settle(out_, to, /*unite=*/true);
      }
      case DenseCursor::Kind::Many:
        ++counts_.many;
        return step_many(from.many, byte, to);
    }
    return false;
  }

  // A branch (lexer s, entry p) that reached `t`, where one terminal x
  // ends and cannot grow: settled here without a branch list, exactly as
  // full_walk_scalar_finalizer and settle() would (the restart branch
  // after x, merged into the continuing branch when t is the restart
  // state, else the pair). General: t ends several terminals or x can
  // still grow (a guard is needed), left to step(). Rejected: the entry
  // cannot shift x, the branch goes on alone.
  enum class DirectEnd : std::uint8_t { General, Settled, Rejected };
  DirectEnd direct_finalize(std::uint32_t t, std::uint32_t p, DenseCursor& to) {
    const std::uint32_t x = w_.table.finalizer_code(t);
    if (x == mask_vocab::kManyFinalizersCode || x == mask_vocab::kNoFinalizerCode ||
        w_.table.single_finalizer_continues(t))
      return DirectEnd::General;
    ++counts_.scalar;
    const std::uint32_t child = w_.parsers.advance(p, x);
    if (child == kNoParser) {
      to.set_scalar(t, p);
      return DirectEnd::Rejected;
    }
    if (t == w_.restart) {
      to.set_scalar(t, w_.parsers.merge(child, p));
    } else {
      to.set_pair(w_.restart, child, t, p);
    }
    return DirectEnd::Settled;
  }

  // Counts one byte step of `c` in the volume counters by its form.
  void count_byte_step(DenseWalkVolume& v, const DenseCursor& c) const {
    switch (c.kind) {
      case DenseCursor::Kind::Scalar:
        ++v.scalar_lane_bytes;
        return;
      case DenseCursor::Kind::Pair:
        ++(c.v[1] == c.v[3] ? v.two_same_lane_bytes : v.two_distinct_lane_bytes);
        return;
      case DenseCursor::Kind::Guarded:
        v.guarded_pair_byte();
        return;
      case DenseCursor::Kind::Many:
        break;
    }
    if (const auto* id = std::get_if<HeldId>(&c.many)) return v.set_byte(memo_.state(*id), w_.restart);
    if (const auto* l = std::get_if<BranchList>(&c.many)) return v.list_byte(*l, w_.restart);
    v.compact_byte();
  }

  // Whether a token may end with the walk at `c`.
  bool token_end_allowed(const DenseCursor& c) {
    switch (c.kind) {
      case DenseCursor::Kind::Scalar:
        return dense_boundary_allowed(w_, c.v[1], c.v[0]);
      case DenseCursor::Kind::Pair:
        return dense_boundary_allowed(w_, c.v[1], c.v[0]) || dense_boundary_allowed(w_, c.v[3], c.v[2]);
      case DenseCursor::Kind::Guarded:
        return dense_boundary_allowed(w_, c.v[1], c.v[0]) || dense_boundary_allowed(w_, c.v[2], w_.restart);
      case DenseCursor::Kind::Many:
        break;
    }
    if (const auto* id = std::get_if<HeldId>(&c.many)) {
      if (end_allowed_.size() <= *id) end_allowed_.resize(std::size_t{*id} + 1, -1);
      if (end_allowed_[*id] < 0) end_allowed_[*id] = set_end_allowed(memo_.state(*id)) ? 1 : 0;
      return end_allowed_[*id] == 1;
    }
    if (const auto* l = std::get_if<BranchList>(&c.many)) return list_end_allowed(*l);
    return compact_end_allowed(std::get<CompactBranches>(c.many));
  }

  std::size_t branch_count(const DenseCursor& c) const {
    switch (c.kind) {
      case DenseCursor::Kind::Scalar:
        return 1;
      case DenseCursor::Kind::Pair:
      case DenseCursor::Kind::Guarded:
        return 2;
      case DenseCursor::Kind::Many:
        break;
    }
    const FullWalkManyState* s = nullptr;
    if (const auto* id = std::get_if<HeldId>(&c.many)) s = &memo_.state(*id);
    if (s != nullptr) return std::holds_alternative<CompactBranches>(*s) ? 3 : std::get<BranchList>(*s).size();
    if (const auto* l = std::get_if<BranchList>(&c.many)) return l->size();
    return 3;
  }

  // Whether a branch of `c` is a live witness for a subtree whose label
  // bytes are `subtree` (dense_witness.h); the guarded pair's continuing
  // branch is its only candidate.
  bool live_witness(const DenseCursor& c, const mask_vocab::ByteWords& subtree) {
    switch (c.kind) {
      case DenseCursor::Kind::Scalar:
      case DenseCursor::Kind::Guarded:
        return full_walk_frontier_live_witness(w_, identity_, FullWalkFrontierView(FrontierOne{c.v[0], c.v[1]}),
                                               subtree);
      case DenseCursor::Kind::Pair:
        return full_walk_frontier_live_witness(
            w_, identity_, FullWalkFrontierView(FrontierTwo{c.v[0], c.v[1], c.v[2], c.v[3]}), subtree);
      case DenseCursor::Kind::Many:
        break;
    }
    if (const auto* id = std::get_if<HeldId>(&c.many))
      return full_walk_frontier_live_witness(w_, identity_, FullWalkFrontierView(&memo_.state(*id)), subtree);
    if (const auto* l = std::get_if<BranchList>(&c.many)) return listed_live_witness(w_, identity_, *l, subtree);
    return compact_live_witness(w_, identity_, std::get<CompactBranches>(c.many), subtree);
  }
  FullWalkIdentityProofCache& identity() { return identity_; }

  // The bytes known to map a guarded pair or a held set onto itself (the
  // guarded pair's self-loop memo, the held set's recorded self-loops);
  // null for other cursors.
  const std::array<std::uint64_t, 4>* identity_bytes(const DenseCursor& c) const {
    if (c.kind == DenseCursor::Kind::Guarded)
      return guarded_memo_.pair && *guarded_memo_.pair == c.guarded() ? &guarded_memo_.self_loop_bytes : nullptr;
    if (c.kind == DenseCursor::Kind::Many)
      if (const auto* id = std::get_if<HeldId>(&c.many)) return &memo_.self_loop_bytes(*id);
    return nullptr;
  }

  const FullWalkManyTransitionMemo& memo() const { return memo_; }
  std::uint64_t canonical_hits() const { return w_.parsers.counters().canonical_hits; }
  DenseFormCounts& counts() { return counts_; }
  // Steps of sets that started from a held set (the memo was asked).
  std::uint64_t memo_lookups() const { return memo_lookups_; }

 private:
  bool step_many(const FullWalkManyCursor& from, std::uint8_t byte, DenseCursor& to) {
    std::optional<HeldId> source;
    const BranchList* list = nullptr;
    const CompactBranches* compact = nullptr;
    if (const auto* id = std::get_if<HeldId>(&from)) {
      ++memo_lookups_;
      const HeldId known = memo_.transition(*id, byte);
      if (known != kNoTransition) {
        ++counts_.held_transition_hits;
        to.kind = DenseCursor::Kind::Many;
        to.many = known;
        return true;
      }
      source = *id;
      const FullWalkManyState& s = memo_.state(*id);
      list = std::get_if<BranchList>(&s);
      compact = std::get_if<CompactBranches>(&s);
    } else {
      list = std::get_if<BranchList>(&from);
      compact = std::get_if<CompactBranches>(&from);
    }
    CompactBranches fast;
    bool alive;
    if (compact != nullptr) {
      // Copied: holding a result may move the memo's states.
      const FullWalkManyState in = *compact;
      if (full_walk_step_many_state(in, byte, w_, scratch_, out_, fast)) {
        ++counts_.compact_fast;
        to.kind = DenseCursor::Kind::Many;
        to.many = memo_.hold(FullWalkManyState(fast));
        alive = true;
      } else {
        alive = settle(out_, to);
      }
    } else {
      scratch_ = *list;
      full_walk_step_many(scratch_, byte, w_, out_);
      alive = settle(out_, to);
    }
    if (source && alive && to.kind == DenseCursor::Kind::Many)
      if (const auto* held = std::get_if<HeldId>(&to.many)) {
        memo_.record_transition(*source, byte, *held);
        if (*held == *source) memo_.record_self_loop(*source, byte);
      }
    return alive;
  }

  bool list_end_allowed(const BranchList& l) {
    for (const FullWalkBranch& b : l)
      if (dense_boundary_allowed(w_, b.parser, b.lexer)) return true;
    return false;
  }
  bool compact_end_allowed(const CompactBranches& k) {
    for (std::uint32_t l : k.lexers)
      if (dense_boundary_allowed(w_, k.parser, l)) return true;
    return false;
  }
  bool set_end_allowed(const FullWalkManyState& s) {
    if (const auto* l = std::get_if<BranchList>(&s)) return list_end_allowed(*l);
    return compact_end_allowed(std::get<CompactBranches>(s));
  }

  // The union lexer state of bare branches over one parser entry, when the
  // vocabulary holds one.
  std::optional<std::uint32_t> union_of(const BranchList& l) {
    // One lexer list on the stack serves both askers below.
    absl::InlinedVector<std::uint32_t, 8> lexers;
    const auto fill = [&] {
      if (lexers.empty())
        for (const FullWalkBranch& b : l) lexers.push_back(b.lexer);
    };
    // A table that makes unions of its own (the lazy union table) is asked
    // first; the vocabulary's projection states stand in when it cannot.
    if constexpr (requires(std::span<const std::uint32_t> s) { w_.table.union_states(s); }) {
      fill();
      if (const std::optional<std::uint32_t> u = w_.table.union_states(lexers)) return u;
    }
    if (l.size() == 2) return full_walk_projection_union_two(vocab_, unions_, l[0].lexer, l[1].lexer);
    if (l.size() == 3) return full_walk_projection_union_three(vocab_, unions_, l[0].lexer, l[1].lexer, l[2].lexer);
    fill();
    return vocab_.mask_projection_state_for_projection_states(lexers);
  }

  DenseWalk<Table>& w_;
  const mask_vocab::DynamicMaskVocab& vocab_;
  FullWalkManyTransitionMemo memo_;
  bool guarded_enabled_;
  FullWalkGuardedPairMemo guarded_memo_;
  DenseUnionMemos unions_;
  FullWalkIdentityProofCache identity_;
  std::vector<std::int8_t> end_allowed_;  // per held id: -1 unknown, else the answer
  BranchList scratch_, out_;
  DenseFormCounts counts_;
  std::uint64_t memo_lookups_ = 0;
};

// Subtrees with fewer ops below their root than this are walked rather
// than proven.
inline constexpr std::uint32_t kWitnessMinOps = 32;

// A subtree whose bytes all map the cursor onto itself is decided whole
// (every token in it gets the verdict of a token ending at its root) once
// it holds at least this many ops below its root and tokens.
inline constexpr std::uint32_t kIdentityMinOps = 8;
inline constexpr std::uint32_t kIdentityMinTokens = 4;

// The bytes known to map one one-branch cursor (lexer, entry) onto itself:
// bytes seen doing so, plus, after the first plain step from the state
// back to itself that passed the boundary test, every byte whose cell
// leads the state back to itself without a terminal end (they pass the
// same test). Within a walk a step is a pure function of the cursor and
// the byte, so the bytes stay true wherever the cursor is met again.
struct DenseScalarIdentity {
  bool active = false;
  std::uint32_t lexer = 0, parser = 0;
  std::array<std::uint64_t, 4> bytes{};
  bool classes_added = false;

  bool holds(std::uint32_t l, std::uint32_t p) const { return active && lexer == l && parser == p; }
  template <class Table>
  void note(std::uint32_t l, std::uint32_t p, std::uint8_t byte, bool plain_loop, Table& table,
            FullWalkIdentityProofCache& classes) {
    if (!holds(l, p)) *this = DenseScalarIdentity{true, l, p, {}, false};
    bytes[byte / 64] |= std::uint64_t{1} << (byte % 64);
    if (plain_loop && !classes_added) {
      classes_added = true;
      if (const std::optional<FullWalkIdentityByteClasses> k = classes.get(table, l))
        for (int i = 0; i < 4; ++i) bytes[i] |= k->plain_bytes[i];
    }
  }
};

inline bool byte_words_within(const mask_vocab::ByteWords& a, const std::array<std::uint64_t, 4>& b) {
  for (int i = 0; i < 4; ++i)
    if ((a[i] & ~b[i]) != 0) return false;
  return true;
}

// Subtrees decided whole in one walk: how many, the ops they skipped and
// the tokens they decided.
struct DenseSubtreeVerdicts {
  std::uint64_t subtrees = 0, ops = 0, tokens = 0;
};

// The kernel profile lines of one walk (KESTRUM_PROFILE_DYNAMIC_KERNEL_GENERATION
// names its state's generation).
template <class Table>
void print_dense_kernel_profile(std::uint64_t generation, DenseWalker<Table>& walker, bool accelerate,
                                const DenseSubtreeVerdicts& verdicts) {
  const DenseFormCounts& n = walker.counts();
  DiagLine(Channel::Profile, "live_branch_witness")
      .kv("generation", generation)
      .kv("subtrees", n.witness_subtrees)
      .kv("rows", walker.identity().size())
      .emit();
  DiagLine(Channel::Profile, "full_walk_acceleration")
      .kv("generation", generation)
      .kv("enabled", accelerate)
      .kv("memo_states", walker.memo().size())
      .kv("memo_lookups", walker.memo_lookups())
      .kv("memo_hits", n.held_transition_hits)
      .kv("outer_hits", n.guarded_shortcut)
      .kv("identity_subtrees", verdicts.subtrees)
      .kv("identity_ops", verdicts.ops)
      .kv("identity_tokens", verdicts.tokens)
      .kv("canonical_hits", walker.canonical_hits())
      .emit();
}

// "[a, b, c]" of terminal ids.
template <class Ids>
std::string dense_terminal_list(const Ids& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto t : ids) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(t);
  }
  return out + "]";
}

// The root lines of a profiled walk: per root in order, its lexer state's
// matched and possible future terminals (or, for a state the table made
// beyond the lexer's own, that it is one), the terminals its parser entry
// admits, and for each of them the terminal's lexer expression when the
// constraint keeps them.
template <class Table>
void print_dense_root_observations(const Table& table, FullWalkParserCache& parsers, const BranchList& roots,
                                   std::uint64_t generation) {
  const tokenizer::Tokenizer& tok = table.tokenizer();
  const constraint::Constraint& c = parsers.constraint();
  const std::shared_ptr<const std::vector<lexer::Expr>>* exprs = c.deferred_terminal_exprs.get();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::uint32_t l = roots[i].lexer;
    DiagLine line(Channel::Profile, "root_lexer_observation");
    line.kv("generation", generation).kv("root", i).kv("lexer", l);
    if (l < tok.num_states()) {
      line.kv("matched", dense_terminal_list(tok.matched_terminal_bitset(l).iter_ones()))
          .kv("futures", dense_terminal_list(tok.possible_future_terminals(l).iter_ones()));
    } else {
      line.kv("subset_extension", true);
    }
    line.emit();
    const BitSet& admitted = parsers.admitted(roots[i].parser);
    DiagLine(Channel::Profile, "root_admitted_terminals")
        .kv("generation", generation)
        .kv("root", i)
        .kv("count", admitted.count_ones())
        .kv("ids", dense_terminal_list(admitted.iter_ones()))
        .emit();
    if (exprs == nullptr || *exprs == nullptr) continue;
    for (const std::uint64_t t : admitted.iter_ones())
      if (t < (*exprs)->size())
        DiagLine(Channel::Profile, "root_admitted_terminal_expr")
            .kv("generation", generation)
            .kv("root", i)
            .kv("terminal", t)
            .kv("expr", (**exprs)[t].debug_string())
            .emit();
  }
}

// Turns one depth of a declined hot lane into a cursor; false for a depth
// the lane never set.
inline bool cursor_from_hot_code(const FullWalkHotScalarCache& hot, std::uint8_t code, std::uint32_t entry,
                                 const std::array<std::uint32_t, 4>& pair, DenseCursor& to) {
  if (code < kHotSlots) {
    if (code >= hot.size()) return false;
    to.set_scalar(hot.state(code), entry);
    return true;
  }
  if (code == kDepthUnset) return false;
  to.set_pair(pair[0], pair[1], pair[2], pair[3]);
  return true;
}

// Whether the root's parser row is narrower than its lexer state: the row
// admits one terminal while the state can still end another, so steps
// toward the others die at their ends and every step is worth testing.
template <class Table>
bool dense_parser_narrow(DenseWalk<Table>& w, std::uint32_t root_lexer, std::uint32_t root_entry) {
  if (!parser_narrow_hot_enabled()) return false;
  const BitSet& admitted = w.parsers.admitted(root_entry);
  if (admitted.count_ones() != 1) return false;
  const std::uint64_t t = *admitted.iter_ones().begin();
  for (std::uint64_t f : w.table.futures(root_lexer).iter_ones())
    if (f != t) return true;
  return false;
}

// One bounded lane per root edge (in op order), each from the root: the
// whole trie when every one completes.
template <class Table>
HotLaneOutcome dense_hot_lane_by_root_ranges(HotLaneContext<Table>& x, const mask_vocab::DynamicMaskTrie& trie,
                                             FullWalkHotScalarCache& hot, std::uint32_t root_lexer,
                                             std::uint32_t root_entry, HotLaneFrame& frame,
                                             std::span<std::uint32_t> out) {
  if (!trie.full_walk_root_byte_op_starts) return HotLaneOutcome::Declined;
  std::vector<std::uint32_t> starts;
  for (std::uint32_t op : trie.full_walk_root_byte_op_starts->entries)
    if (op != mask_vocab::kNoRootByteOp) starts.push_back(op);
  std::sort(starts.begin(), starts.end());
  starts.push_back(static_cast<std::uint32_t>(trie.full_walk_ops.size()));
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    const bool probe = dense_hot_root_probe(x.w, x.vocab, trie, hot, root_lexer, root_entry,
                                            mask_vocab::op_byte(trie.full_walk_ops[starts[k]].meta));
    const DenseHotRootRange range{1, starts[k], starts[k + 1], 0};
    const HotLaneOutcome o =
        probe ? try_dense_hot_scalar_edges<true, true, false, true>(x, trie, hot, root_lexer, root_entry, range,
                                                                    frame, out)
              : try_dense_hot_scalar_edges<true, false, false, true>(x, trie, hot, root_lexer, root_entry, range,
                                                                     frame, out);
    if (o == HotLaneOutcome::Declined) {
      frame.resume_op = kNoResume;
      return o;
    }
  }
  return HotLaneOutcome::Completed;
}

// The hot lane over a table that keeps per-root output hints (the lazy
// union table): tested steps when the root probe says dead subtrees pay
// for the test; otherwise by the root's hint: negative output from every
// token (hint 2: an earlier lane found at most 5 % of the tokens under dead
// subtrees), sparse positive output (hint 1), or positive output counting
// the dead tokens to leave a hint for the next walk (no hint yet).
template <class Table>
HotLaneOutcome dense_hot_lane_by_output_hint(HotLaneContext<Table>& x, const mask_vocab::DynamicMaskVocab& vocab,
                                             const mask_vocab::DynamicMaskTrie& trie, FullWalkHotScalarCache& hot,
                                             std::uint32_t root_lexer, std::uint32_t root_entry, HotLaneFrame& frame,
                                             std::span<std::uint32_t> out) {
  const DenseHotRootRange whole;
  if (dense_hot_root_probe(x.w, vocab, trie, hot, root_lexer, root_entry))
    return try_dense_hot_scalar_edges<true, true, false, false>(x, trie, hot, root_lexer, root_entry, whole, frame,
                                                                out);
  const std::optional<std::uint8_t> hint = x.w.table.output_hint(root_lexer);
  if (hint == 2 && vocab.all_original_token_words) {
    const std::vector<std::uint32_t>& all = *vocab.all_original_token_words;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = k < all.size() ? all[k] : 0u;
    const HotLaneOutcome o =
        try_dense_hot_scalar_edges<false, false, false, false>(x, trie, hot, root_lexer, root_entry, whole, frame, out);
    frame.resume_op = kNoResume;  // negative words cannot be resumed
    return o;
  }
  if (hint == 1)
    return try_dense_hot_scalar_edges<true, false, false, false>(x, trie, hot, root_lexer, root_entry, whole, frame,
                                                                 out);
  return try_dense_hot_scalar_edges<true, false, true, false>(x, trie, hot, root_lexer, root_entry, whole, frame, out);
}

// The ops of the one root edge a walk from `seeds` can enter: one bare
// root whose lexer state (a state of the flat table's lexer) has exactly
// one live byte b, a root without a token of its own, and a root edge
// starting with b (the generic walk's root ranges for that one byte).
// Every other root edge dies at its first byte and the root allows no
// token itself, so walking [first, end) alone gives the same mask in
// positive output. `first_marker` is the trie token index of the range's
// first token.
struct DenseOpRange {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  std::uint32_t first_marker = 0;
  std::uint32_t span() const { return end > first ? end - first : 0; }
};
template <class Table>
std::optional<DenseOpRange> dense_single_byte_root_range(const Table& table, const mask_vocab::DynamicMaskTrie& trie,
                                                         const BranchList& seeds) {
  if constexpr (!requires { table.cells(); table.tokenizer(); }) {
    return std::nullopt;
  } else {
    if (!single_byte_root_walk_enabled() || seeds.size() != 1 || !seeds[0].guard.empty()) return std::nullopt;
    const std::uint32_t l = seeds[0].lexer;
    if (l > 0xFFFFFFFAu || l >= table.tokenizer().num_states()) return std::nullopt;
    if (trie.nodes.empty() || trie.nodes[0].token_id || !trie.full_walk_root_byte_op_starts) return std::nullopt;
    const auto row = table.cells().subspan(std::size_t{l} * 256, 256);
    int live = 0;
    std::uint8_t byte = 0;
    for (std::size_t b = 0; b < 256; ++b)
      if (row[b] != Table::kDeadCell) {
        if (++live > 1) return std::nullopt;
        byte = static_cast<std::uint8_t>(b);
      }
    if (live != 1) return std::nullopt;
    absl::InlinedVector<RootOpRange, 1> ranges;
    single_byte_root_ranges(trie, [byte](std::uint8_t b) { return b == byte; }, /*forced=*/true, ranges);
    if (ranges.size() != 1) return std::nullopt;
    const std::uint32_t child = trie.walk_edges[trie.full_walk_op_edges[ranges[0].start]].child;
    return DenseOpRange{ranges[0].start, ranges[0].end, trie.nodes[child].subtree_token_start};
  }
}

// The byte of a root range whose first op starts a root edge with a byte
// (parent depth 0): the bounded hot lane walks such a range from the root.
inline std::optional<std::uint8_t> dense_root_range_certified_byte(const mask_vocab::DynamicMaskTrie& trie,
                                                                   const DenseOpRange& range) {
  if (range.first >= trie.full_walk_ops.size()) return std::nullopt;
  const std::uint32_t meta = trie.full_walk_ops[range.first].meta;
  if ((meta & 0x03FFFF00u) != (mask_vocab::kOpFeedsByte | mask_vocab::kOpFirstOfEdge)) return std::nullopt;
  return mask_vocab::op_byte(meta);
}

// The flat table's name in the root-range report.
template <class Table>
constexpr const char* dense_table_name() {
  if constexpr (std::is_same_v<Table, FullWalkFlat16>) return "kestrum::dynamic_mask::full_walk_dense::FullWalkFlat16";
  if constexpr (std::is_same_v<Table, FullWalkFlat32>) return "kestrum::dynamic_mask::full_walk_dense::FullWalkFlat32";
  return "kestrum::dynamic_mask::full_walk_dense::FullWalkTable";
}

// The first root-range report of the process is printed whatever its
// generation; later ones only for the named generation.
inline std::atomic<bool>& dense_root_range_reported() {
  static std::atomic<bool> reported{false};
  return reported;
}

// KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE: checks a certified root range
// before the bounded lane walks it (every other byte dead at the root
// lexer state, bounds inside the ops, the range ending where the next root
// edge starts, its first token inside the trie's tokens); a failure is an
// internal error. Then the report line.
template <class Table>
void check_dense_root_range(const Table& table, const mask_vocab::DynamicMaskTrie& trie, std::uint32_t root_lexer,
                            const DenseOpRange& range, std::uint8_t certified, std::uint64_t generation) {
  if constexpr (requires { table.cells(); }) {
    const auto row = table.cells().subspan(std::size_t{root_lexer} * 256, 256);
    for (std::size_t b = 0; b < 256; ++b)
      if (b != certified && row[b] != Table::kDeadCell)
        fail_internal_invariant("root-range E: non-certified byte " + std::to_string(b) + " not dead at root lexer " +
                                std::to_string(root_lexer));
  }
  const std::size_t n = trie.full_walk_ops.size();
  if (range.first >= range.end || range.end > n)
    fail_internal_invariant("root-range E: bad bounds (" + std::to_string(range.first) + "," +
                            std::to_string(range.end) + ")");
  if (range.end < n && (trie.full_walk_ops[range.end].meta & 0x02FFFF00u) != mask_vocab::kOpFirstOfEdge)
    fail_internal_invariant("root-range E: bad end boundary");
  if (range.first_marker > trie.subtree_tokens.size()) fail_internal_invariant("root-range E: marker start out of range");
  const std::optional<std::uint64_t> named = dense_hot_root_range_assert_generation();
  const bool print = named == generation || !dense_root_range_reported().exchange(true);
  if (!print) return;
  DiagLine::raw("[kestrum/root_range_assert]")
      .kv("generation", generation)
      .kv("root_lexer", root_lexer)
      .kv("t", dense_table_name<Table>())
      .kv("range", "(" + std::to_string(range.first) + "," + std::to_string(range.end) + "," +
                       std::to_string(range.first_marker) + ")")
      .kv("certified", certified)
      .kv("walk_ops", n)
      .emit();
}

// Whether the walk from these seeds starts with the hot lane.
inline bool dense_hot_lane_wanted(const BranchList& seeds) {
  const FlatWalker choice = flat_walker_choice();
  const bool on = choice == FlatWalker::Dense || choice == FlatWalker::DenseLaneUntested ||
                  choice == FlatWalker::DenseLaneByRootRanges ||
                  (choice == FlatWalker::Selected && dense_hot_lane_enabled());
  return on && seeds.size() == 1 && seeds[0].guard.empty();
}

// The output mode of a walk from `seeds` when the walk picks one
// (dense_output_modes_enabled): positive when forced, when every root's
// parser entry admits one and the same terminal (singleton), when every
// root's lexer state can only still produce one terminal that its entry
// admits (effective singleton), or for one bare root admitting exactly two
// terminals on a large trie; otherwise deferred without an ignore terminal
// and guards (always deferred on a grammar-quotiented vocabulary), else
// negative.
template <class Table>
DenseOutputMode dense_output_mode(Table& table, FullWalkParserCache& parsers,
                                  const mask_vocab::DynamicMaskVocab& vocab, const BranchList& seeds, bool profiling) {
  if (!dense_output_modes_enabled()) return DenseOutputMode::DirectPositive;
  const std::optional<std::uint32_t> ignore = parsers.constraint().ignore_terminal;
  const bool guards =
      std::any_of(seeds.begin(), seeds.end(), [](const FullWalkBranch& b) { return !b.guard.empty(); });
  if (force_positive_rebuild() && !ignore && !guards) return DenseOutputMode::DirectPositive;
  bool singleton = false;
  if (singleton_positive_rebuild_enabled() && !ignore && !guards && !seeds.empty()) {
    std::optional<std::uint32_t> common;
    singleton = true;
    for (const FullWalkBranch& b : seeds) {
      (void)parsers.admitted(b.parser);
      const std::optional<std::uint32_t> t = parsers.sole_admitted(b.parser);
      if (!t || (common && *common != *t)) {
        singleton = false;
        break;
      }
      common = t;
    }
  }
  // Over tables of lexer states (physical, subset or union), not of
  // configurations.
  if constexpr (requires { table.tokenizer(); })
    if (!singleton) singleton = effective_singleton_positive(table, parsers, seeds, ignore);
  const bool two_terminals = !vocab.grammar_quotiented && !singleton && !ignore && !profiling &&
                             dense_hot_lane_enabled() && seeds.size() == 1 && seeds[0].guard.empty() &&
                             vocab.trie->full_walk_ops.size() >= 4096 &&
                             parsers.admitted(seeds[0].parser).count_ones() == 2;
  if (!ignore && !guards && (vocab.grammar_quotiented || (!singleton && !two_terminals)))
    return DenseOutputMode::Deferred;
  if (singleton || two_terminals) return DenseOutputMode::DirectPositive;
  return DenseOutputMode::DirectNegative;
}

// Which copy of the walk a thread takes, for tests that compare the two on
// one state without touching the environment: Selected takes the one-root
// copy for one root, SeveralRoots the several-roots copy whatever the
// count.
enum class DenseRootCopy : std::uint8_t { Selected, SeveralRoots };
using ScopedDenseRootCopy = ScopedThreadChoice<DenseRootCopy>;

// One copy of the walk. kProfile: the profiled walk (the volume counters,
// no hot lane); the unprofiled copy carries no counting code. kOneRoot:
// the walk from one root, which alone tries the hot lanes and settles
// single-terminal ends without branch lists (direct_finalize); the
// several-roots copy carries neither.
template <bool kProfile, bool kOneRoot, class Table>
WalkStats dense_full_walk(Table& table, FullWalkParserCache& parsers, const mask_vocab::DynamicMaskVocab& vocab,
                          const dynamic_mask::BranchList& roots, BranchList seeds, std::uint32_t restart,
                          bool accelerate, std::size_t width, std::span<std::uint32_t> out, std::uint64_t generation,
                          std::optional<std::span<const std::uint32_t>> scope, const MasterTrieWalk* master) {
  WalkStats stats;
  // Under a master the master trie is walked from the decision's words
  // (dense_master_scope.h), positive, without the hot lane, root range,
  // output scope and subtree verdicts (they name the vocabulary trie's
  // subtrees).
  const mask_vocab::DynamicMaskTrie& trie = master ? *master->trie : *vocab.trie;
  const auto& ops = trie.full_walk_ops;
  const auto& op_edges = trie.full_walk_op_edges;
  const auto& walk_edges = trie.walk_edges;
  const std::span<const std::uint64_t> markers = master ? master->node_markers : std::span(*vocab.node_token_markers);
  const std::span<const std::uint32_t> word_offsets(*vocab.canonical_original_word_offsets);
  const std::span<const mask_vocab::WordMask> word_masks(*vocab.canonical_original_word_masks);

  parsers.set_row_interning(accelerate && dense_row_interning_enabled());
  DenseBoundaryMemo boundary(width, compact_boundary_rows_enabled());
  DenseWalk<Table> w{table, parsers, boundary, restart};
  DenseWalker<Table> walker(w, vocab, accelerate);
  const bool kernel_profile = dense_kernel_profile_enabled(generation);
  constexpr bool profiling = kProfile;
  DenseSubtreeVerdicts verdicts;
  DenseWalkVolume volume;

  if constexpr (requires { table.tokenizer(); })
    if (profiling) print_dense_root_observations(table, parsers, roots, generation);
  DenseOutputSink sink(vocab, out,
                       master ? DenseOutputMode::DirectPositive
                              : dense_output_mode(table, parsers, vocab, seeds, profiling || kernel_profile));
  std::optional<MasterLayoutGate> layout;
  if (master) {
    start_master_words(*master, out);
    layout.emplace(*master);
  }
  std::vector<DenseCursor> stack(std::size_t{trie.full_walk_max_parent_depth} + 2);
  // Two cursors used in turn (swapping their addresses, not their
  // contents, keeps a set's list storage where it is).
  DenseCursor cursors[2];
  DenseCursor* work = &cursors[0];
  DenseCursor* next = &cursors[1];

  std::size_t start_op = 0;
  std::size_t end_op = ops.size();
  bool seeded = false;
  // The root range and the hot lane write positive output.
  const std::optional<DenseOpRange> root_range =
      sink.direct_positive() && !master ? dense_single_byte_root_range(table, trie, seeds) : std::nullopt;
  // The hot lane: one bare root, positive output, no profiling. It covers
  // the whole trie, except that a small root range is walked without it;
  // with KESTRUM_EXPERIMENT_DENSE_HOT_ROOT_RANGE a range whose first op
  // starts a root edge (certified) is walked by the bounded lane whatever
  // its size. The negative experiment is tried first.
  constexpr bool kLane = kHotLaneTable<Table> && kOneRoot && !kProfile;
  const bool eligible = kLane && !kernel_profile && !master && sink.direct_positive() && dense_hot_lane_wanted(seeds);
  const bool selected = eligible && (!root_range || root_range->span() >= dense_hot_min_root_ops());
  const std::optional<std::uint8_t> certified = eligible && root_range && dense_hot_root_range_enabled()
                                                    ? dense_root_range_certified_byte(trie, *root_range)
                                                    : std::nullopt;
  const bool selection_lines = dense_hot_selection_generation() == generation;
  if (selection_lines)
    DiagLine(Channel::Profile, "dense_hot_selection")
        .kv("generation", generation)
        .kv("root_lexer", optional_text(seeds.size() == 1 && seeds[0].guard.empty()
                                            ? std::optional<std::uint64_t>(seeds[0].lexer)
                                            : std::nullopt))
        .kv("range_span", optional_text(root_range ? std::optional<std::uint64_t>(root_range->span()) : std::nullopt))
        .kv("threshold", dense_hot_min_root_ops())
        .kv("would_hot", eligible)
        .kv("selected_hot", selected)
        .kv("e_active", certified.has_value())
        .emit();
  if constexpr (kLane) {
    const bool negative = eligible && dense_hot_negative_enabled() && static_cast<bool>(vocab.all_original_token_words);
    if (selected || certified || negative) {
      HotScalarCacheLease lease;
      FullWalkHotScalarCache& hot = lease.get();
      DenseUnionMemos unions;
      BranchList scratch;
      HotLaneContext<Table> x{w, vocab, unions, scratch};
      HotLaneFrame frame;
      const DenseHotRootRange whole;
      const std::uint32_t root_lexer = seeds[0].lexer, root_entry = seeds[0].parser;
      HotLaneOutcome o = HotLaneOutcome::Declined;
      const auto choice = [&](const char* name) {
        if (selection_lines)
          DiagLine(Channel::Profile, "dense_hot_selection_choice")
              .kv("generation", generation)
              .kv("e_active", certified.has_value())
              .kv("selection", name)
              .emit();
      };
      if (hot.intern(restart)) {
        if (negative) {
          const std::vector<std::uint32_t>& all = *vocab.all_original_token_words;
          for (std::size_t k = 0; k < out.size(); ++k) out[k] = k < all.size() ? all[k] : 0u;
          o = try_dense_hot_scalar_edges<false, true, false, false>(x, trie, hot, root_lexer, root_entry, whole, frame,
                                                                    out);
          frame.resume_op = kNoResume;  // negative words cannot be resumed
          // Declined: back to the positive start for the lanes below or
          // the walk.
          if (o != HotLaneOutcome::Completed) std::fill(out.begin(), out.end(), 0u);
        }
        if (o == HotLaneOutcome::Completed || !(selected || certified)) {
          // Finished by the negative lane, or no positive lane wanted.
        } else if (certified) {
          if (dense_hot_root_range_assert_enabled())
            check_dense_root_range(table, trie, root_lexer, *root_range, *certified, generation);
          const DenseHotRootRange bounded{1, root_range->first, root_range->end, root_range->first_marker};
          const bool verdict = dense_hot_root_probe(w, vocab, trie, hot, root_lexer, root_entry, *certified);
          if (verdict || dense_parser_narrow(w, root_lexer, root_entry)) {
            choice("bounded_prune");
            o = try_dense_hot_scalar_edges<true, true, false, true>(x, trie, hot, root_lexer, root_entry, bounded,
                                                                    frame, out);
          } else {
            choice("bounded_positive");
            o = try_dense_hot_scalar_edges<true, false, false, true>(x, trie, hot, root_lexer, root_entry, bounded,
                                                                     frame, out);
          }
          ++walker.counts().hot_lane_bounded;
        } else if (flat_walker_choice() == FlatWalker::DenseLaneUntested) {
          choice("positive_observe");
          o = try_dense_hot_scalar_edges<true, false, true, false>(x, trie, hot, root_lexer, root_entry, whole, frame,
                                                                   out);
        } else if (flat_walker_choice() == FlatWalker::DenseLaneByRootRanges) {
          choice("root_edges");
          o = dense_hot_lane_by_root_ranges(x, trie, hot, root_lexer, root_entry, frame, out);
        } else if constexpr (requires { table.output_hint(root_lexer); }) {
          choice("output_hint");
          o = dense_hot_lane_by_output_hint(x, vocab, trie, hot, root_lexer, root_entry, frame, out);
        } else {
          // The root probe warms the root row and the boundary codes of the
          // states it reaches. Its verdict (test every step only when more
          // than 255 tokens start on a dead byte) is not followed over flat
          // tables: the test is one byte load, and walking dead subtrees
          // untested until their cells die cost more (JSON over Llama 3:
          // median step 3.3 ms untested against 2.4 ms tested).
          (void)dense_hot_root_probe(w, vocab, trie, hot, root_lexer, root_entry);
          choice("prune");
          o = try_dense_hot_scalar_edges<true, true, false, false>(x, trie, hot, root_lexer, root_entry, whole, frame,
                                                                   out);
        }
      }
      stats.ops += frame.ops;
      stats.token_ends += frame.token_ends;
      stats.allowed_token_ends += frame.allowed_token_ends;
      stats.skipped_subtrees += frame.skipped_subtrees;
      if (o == HotLaneOutcome::Completed) {
        ++walker.counts().hot_lane_completed;
        stats.max_branches = std::max<std::uint64_t>(stats.max_branches, 1);
        if (kernel_profile) print_dense_kernel_profile(generation, walker, accelerate, verdicts);
        return stats;
      }
      // Declined: go on from where the lane stopped when it says where,
      // else start over.
      bool resumed = frame.resume_op != kNoResume && frame.resume_op < ops.size();
      if (resumed) {
        const std::uint32_t meta = ops[frame.resume_op].meta;
        const std::uint32_t d = mask_vocab::op_parent_depth(meta);
        for (std::uint32_t k = 0; resumed && k <= d; ++k)
          resumed = cursor_from_hot_code(hot, frame.codes[k], frame.entries[k], frame.pairs[k], stack[k]);
        if (resumed && (meta & mask_vocab::kOpFirstOfEdge) == 0)
          resumed = cursor_from_hot_code(hot, frame.current_code, frame.current_entry, frame.current_pair, *work);
      }
      if (resumed) {
        ++walker.counts().hot_lane_resumed;
        start_op = frame.resume_op;
        seeded = true;
      } else {
        ++walker.counts().hot_lane_restarted;
        std::fill(out.begin(), out.end(), 0u);
      }
    }
  }
  if (!seeded && !walker.settle(seeds, stack[0])) {
    // No root lives: every token is rejected.
    std::fill(out.begin(), out.end(), 0u);
    if (kernel_profile) print_dense_kernel_profile(generation, walker, accelerate, verdicts);
    return stats;
  }
  if (!seeded && root_range) {
    start_op = root_range->first;
    ++walker.counts().root_range_walks;
  }
  // A lane handed on inside or before the range goes on to its end only:
  // the root edges after it die at their first byte, and positive output
  // writes nothing for them.
  if (root_range && start_op < root_range->end) end_op = root_range->end;

  auto scalar_allowed = [&](std::uint32_t p, std::uint32_t s) { return dense_boundary_allowed(w, p, s); };
  const bool witness = live_branch_witness_enabled() && !master;
  const bool identity = accelerate && !master;
  DenseScalarIdentity scalar_identity;
  std::uint64_t scalar_steps = 0;
  // Tokens the caller already holds: their subtrees may be skipped. Only
  // positive output may skip them (a skipped token stays as the output
  // starts: unset there, set in the negative and deferred forms).
  std::optional<DenseOutputScope> scoped;
  if (scope && sink.direct_positive() && !master) scoped.emplace(*scope, vocab);
  // The profiled walk's effect flag, saved per depth like the cursors.
  bool effect = false;
  std::vector<std::uint8_t> effects(kProfile ? stack.size() : 0, 0);
  const std::size_t n = end_op;
  for (std::size_t i = start_op; i < n;) {
    const std::uint32_t meta = ops[i].meta;
    if (scoped)
      if (const std::optional<std::size_t> resume = scoped->skip(i, meta)) {
        ++stats.skipped_subtrees;
        i = *resume;
        continue;
      }
    const std::uint32_t d = mask_vocab::op_parent_depth(meta);
    ++stats.ops;
    if (layout && d == 0 && (meta & mask_vocab::kOpFirstOfEdge) && layout->skips()) {
      i = trie.subtree_ops_end(op_edges[i]);
      continue;
    }
    if constexpr (kProfile) {
      ++volume.ops;
      if (meta & mask_vocab::kOpFeedsByte) ++volume.byte_ops;
      if ((meta & mask_vocab::kOpLastOfEdge) && (meta & mask_vocab::kOpToTokenNode)) ++volume.token_endpoints;
      if (meta & mask_vocab::kOpFirstOfEdge) effect = effects[d] != 0;
    }
    if (meta & mask_vocab::kOpFeedsByte) {
      const DenseCursor& from = (meta & mask_vocab::kOpFirstOfEdge) ? stack[d] : *work;
      const std::uint8_t byte = mask_vocab::op_byte(meta);
      if constexpr (kProfile) {
        if (!effect) ++volume.pre_effect_byte_ops;
        walker.count_byte_step(volume, from);
        if (from.kind != DenseCursor::Kind::Scalar) effect = true;
      }
      bool alive;
      // One branch moving on inside its lexeme: the common step, inline.
      const WalkCell c = from.kind == DenseCursor::Kind::Scalar ? table.cell(from.v[0], byte) : WalkCell{};
      if (from.kind == DenseCursor::Kind::Scalar && !c.finalizer) {
        ++scalar_steps;
        alive = !c.dead() && scalar_allowed(from.v[1], c.target);
        if (alive) {
          if (identity && c.target == from.v[0])
            scalar_identity.note(c.target, from.v[1], byte, true, table, walker.identity());
          next->kind = DenseCursor::Kind::Scalar;
          next->v[0] = c.target;
          next->v[1] = from.v[1];
        }
      } else {
        const bool scalar_from = from.kind == DenseCursor::Kind::Scalar;
        const std::uint32_t l = from.v[0], p = from.v[1];
        if constexpr (kProfile)
          if (scalar_from) {  // a live cell where a terminal ends
            ++volume.finalizing_bytes;
            if (!effect) ++volume.first_effect_frontiers;
            effect = true;
          }
        auto end = DenseWalker<Table>::DirectEnd::General;
        if constexpr (kOneRoot)
          if (scalar_from) end = walker.direct_finalize(c.target, p, *next);
        if (end == DenseWalker<Table>::DirectEnd::General) {
          alive = walker.step(from, byte, *next);
        } else {
          alive = true;
          if constexpr (kProfile) {
            ++volume.direct_finalizers;
            if (end == DenseWalker<Table>::DirectEnd::Rejected) ++volume.inadmissible_finalizers;
          }
        }
        if (alive && identity && scalar_from && next->kind == DenseCursor::Kind::Scalar && next->v[0] == l &&
            next->v[1] == p)
          scalar_identity.note(l, p, byte, false, table, walker.identity());
      }
      if (!alive) {
        // Nothing lives on this edge: skip the rest of it and its subtree.
        if (!sink.direct_positive()) sink.subtree(walk_edges[op_edges[i]].child, false);
        if constexpr (kProfile)
          volume.dead_tokens_cleared += vocab.subtree_original_tokens(walk_edges[op_edges[i]].child).size();
        ++stats.skipped_subtrees;
        i = trie.subtree_ops_end(op_edges[i]);
        continue;
      }
      std::swap(work, next);
    } else {
      assign_cursor(*work, stack[d]);
    }
    if (meta & mask_vocab::kOpLastOfEdge) {
      const bool scalar = work->kind == DenseCursor::Kind::Scalar;
      if (!scalar) stats.max_branches = std::max<std::uint64_t>(stats.max_branches, walker.branch_count(*work));
      if (meta & mask_vocab::kOpToTokenNode) {
        ++stats.token_ends;
        if constexpr (kProfile)
          if (!effect) ++volume.pre_effect_token_endpoints;
        const bool allowed = scalar ? scalar_allowed(work->v[1], work->v[0]) : walker.token_end_allowed(*work);
        if (allowed) ++stats.allowed_token_ends;
        const std::uint64_t m = markers[walk_edges[op_edges[i]].child];
        if (!sink.direct_positive()) {
          sink.token(m, allowed);
        } else if (allowed) {
          if ((m & mask_vocab::kSpillMarker) == 0) [[likely]] {
            const auto word = static_cast<std::uint32_t>(m >> 32);
            if (word < out.size()) out[word] |= static_cast<std::uint32_t>(m);
          } else {
            mask_vocab::or_token_marker(m, out, word_offsets, word_masks);
          }
        }
      }
      // A subtree all of whose bytes map the cursor onto itself: its
      // tokens share the verdict of a token ending here.
      if (identity) {
        const std::uint32_t edge = op_edges[i];
        const std::uint32_t child = walk_edges[edge].child;
        const std::uint32_t below = trie.subtree_ops_end(edge);
        const mask_vocab::DynamicMaskTrieNode& node = trie.nodes[child];
        if (below - i - 1 >= kIdentityMinOps && node.subtree_token_end - node.subtree_token_start >= kIdentityMinTokens) {
          const std::array<std::uint64_t, 4>* ids =
              scalar ? (scalar_identity.holds(work->v[0], work->v[1]) ? &scalar_identity.bytes : nullptr)
                     : walker.identity_bytes(*work);
          if (ids != nullptr && byte_words_within(node.subtree_bytes, *ids)) {
            sink.subtree(child, scalar ? scalar_allowed(work->v[1], work->v[0]) : walker.token_end_allowed(*work));
            ++walker.counts().identity_subtrees;
            ++verdicts.subtrees;
            verdicts.ops += below - i - 1;
            verdicts.tokens += node.subtree_token_end - node.subtree_token_start;
            ++stats.skipped_subtrees;
            i = below;
            continue;
          }
        }
      }
      // A subtree big enough to be worth the test, all of whose tokens a
      // live witness allows: set them without walking it.
      if (witness) {
        const std::uint32_t edge = op_edges[i];
        const std::uint32_t child = walk_edges[edge].child;
        const std::uint32_t below = trie.subtree_ops_end(edge);
        if (below - i > kWitnessMinOps && walker.live_witness(*work, trie.nodes[child].subtree_bytes)) {
          sink.subtree(child, true);
          ++walker.counts().witness_subtrees;
          ++verdicts.subtrees;
          verdicts.ops += below - i - 1;
          verdicts.tokens += trie.nodes[child].subtree_token_end - trie.nodes[child].subtree_token_start;
          ++stats.skipped_subtrees;
          i = below;
          continue;
        }
      }
      if constexpr (kProfile) effects[d + 1] = effect ? 1 : 0;
      DenseCursor& slot = stack[d + 1];
      if (scalar) {
        slot.kind = DenseCursor::Kind::Scalar;
        slot.v = work->v;
      } else {
        assign_cursor(slot, *work);
      }
    }
    ++i;
  }
  if (scoped) {
    dense_output_scope_skips() += scoped->skips();
    if (kernel_profile) scoped->report(generation);
  }
  if (kernel_profile) {
    print_dense_kernel_profile(generation, walker, accelerate, verdicts);
    if (sink.mode() == DenseOutputMode::Deferred) sink.report_deferred(generation);
  }
  sink.finish();
  stats.max_branches = std::max<std::uint64_t>(stats.max_branches, scalar_steps > 0 ? 1 : 0);
  walker.counts().scalar += scalar_steps;
  if constexpr (kProfile) volume.print(generation, parsers, trie);
  return stats;
}

// The dense walk from `roots`: the one-root copy for one root (after
// merging equal roots), else the several-roots copy; each profiled or not
// as the profile selector names the generation.
template <class Table>
WalkStats try_dense_full_walk(Table& table, FullWalkParserCache& parsers, const mask_vocab::DynamicMaskVocab& vocab,
                              const dynamic_mask::BranchList& roots, std::uint32_t restart, bool accelerate,
                              std::size_t width, std::span<std::uint32_t> out, std::uint64_t generation = 0,
                              std::optional<std::span<const std::uint32_t>> scope = std::nullopt,
                              const MasterTrieWalk* master = nullptr) {
  // Roots: one branch each, guarded by its pending exclusions.
  BranchList seeds;
  for (const FullWalkBranch& r : roots) push_unique(seeds, r);
  const bool one = seeds.size() == 1 && ScopedDenseRootCopy::current() == DenseRootCopy::Selected;
  if (dynamic_mask_profile_enabled(generation))
    return one ? dense_full_walk<true, true>(table, parsers, vocab, roots, std::move(seeds), restart, accelerate, width, out,
                                             generation, scope, master)
               : dense_full_walk<true, false>(table, parsers, vocab, roots, std::move(seeds), restart, accelerate, width, out,
                                              generation, scope, master);
  return one ? dense_full_walk<false, true>(table, parsers, vocab, roots, std::move(seeds), restart, accelerate, width, out,
                                            generation, scope, master)
             : dense_full_walk<false, false>(table, parsers, vocab, roots, std::move(seeds), restart, accelerate, width, out,
                                             generation, scope, master);
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
