// Action rows: lookup, iteration, edits, default-row compression, the
// indexed form and the record form.
#include "parse_table/action_row.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "base/env.h"

namespace kestrum::parse_table {

// ---------------------------------------------------------------------------
// Iteration.

ActionRowIter::ActionRowIter(const ActionRow& row) : row_(&row) {
  if (const auto* s = row.as_sparse()) {
    sit_ = s->begin();
    send_ = s->end();
  }
}

std::optional<std::pair<std::uint32_t, const Action*>> ActionRowIter::next() {
  switch (row_->form()) {
    case ActionRow::Form::Sparse: {
      if (sit_ == send_) return std::nullopt;
      auto [k, v] = *sit_;
      ++sit_;
      return std::make_pair(k, &v);
    }
    case ActionRow::Form::Default: {
      const auto& d = *row_->as_default();
      while (pos_ < d.num_terminals) {
        const auto t = static_cast<std::uint32_t>(pos_++);
        if (const auto* e = d.exceptions.get(t)) {
          if (*e) return std::make_pair(t, &**e);
          continue;  // "none": no action
        }
        return std::make_pair(t, &d.default_action);
      }
      return std::nullopt;
    }
    case ActionRow::Form::Indexed: {
      const auto& x = *row_->as_indexed();
      if (pos_ >= x.entries.size()) return std::nullopt;
      const auto& e = x.entries[pos_++];
      return std::make_pair(e.first, &e.second);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Construction.

ActionRow ActionRow::from_pairs(std::vector<std::pair<std::uint32_t, Action>> pairs) {
  return ActionRow(ActionSparseRow::from_pairs(std::move(pairs)));
}

ActionRow ActionRow::from_indexed_entries(
    std::vector<std::pair<std::uint32_t, Action>> pairs) {
  auto sparse = [&]() { return from_pairs(std::move(pairs)); };
  if (pairs.size() < kIndexedMinEntries || pairs.size() > kIndexedMaxEntries)
    return sparse();
  std::optional<std::uint32_t> largest;
  for (const auto& p : pairs)
    if (p.first != kEofTerminal && (!largest || p.first > *largest)) largest = p.first;
  if (!largest || *largest > kIndexedMaxTerminal) return sparse();
  IndexedActionRow row;
  row.slots.assign(static_cast<std::size_t>(*largest) + 1, kNoSlot);
  row.eof_slot = kNoSlot;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::uint32_t t = pairs[i].first;
    std::uint8_t& slot = t == kEofTerminal ? row.eof_slot : row.slots[t];
    if (slot != kNoSlot) return sparse();
    slot = static_cast<std::uint8_t>(i);
  }
  row.entries = std::move(pairs);
  return ActionRow(std::move(row));
}

// ---------------------------------------------------------------------------
// Lookup.

const Action* ActionRow::get(std::uint32_t terminal) const {
  switch (form()) {
    case Form::Sparse:
      return std::get<0>(v_).get(terminal);
    case Form::Default: {
      const auto& d = std::get<1>(v_);
      if (terminal >= d.num_terminals) return nullptr;
      if (const auto* e = d.exceptions.get(terminal)) return *e ? &**e : nullptr;
      return &d.default_action;
    }
    case Form::Indexed: {
      const auto& x = std::get<2>(v_);
      std::uint8_t slot;
      if (terminal == kEofTerminal) {
        slot = x.eof_slot;
      } else {
        if (terminal >= x.slots.size()) return nullptr;
        slot = x.slots[terminal];
      }
      // A malformed slot read from untrusted bytes never indexes outside
      // `entries`.
      if (slot == kNoSlot || slot >= x.entries.size()) return nullptr;
      return &x.entries[slot].second;
    }
  }
  return nullptr;
}

std::size_t ActionRow::len() const {
  switch (form()) {
    case Form::Sparse:
      return std::get<0>(v_).size();
    case Form::Indexed:
      return std::get<2>(v_).entries.size();
    case Form::Default: {
      std::size_t n = 0;
      for_each_key([&](std::uint32_t) { ++n; });
      return n;
    }
  }
  return 0;
}

bool ActionRow::same_cells(const ActionRow& other) const {
  if (len() != other.len()) return false;
  bool eq = true;
  for_each([&](std::uint32_t t, const Action& a) {
    if (!eq) return;
    const Action* o = other.get(t);
    if (o == nullptr || !(*o == a)) eq = false;
  });
  return eq;
}

// ---------------------------------------------------------------------------
// Edits.

std::optional<Action> ActionRow::insert(std::uint32_t terminal, Action action) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (form() == Form::Default) {
    auto& d = std::get<1>(v_);
    if (terminal >= d.num_terminals) {
      expand_default_to_sparse();
      return std::get<0>(v_).insert(terminal, std::move(action));
    }
    std::optional<Action> previous;
    if (const Action* cur = get(terminal)) previous = *cur;
    if (action == d.default_action) {
      d.exceptions.remove(terminal);
    } else {
      d.exceptions.insert(terminal, std::optional<Action>(std::move(action)));
    }
    return previous;
  }
  return std::get<0>(v_).insert(terminal, std::move(action));
}

std::optional<Action> ActionRow::remove(std::uint32_t terminal) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (form() == Form::Default) {
    auto& d = std::get<1>(v_);
    if (terminal >= d.num_terminals) {
      auto old = d.exceptions.remove(terminal);
      if (old && *old) return std::move(**old);
      return std::nullopt;
    }
    if (auto* e = d.exceptions.get_mut(terminal)) {
      if (!*e) return std::nullopt;
      std::optional<Action> old = std::move(*e);
      e->reset();
      return old;
    }
    d.exceptions.insert(terminal, std::nullopt);
    return d.default_action;
  }
  return std::get<0>(v_).remove(terminal);
}

void ActionRow::expand_default_to_sparse() {
  if (form() != Form::Default) return;
  auto& d = std::get<1>(v_);
  ActionSparseRow row;
  for (std::uint32_t t = 0; t < d.num_terminals; ++t) {
    if (const auto* e = d.exceptions.get(t)) {
      if (*e) row.insert(t, **e);
    } else {
      row.insert(t, d.default_action);
    }
  }
  v_ = std::move(row);
}

void ActionRow::expand_runtime_rows_to_sparse() {
  switch (form()) {
    case Form::Sparse:
      return;
    case Form::Default:
      expand_default_to_sparse();
      return;
    case Form::Indexed: {
      auto entries = std::move(std::get<2>(v_).entries);
      ActionSparseRow row = entries.size() > kSparseRowInlineCap
                                ? ActionSparseRow::with_capacity_large(entries.size())
                                : ActionSparseRow();
      for (auto& [t, a] : entries) row.insert(t, std::move(a));
      v_ = std::move(row);
      return;
    }
  }
}

void ActionRow::compress_default(std::uint32_t n) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (form() != Form::Sparse) return;
  const auto& row = std::get<0>(v_);
  const std::size_t len = row.size();
  // More than half of the terminals must have an action; (n + 1) / 2 in
  // 64 bits cannot overflow.
  if (n == 0 || len == 0 || len <= (std::uint64_t{n} + 1) / 2) return;

  std::unordered_map<Action, std::size_t, ActionHash> counts;
  bool out_of_range = false;
  for (auto [t, a] : row) {
    if (t >= n) {  // an end-of-input action (or a stray key): not compressible
      out_of_range = true;
      break;
    }
    ++counts.try_emplace(a, 0).first->second;
  }
  if (out_of_range || counts.empty()) return;
  const Action* best_action = nullptr;
  std::size_t best = 0;
  for (const auto& [a, c] : counts) {
    if (best_action == nullptr || c >= best) {
      best_action = &a;
      best = c;
    }
  }
  if (!((std::uint64_t{n} - best) + 1 < len)) return;

  DefaultActionRow d;
  d.default_action = *best_action;
  d.num_terminals = n;
  for (std::uint32_t t = 0; t < n; ++t) {
    const Action* a = row.get(t);
    if (a == nullptr) {
      d.exceptions.insert(t, std::nullopt);
    } else if (!(*a == d.default_action)) {
      d.exceptions.insert(t, std::optional<Action>(*a));
    }
  }
  v_ = std::move(d);
}

// ---------------------------------------------------------------------------
// Record form.

template <class Sink>
void ActionRow::write_record(Sink& out) const {
  out.write_u32(static_cast<std::uint32_t>(v_.index()));
  switch (form()) {
    case Form::Sparse:
      std::get<0>(v_).write_record(out);
      break;
    case Form::Default: {
      const auto& d = std::get<1>(v_);
      d.default_action.write_record(out);
      d.exceptions.write_record(out);
      out.write_u32(d.num_terminals);
      break;
    }
    case Form::Indexed: {
      const auto& x = std::get<2>(v_);
      out.write_u64(x.slots.size());
      out.write_bytes(x.slots);
      out.write_u8(x.eof_slot);
      out.write_u64(x.entries.size());
      for (const auto& [t, a] : x.entries) {
        out.write_u32(t);
        a.write_record(out);
      }
      break;
    }
  }
}

template void ActionRow::write_record<ByteWriter>(ByteWriter&) const;
template void ActionRow::write_record<RecordSizeCounter>(RecordSizeCounter&) const;

std::size_t ActionRow::record_size() const {
  RecordSizeCounter c;
  write_record(c);
  return c.size();
}

namespace {

// Why an indexed row read from bytes is not one `from_indexed_entries`
// could have built: every entry's slot must name that entry, and no other
// slot may be set. Otherwise lookups (through the slots) and iteration
// (through the entries) would answer differently, and a repeated terminal
// would be listed twice.
std::optional<std::string> indexed_row_error(const IndexedActionRow& x) {
  std::size_t used = x.eof_slot == kNoSlot ? 0 : 1;
  for (std::uint8_t s : x.slots) used += s == kNoSlot ? 0 : 1;
  if (used != x.entries.size())
    return "invalid indexed action row: " + std::to_string(used) + " slots for " +
           std::to_string(x.entries.size()) + " entries";
  for (std::size_t i = 0; i < x.entries.size(); ++i) {
    const std::uint32_t t = x.entries[i].first;
    const std::uint8_t slot = t == kEofTerminal ? x.eof_slot
                              : t < x.slots.size() ? x.slots[t]
                                                   : kNoSlot;
    if (slot != i)
      return "invalid indexed action row: terminal " + std::to_string(t) +
             " is not in its slot (repeated key or wrong slot)";
  }
  return std::nullopt;
}

}  // namespace

bool ActionRow::read_record(RecordDecoder& in, ActionRow& out) {
  if (!in.ok()) return false;
  std::uint32_t index = 0;
  if (!in.read_variant_index(3, index)) return false;
  switch (index) {
    case 0: {
      ActionSparseRow row;
      if (!ActionSparseRow::read_record(in, row)) return false;
      out = ActionRow(std::move(row));
      return true;
    }
    case 1: {
      DefaultActionRow d;
      if (!Action::read_record(in, d.default_action)) return false;
      if (!ExceptionRow::read_record(in, d.exceptions)) return false;
      auto n = in.reader().read_u32();
      if (!n) return in.fail_eof();
      d.num_terminals = *n;
      out = ActionRow(std::move(d));
      return true;
    }
    default: {
      IndexedActionRow x;
      std::uint64_t ns = 0;
      if (!in.read_count(ns)) return false;
      auto slots = in.reader().read_bytes(ns);
      if (!slots) return in.fail_eof();
      x.slots.assign(slots->begin(), slots->end());
      auto eof = in.reader().read_u8();
      if (!eof) return in.fail_eof();
      x.eof_slot = *eof;
      std::uint64_t ne = 0;
      if (!in.read_count(ne)) return false;
      if (!in.reader().fits(ne, 8)) return in.fail_eof();
      x.entries.reserve(static_cast<std::size_t>(ne));
      for (std::uint64_t i = 0; i < ne; ++i) {
        auto t = in.reader().read_u32();
        if (!t) return in.fail_eof();
        Action a;
        if (!Action::read_record(in, a)) return false;
        x.entries.emplace_back(*t, std::move(a));
      }
      if (auto err = indexed_row_error(x)) return in.fail(*err);
      out = ActionRow(std::move(x));
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// Debug text.

std::string ActionRow::debug_string() const {
  switch (form()) {
    case Form::Sparse:
      return "Sparse(" + std::get<0>(v_).debug_string() + ")";
    case Form::Default: {
      const auto& d = std::get<1>(v_);
      return "Default { default: " + d.default_action.debug_string() +
             ", exceptions: " + d.exceptions.debug_string() +
             ", num_terminals: " + std::to_string(d.num_terminals) + " }";
    }
    case Form::Indexed: {
      const auto& x = std::get<2>(v_);
      std::string s = "Indexed { slots: [";
      for (std::size_t i = 0; i < x.slots.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(x.slots[i]);
      }
      s += "], eof_slot: " + std::to_string(x.eof_slot) + ", entries: [";
      for (std::size_t i = 0; i < x.entries.size(); ++i) {
        if (i) s += ", ";
        s += "(" + std::to_string(x.entries[i].first) + ", " +
             x.entries[i].second.debug_string() + ")";
      }
      return s + "] }";
    }
  }
  return {};
}

std::string debug_action_rows(const std::vector<ActionRow>& rows) {
  std::string s = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ", ";
    s += rows[i].debug_string();
  }
  return s + "]";
}

bool default_action_rows_enabled() {
  return !env_true_only("KESTRUM_DISABLE_DEFAULT_ACTION_ROWS");
}

}  // namespace kestrum::parse_table
