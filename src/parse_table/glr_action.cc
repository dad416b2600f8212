// Actions: equality helpers, hashing, debug text and the record form.
#include "parse_table/glr_action.h"

#include <cstring>

namespace kestrum::parse_table {

namespace {

void hash_u32_list(FastHasher& h, const std::vector<std::uint32_t>& v) {
  h.write_word(v.size());
  h.write_u32_bytes(v);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string debug_u32_list(std::span<const std::uint32_t> values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(values[i]);
  }
  s += "]";
  return s;
}

// ---------------------------------------------------------------------------
// Companions.

void StackShift::hash_into(FastHasher& h) const {
  h.write_word(pop);
  hash_u32_list(h, pushes);
}

std::string StackShift::debug_string() const {
  return "StackShift { pop: " + std::to_string(pop) +
         ", pushes: " + debug_u32_list(pushes) + " }";
}

void StackShiftGuard::hash_into(FastHasher& h) const {
  h.write_word(pop);
  hash_u32_list(h, states);
}

std::string StackShiftGuard::debug_string() const {
  return "StackShiftGuard { pop: " + std::to_string(pop) +
         ", states: " + debug_u32_list(states) + " }";
}

void GuardedStackShift::hash_into(FastHasher& h) const {
  h.write_word(guards.size());
  for (const auto& g : guards) g.hash_into(h);
  h.write_word(pop);
  hash_u32_list(h, pushes);
}

std::string GuardedStackShift::debug_string() const {
  std::string s = "GuardedStackShift { guards: [";
  for (std::size_t i = 0; i < guards.size(); ++i) {
    if (i) s += ", ";
    s += guards[i].debug_string();
  }
  s += "], pop: " + std::to_string(pop) + ", pushes: " + debug_u32_list(pushes) +
       " }";
  return s;
}

std::string GotoEntry::debug_string() const {
  return "(" + std::to_string(target) + ", " + bool_text(replace) + ")";
}

int compare_stack_shifts(const StackShift& a, const StackShift& b) {
  if (a.pop != b.pop) return a.pop < b.pop ? -1 : 1;
  const std::size_t n = std::min(a.pushes.size(), b.pushes.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a.pushes[i] != b.pushes[i]) return a.pushes[i] < b.pushes[i] ? -1 : 1;
  if (a.pushes.size() == b.pushes.size()) return 0;
  return a.pushes.size() < b.pushes.size() ? -1 : 1;
}

void canonicalize_stack_shifts(std::vector<StackShift>& shifts, bool dedup) {
  std::stable_sort(shifts.begin(), shifts.end(),
                   [](const StackShift& a, const StackShift& b) {
                     return compare_stack_shifts(a, b) < 0;
                   });
  if (dedup) shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
}

// ---------------------------------------------------------------------------
// Action.

Action::Action(ReplaceShifts v) : v_(std::move(v)) {
  auto& r = std::get<ReplaceShifts>(v_);
  if (!r.targets) r.targets = std::make_shared<const std::vector<std::uint32_t>>();
}

Action Action::replace_shifts(std::vector<std::uint32_t> targets) {
  return Action(ReplaceShifts{
      std::make_shared<const std::vector<std::uint32_t>>(std::move(targets))});
}

Action Action::replace_shifts(SharedTargets targets) {
  return Action(ReplaceShifts{std::move(targets)});
}

void Action::hash_into(FastHasher& h) const {
  h.write_word(v_.index());
  switch (kind()) {
    case Kind::Shift: {
      const auto& s = std::get<Shift>(v_);
      h.write_word(s.target);
      h.write_word(s.replace ? 1 : 0);
      break;
    }
    case Kind::StackShifts: {
      const auto& s = std::get<StackShifts>(v_).shifts;
      h.write_word(s.size());
      for (const auto& e : s) e.hash_into(h);
      break;
    }
    case Kind::GuardedStackShifts: {
      const auto& s = std::get<GuardedStackShifts>(v_).shifts;
      h.write_word(s.size());
      for (const auto& e : s) e.hash_into(h);
      break;
    }
    case Kind::Reduce: {
      const auto& r = std::get<Reduce>(v_);
      h.write_word(r.nonterminal);
      h.write_word(r.pop);
      break;
    }
    case Kind::Split: {
      const auto& s = std::get<Split>(v_);
      h.write_word(s.shift ? 1 : 0);
      if (s.shift) {
        h.write_word(s.shift->target);
        h.write_word(s.shift->replace ? 1 : 0);
      }
      h.write_word(s.reduces.size());
      for (const auto& r : s.reduces) {
        h.write_word(r.nonterminal);
        h.write_word(r.pop);
      }
      h.write_word(s.accept ? 1 : 0);
      break;
    }
    case Kind::ReplaceShifts:
      hash_u32_list(h, *std::get<ReplaceShifts>(v_).targets);
      break;
    case Kind::Accept:
    case Kind::Skip:
      break;
  }
}

std::string Action::debug_string() const {
  switch (kind()) {
    case Kind::Shift: {
      const auto& s = std::get<Shift>(v_);
      return "Shift(" + std::to_string(s.target) + ", " + bool_text(s.replace) + ")";
    }
    case Kind::StackShifts: {
      std::string out = "StackShifts([";
      const auto& s = std::get<StackShifts>(v_).shifts;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += s[i].debug_string();
      }
      return out + "])";
    }
    case Kind::GuardedStackShifts: {
      std::string out = "GuardedStackShifts([";
      const auto& s = std::get<GuardedStackShifts>(v_).shifts;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += s[i].debug_string();
      }
      return out + "])";
    }
    case Kind::Reduce: {
      const auto& r = std::get<Reduce>(v_);
      return "Reduce(" + std::to_string(r.nonterminal) + ", " + std::to_string(r.pop) +
             ")";
    }
    case Kind::Split: {
      const auto& s = std::get<Split>(v_);
      std::string out = "Split { shift: ";
      out += s.shift ? "Some(" + s.shift->debug_string() + ")" : "None";
      out += ", reduces: [";
      for (std::size_t i = 0; i < s.reduces.size(); ++i) {
        if (i) out += ", ";
        out += "(" + std::to_string(s.reduces[i].nonterminal) + ", " +
               std::to_string(s.reduces[i].pop) + ")";
      }
      out += "], accept: " + bool_text(s.accept) + " }";
      return out;
    }
    case Kind::Accept:
      return "Accept";
    case Kind::ReplaceShifts:
      return "ReplaceShifts(" + debug_u32_list(*std::get<ReplaceShifts>(v_).targets) +
             ")";
    case Kind::Skip:
      return "Skip";
  }
  return {};
}

template <class Sink>
void write_stack_shift(Sink& out, const StackShift& s) {
  out.write_u32(s.pop);
  write_u32_list(out, s.pushes);
}

template <class Sink>
void write_stack_shift_guard(Sink& out, const StackShiftGuard& g) {
  out.write_u32(g.pop);
  write_u32_list(out, g.states);
}

template <class Sink>
void write_guarded_stack_shift(Sink& out, const GuardedStackShift& g) {
  out.write_u64(g.guards.size());
  for (const auto& guard : g.guards) write_stack_shift_guard(out, guard);
  out.write_u32(g.pop);
  write_u32_list(out, g.pushes);
}

template <class Sink>
void Action::write_record(Sink& out) const {
  out.write_u32(static_cast<std::uint32_t>(v_.index()));
  switch (kind()) {
    case Kind::Shift: {
      const auto& s = std::get<Shift>(v_);
      out.write_u32(s.target);
      out.write_u8(s.replace ? 1 : 0);
      break;
    }
    case Kind::StackShifts: {
      const auto& s = std::get<StackShifts>(v_).shifts;
      out.write_u64(s.size());
      for (const auto& e : s) write_stack_shift(out, e);
      break;
    }
    case Kind::GuardedStackShifts: {
      const auto& s = std::get<GuardedStackShifts>(v_).shifts;
      out.write_u64(s.size());
      for (const auto& e : s) write_guarded_stack_shift(out, e);
      break;
    }
    case Kind::Reduce: {
      const auto& r = std::get<Reduce>(v_);
      out.write_u32(r.nonterminal);
      out.write_u32(r.pop);
      break;
    }
    case Kind::Split: {
      const auto& s = std::get<Split>(v_);
      out.write_u8(s.shift ? 1 : 0);
      if (s.shift) {
        out.write_u32(s.shift->target);
        out.write_u8(s.shift->replace ? 1 : 0);
      }
      out.write_u64(s.reduces.size());
      for (const auto& r : s.reduces) {
        out.write_u32(r.nonterminal);
        out.write_u32(r.pop);
      }
      out.write_u8(s.accept ? 1 : 0);
      break;
    }
    case Kind::ReplaceShifts:
      write_u32_list(out, *std::get<ReplaceShifts>(v_).targets);
      break;
    case Kind::Accept:
    case Kind::Skip:
      break;
  }
}

template void Action::write_record<ByteWriter>(ByteWriter&) const;
template void Action::write_record<RecordSizeCounter>(RecordSizeCounter&) const;
template void write_stack_shift<ByteWriter>(ByteWriter&, const StackShift&);
template void write_stack_shift<RecordSizeCounter>(RecordSizeCounter&, const StackShift&);
template void write_stack_shift_guard<ByteWriter>(ByteWriter&, const StackShiftGuard&);
template void write_stack_shift_guard<RecordSizeCounter>(RecordSizeCounter&,
                                                         const StackShiftGuard&);
template void write_guarded_stack_shift<ByteWriter>(ByteWriter&,
                                                    const GuardedStackShift&);
template void write_guarded_stack_shift<RecordSizeCounter>(RecordSizeCounter&,
                                                           const GuardedStackShift&);

std::size_t Action::record_size() const {
  RecordSizeCounter c;
  write_record(c);
  return c.size();
}

// ---------------------------------------------------------------------------
// Readers. Every count is checked against the bytes its elements need at
// least before anything is reserved.

namespace {

bool read_u32(RecordDecoder& in, std::uint32_t& v) {
  auto r = in.reader().read_u32();
  if (!r) return in.fail_eof();
  v = *r;
  return true;
}

bool read_flag(RecordDecoder& in, bool& v) {
  auto r = in.reader().read_u8();
  if (!r) return in.fail_eof();
  if (*r > 1) return in.fail(record_bool_error(*r));
  v = *r == 1;
  return true;
}

// A u64 count whose elements take at least `min_each` bytes each.
bool read_bounded_count(RecordDecoder& in, std::size_t min_each, std::uint64_t& n) {
  if (!in.read_count(n)) return false;
  if (!in.reader().fits(n, min_each)) return in.fail_eof();
  return true;
}

}  // namespace

bool read_u32_list(RecordDecoder& in, std::vector<std::uint32_t>& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 4, n)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (auto& v : out)
    if (!read_u32(in, v)) return false;
  return true;
}

bool read_stack_shift(RecordDecoder& in, StackShift& out) {
  return read_u32(in, out.pop) && read_u32_list(in, out.pushes);
}

bool read_stack_shift_guard(RecordDecoder& in, StackShiftGuard& out) {
  return read_u32(in, out.pop) && read_u32_list(in, out.states);
}

bool read_guarded_stack_shift(RecordDecoder& in, GuardedStackShift& out) {
  std::uint64_t n = 0;
  if (!read_bounded_count(in, 12, n)) return false;
  out.guards.resize(static_cast<std::size_t>(n));
  for (auto& g : out.guards)
    if (!read_stack_shift_guard(in, g)) return false;
  return read_u32(in, out.pop) && read_u32_list(in, out.pushes);
}

bool Action::read_record(RecordDecoder& in, Action& out) {
  if (!in.ok()) return false;
  std::uint32_t index = 0;
  if (!in.read_variant_index(kKindCount, index)) return false;
  switch (static_cast<Kind>(index)) {
    case Kind::Shift: {
      Shift s;
      if (!read_u32(in, s.target) || !read_flag(in, s.replace)) return false;
      out = Action(s);
      return true;
    }
    case Kind::StackShifts: {
      std::uint64_t n = 0;
      if (!read_bounded_count(in, 12, n)) return false;
      std::vector<StackShift> v(static_cast<std::size_t>(n));
      for (auto& e : v)
        if (!read_stack_shift(in, e)) return false;
      out = Action(StackShifts{std::move(v)});
      return true;
    }
    case Kind::GuardedStackShifts: {
      std::uint64_t n = 0;
      if (!read_bounded_count(in, 20, n)) return false;
      std::vector<GuardedStackShift> v(static_cast<std::size_t>(n));
      for (auto& e : v)
        if (!read_guarded_stack_shift(in, e)) return false;
      out = Action(GuardedStackShifts{std::move(v)});
      return true;
    }
    case Kind::Reduce: {
      Reduce r;
      if (!read_u32(in, r.nonterminal) || !read_u32(in, r.pop)) return false;
      out = Action(r);
      return true;
    }
    case Kind::Split: {
      Split s;
      auto tag = in.reader().read_u8();
      if (!tag) return in.fail_eof();
      if (*tag > 1) return in.fail(record_option_tag_error(*tag));
      if (*tag == 1) {
        GotoEntry g;
        if (!read_u32(in, g.target) || !read_flag(in, g.replace)) return false;
        s.shift = g;
      }
      std::uint64_t n = 0;
      if (!read_bounded_count(in, 8, n)) return false;
      s.reduces.resize(static_cast<std::size_t>(n));
      for (auto& r : s.reduces)
        if (!read_u32(in, r.nonterminal) || !read_u32(in, r.pop)) return false;
      if (!read_flag(in, s.accept)) return false;
      out = Action(std::move(s));
      return true;
    }
    case Kind::Accept:
      out = Action(Accept{});
      return true;
    case Kind::ReplaceShifts: {
      std::vector<std::uint32_t> t;
      if (!read_u32_list(in, t)) return false;
      out = Action::replace_shifts(std::move(t));
      return true;
    }
    case Kind::Skip:
      out = Action(Skip{});
      return true;
  }
  return in.fail("invalid action kind");
}

}  // namespace kestrum::parse_table
