// FullWalkParserCache: the parser side of one vocabulary walk.
//
// Every parse-stack set the walk meets becomes an entry (a u32 id): the
// roots' stacks first, then every set reached by shifting a completed
// terminal. Per entry the cache memoises its children by terminal (a
// one-pair memo in front of the child list), the exact set of terminals
// its stacks admit (computed on first use; a root entry shares its root's
// admission memo), and per lexer coordinate whether a token may end there
// (the boundary rule). Entries are only appended; an id stays valid for
// the walk, and so do all memos, because an entry's stacks and the walk
// table's answers are fixed for the walk.
//
// The stacks are advanced exactly as the commit engine advances them, so
// the walk accepts what a commit accepts. Single-threaded: one walk, one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "constraint/constraint.h"
#include "dynamic_mask/parser_admission.h"
#include "glr/gss_semantic_key.h"
#include "glr/parser_union.h"
#include "vocab/bitset.h"

namespace kestrum::dynamic_mask {

inline constexpr std::uint32_t kNoParserEntry = 0xFFFFFFFFu;

class FullWalkParserCache {
 public:
  explicit FullWalkParserCache(const constraint::Constraint& c);
  // An unbound cache for reusable scratch (thread_scratch.h): `reset`
  // binds it before any use.
  FullWalkParserCache() = default;
  // Binds the cache to `c` and drops every entry, memo and counter (the
  // containers keep their storage): a reset cache answers as a new one.
  void reset(const constraint::Constraint& c);
  // Drops every entry and memo, keeping storage; the cache is unbound
  // until the next reset.
  void release();

  // A new entry for `stacks` (never merged with an existing one); a root
  // entry may bring its root's admission memo.
  std::uint32_t push_stacks(glr::ParseGss stacks, SharedRootAdmissionMemo memo = nullptr);
  const glr::ParseGss& stacks(std::uint32_t entry) const { return entries_[entry].stacks; }

  // Row interning (off after every reset; the dense walk turns it on with
  // its acceleration when its switch says so, engine_switches.h). On, an advance whose child stacks equal an existing
  // entry's returns that entry instead of a new one, so the walk's memos
  // (boundary answers, children, admitted sets) serve both. Below
  // kInternMinEntries entries nothing is merged; from then on each new
  // child is keyed by the stacks' semantic key (the set of state
  // sequences) within fixed budgets, and a keyed entry is reused only when
  // its stacks are also structurally equal, accumulators included: the
  // semantic key ignores the lookahead exclusions the stacks carry, and two
  // stack sets that differ in them admit different terminals. Once a
  // budget is spent, children are appended as without interning.
  static constexpr std::size_t kInternMinEntries = 32;
  void set_row_interning(bool on) { interning_ = on; }
  // The entry for `stacks`: an equal existing one when interning finds
  // it, else a new entry.
  std::uint32_t intern_stacks(glr::ParseGss stacks);
  std::size_t size() const { return entries_.size(); }

  // The entry after shifting `terminal`, or kNoParserEntry when the stacks
  // reject it (at once, without stepping the parser, when the stacks' one
  // top state has no action on it). The ignore terminal never moves the
  // parser.
  std::uint32_t advance(std::uint32_t entry, std::uint32_t terminal);

  // The entry holding the union of two entries' stacks (memoised per
  // pair; an entry with itself is itself). Branches that reach one lexer
  // position with equal guards over different stacks travel as one
  // branch on the union, as the commit engine merges the stacks of one
  // lexer state at one position: otherwise splits such as "-" "-" versus
  // "--" inside a run of dashes would multiply the branches without bound.
  std::uint32_t merge(std::uint32_t a, std::uint32_t b);

  // Whether a token may end with the lexer at a coordinate whose possible
  // future terminals are `futures`: the ignore terminal can still follow,
  // or the stacks can shift one of the futures. Memoised per (entry, key).
  // An entry whose admitted set is not known yet and whose stacks have one
  // top parser state is first asked through that state's rows (the row
  // test below), which settles most questions without simulating the
  // parser.
  // With `few_by_advance` (walk tables that narrow restarts, below) a
  // question with at most 16 futures whose answer the row test leaves open
  // is settled by shifting the futures one by one (memoised children)
  // instead of simulating every terminal of the parser.
  bool boundary_allowed(std::uint32_t entry, std::uint32_t coordinate_key, const BitSet& futures,
                        bool few_by_advance = false);

  // The coordinate the lexer restarts in after a terminal that led to
  // `entry` ends inside a token: `restart`, narrowed by the table to the
  // lexer states that can still produce a terminal the entry's stacks may
  // shift (the ignore terminal included) when the table narrows restarts
  // and at most 16 terminals remain. Memoised per entry. Dropped states
  // could only complete terminals the stacks reject, so the walk accepts
  // the same tokens; the table keeps the narrowed coordinate at a token
  // start.
  template <class Table>
  std::uint32_t initial_lexer(std::uint32_t entry, Table& table, std::uint32_t restart) {
    if (!table.projects_restarts()) return restart;
    if (entries_[entry].initial_lexer_known) return entries_[entry].initial_lexer;
    const BitSet& terminals = restart_terminals(entry);
    const std::uint32_t r =
        terminals.count_ones() <= kNarrowTerminals ? table.parser_initial_state(restart, terminals) : restart;
    Entry& e = entries_[entry];
    e.initial_lexer_known = true;
    e.initial_lexer = r;
    return r;
  }

  // At most this many terminals narrow a restart, or settle a boundary
  // question by shifting each.
  static constexpr std::uint64_t kNarrowTerminals = 16;

  // A boundary question settled by shifting a few terminals, when few
  // remain: true when the ignore terminal is among the futures or a
  // candidate shifts, false when none does, none (undecided) when the
  // candidates are too many or cannot be listed. The candidates are the
  // futures the entry's one top parser state has an action on (at most 4,
  // or 16 with `few_by_advance`), or with `few_by_advance` and no such
  // state every future (at most 16). Undecided too when the commit
  // engine's end test is not the admission one (control terminals) and
  // once the entry's admitted set is known (it answers at once). The
  // shifts are the memoised children of `advance`.
  std::optional<bool> narrow_boundary_allowed(std::uint32_t entry, const BitSet& futures, bool few_by_advance);

  // The row test: for an entry with one top parser state q, allowed when a
  // future is a terminal q shifts whatever lies below it, rejected when q
  // has no action on any future, else undecided (nullopt). Undecided too
  // when the entry's admitted set is known (it answers exactly), when the
  // test is switched off, or when the parser's rows cannot answer
  // (controls, template or segmented parsers).
  std::optional<bool> row_future_allowed(std::uint32_t entry, const BitSet& futures) const;

  // The exact set of terminals the entry's stacks admit (first use
  // computes it, through the root's memo where the entry has one). A
  // merged entry whose parts' sets are both known takes their union (a
  // stack set admits a terminal when one of its stacks does) instead of
  // simulating the parser.
  const BitSet& admitted(std::uint32_t entry);
  // The entry's one admitted terminal, once `admitted` has computed a set
  // of exactly one member; none otherwise (also before the set is known).
  std::optional<std::uint32_t> sole_admitted(std::uint32_t entry) const {
    const Entry& e = entries_[entry];
    if (!e.admitted || !e.sole) return std::nullopt;
    return e.sole_terminal;
  }

  const constraint::Constraint& constraint() const { return *c_; }
  // Whether token ends are decided by the admitted sets (no control
  // terminals); otherwise by the commit engine's own end test.
  bool boundary_by_admission() const { return boundary_by_admission_; }

  // Work of the walk: advances asked and computed, merges, admission sets
  // computed, boundary questions asked and answered from the memo.
  struct Counters {
    std::uint64_t advance_calls = 0;
    std::uint64_t advance_misses = 0;
    std::uint64_t merges = 0;
    std::uint64_t admission_misses = 0;
    std::uint64_t admission_unions = 0;  // merged entries' sets formed from their parts
    std::uint64_t boundary_calls = 0;
    std::uint64_t boundary_hits = 0;
    std::uint64_t row_answers = 0;  // boundary questions the row test settled
    std::uint64_t no_action = 0;    // advances refused by the top state's row
    // Boundary questions settled by narrow_boundary_allowed: shifting at
    // most 4 row candidates, or only because `few_by_advance` allowed more
    // (up to 16) or futures without rows.
    std::uint64_t boundary_by_advance = 0;
    std::uint64_t boundary_by_parts = 0;    // asked of a merged entry's two parts
    std::uint64_t canonical_hits = 0;       // advances answered by an interned equal entry
    std::uint64_t boundary_by_few_futures = 0;
    std::uint64_t initial_lexers = 0;           // restart terminal sets formed
  };
  const Counters& counters() const { return counters_; }

 private:
  struct Entry {
    glr::ParseGss stacks;
    std::uint32_t last_terminal = 0xFFFFFFFFu;
    std::uint32_t last_child = kNoParserEntry;
    absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4> children;
    SharedRootAdmissionMemo memo;
    std::optional<BitSet> admitted;
    // Set with `admitted`: exactly one terminal admitted, and which.
    bool sole = false;
    std::uint32_t sole_terminal = 0;
    // The two entries a merged entry unites (kNoParserEntry otherwise).
    std::uint32_t part_a = kNoParserEntry;
    std::uint32_t part_b = kNoParserEntry;
    // The narrowed restart coordinate (initial_lexer), once known.
    bool initial_lexer_known = false;
    std::uint32_t initial_lexer = 0;
  };
  // The terminals a restart after `entry` is narrowed to: the single top
  // state's row candidates when there are some (a superset of what the
  // stacks shift), else the admitted set; plus the ignore terminal.
  const BitSet& restart_terminals(std::uint32_t entry);
  BitSet scratch_terminals_;
  const constraint::Constraint* c_ = nullptr;
  std::optional<std::uint32_t> ignore_;
  // The commit engine's end-state test is the control-closed one when the
  // table has control terminals; the admitted set then cannot stand in.
  bool boundary_by_admission_ = false;
  // The LR table whose `advance` and `unconditional_advance` rows answer
  // the row test and the no-action test of `advance`; null when they
  // cannot.
  const parse_table::GLRTable* rows_ = nullptr;
  // At most this many futures with an action in the top state are shifted
  // one by one to settle a boundary question (kNarrowTerminals with
  // `few_by_advance`); more take the admitted set.
  static constexpr std::size_t kAdvanceCandidates = 4;
  // The boundary question of a merged entry goes to its parts this many
  // unions deep at most; deeper ones take the admitted set.
  static constexpr std::uint32_t kMaxPartNesting = 16;
  bool boundary_allowed_at(std::uint32_t entry, std::uint32_t coordinate_key, const BitSet& futures,
                           std::uint32_t nesting, bool few_by_advance);
  absl::InlinedVector<std::uint32_t, kNarrowTerminals> scratch_candidates_;
  // Stores the admitted set of an entry with its sole fields.
  const BitSet& store_admitted(Entry& e, BitSet set);
  // The interning state, made by the first intern_stacks call that may
  // merge: semantic keys of the entries' stacks and the entry of each key.
  struct Canonical {
    glr::GssSemanticKeyInterner<glr::TerminalsDisallowed> interner =
        glr::GssSemanticKeyInterner<glr::TerminalsDisallowed>::with_budget(16384, 8192, 16384);
    absl::flat_hash_map<std::uint32_t, std::uint32_t> rows;
  };
  bool interning_ = false;
  std::unique_ptr<Canonical> canonical_;
  Counters counters_;
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::uint64_t, bool> boundary_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> merged_;
};

}  // namespace kestrum::dynamic_mask
