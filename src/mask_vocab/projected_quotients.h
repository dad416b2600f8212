// The lexer-side proof data of the vocabulary index that follows single
// terminals: terminal-projected quotients (tokenizer/projected_quotient.h)
// in three tiers, and the terminal observation classes read by the result
// cache key.
//
// Quotient tiers, consulted in this order by `projected_terminal_quotient`:
//   1. an eager list installed at preparation or load time; once installed
//      the record is "prepared" for good and the run-time tiers are never
//      built or read;
//   2. a run-time list built once, for every terminal whose byte support
//      holds a given byte set;
//   3. a per-terminal memo filled on demand under state and edge caps
//      (KESTRUM_EXPERIMENT_DEMAND_PROOF_STATE_CAP, default 2,048;
//      KESTRUM_EXPERIMENT_DEMAND_PROOF_EDGE_CAP, default the state cap x 128;
//      KESTRUM_DISABLE_DEMAND_PROOF_CAP; KESTRUM_DIAG_DEMAND_PROOF_CAP prints
//      "[demand_proof_cap] ..."; read at every call). A build that exceeds
//      its caps is remembered as none. The memo is frozen once tier 2 exists.
//
// Copies of the record share every tier (reference counts); the run-time
// list cell and the memo are the only parts that change after installation.
// The memo's mutex is held only for look-ups and inserts, never during a
// build, so two callers may build the same terminal: the first stored wins.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "mask_vocab/token_alias_store.h"
#include "tokenizer/projected_quotient.h"
#include "vocab/u8set.h"

namespace kestrum::mask_vocab {

using SharedQuotient = std::shared_ptr<const tokenizer::TerminalProjectedQuotient>;
using TerminalQuotients = std::vector<std::pair<std::uint32_t, SharedQuotient>>;
// Per terminal its observation row: one class per lexer state, 0 for none.
using TerminalObservationRows = std::vector<std::pair<std::uint32_t, SharedU32s>>;

struct DynamicBoundedObservationSets {
  Shared<std::vector<U8Set>> pool = std::make_shared<const std::vector<U8Set>>();
  SharedU32s horizon16 = std::make_shared<const std::vector<std::uint32_t>>();
  SharedU32s horizon64 = std::make_shared<const std::vector<std::uint32_t>>();
};

// Tier 2: initialised once, concurrent first callers wait for one build.
class RuntimeProjectedQuotientList {
 public:
  template <class Build>
  void init_once(Build&& build) {
    std::call_once(once_, [&] {
      list_ = std::make_shared<const TerminalQuotients>(build());
      ready_.store(true, std::memory_order_release);
    });
  }
  // Null until initialised.
  std::shared_ptr<const TerminalQuotients> get() const {
    return ready_.load(std::memory_order_acquire) ? list_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::shared_ptr<const TerminalQuotients> list_;
};

// Tier 3: terminal -> quotient, none remembered.
class RuntimeProjectedQuotientMemo {
 public:
  // Outer none: no entry; inner none: a remembered absent quotient.
  std::optional<SharedQuotient> find(std::uint32_t terminal) const;
  // Stores unless an entry exists; returns whether it stored.
  bool insert(std::uint32_t terminal, SharedQuotient q);
  std::size_t size() const;
  // Whether some entry holds a quotient (not a remembered absence).
  bool holds_quotient() const;

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<std::uint32_t, SharedQuotient> map_;
};

// The caps of the on-demand build as read from the environment now.
struct DemandProofCaps {
  bool disabled = false;  // KESTRUM_DISABLE_DEMAND_PROOF_CAP set
  std::uint64_t state_cap = 2048;
  std::uint64_t edge_cap = 2048 * 128;
};
DemandProofCaps demand_proof_caps();

// Whether the terminal's byte support holds every byte of `bytes` (false
// when the lexer knows no support for it): the candidate test of the
// quotient and prover builds.
bool terminal_support_holds(const tokenizer::Tokenizer& tok, std::uint32_t terminal, U8Set bytes);

// The entry of `terminal` in a list sorted by terminal, or null.
template <class List>
const typename List::value_type* find_terminal_entry(const List& list, std::uint32_t terminal) {
  auto it = std::lower_bound(list.begin(), list.end(), terminal,
                             [](const auto& e, std::uint32_t t) { return e.first < t; });
  return it != list.end() && it->first == terminal ? &*it : nullptr;
}

}  // namespace kestrum::mask_vocab
