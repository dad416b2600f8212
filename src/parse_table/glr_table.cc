// GLRTable: the structure check, the start-name flags and the debug text.
#include "parse_table/glr_table.h"

#include <charconv>
#include <cstdio>

#include "base/invariant.h"

namespace kestrum::parse_table {

std::string_view construction_name(GlrTableConstruction c) {
  switch (c) {
    case GlrTableConstruction::LegacyRowBisim: return "LegacyRowBisim";
    case GlrTableConstruction::Lalr: return "Lalr";
    case GlrTableConstruction::ExperimentalCoreMerged: return "ExperimentalCoreMerged";
  }
  return "?";
}

std::string_view admission_policy_name(AdmissionPolicy p) {
  switch (p) {
    case AdmissionPolicy::RowPresenceExact: return "RowPresenceExact";
    case AdmissionPolicy::ExactSimulation: return "ExactSimulation";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Structure check.

namespace {

std::string target_error(std::string_view label, std::uint32_t s, std::string_view what,
                         std::uint32_t key, const std::string& desc, std::uint32_t x,
                         std::uint32_t n) {
  std::string m(label);
  m += ": state " + std::to_string(s) + " " + std::string(what) + " " +
       std::to_string(key) + " has invalid " + desc + " target " + std::to_string(x) +
       " >= num_states " + std::to_string(n);
  return m;
}

}  // namespace

std::optional<std::pair<std::string, std::uint32_t>> action_target_out_of_range(
    const Action& a, std::uint32_t n) {
  using K = Action::Kind;
  switch (a.kind()) {
    case K::Shift: {
      const auto& s = *a.get_if<Action::Shift>();
      if (s.target >= n) return std::make_pair(std::string("Action::Shift"), s.target);
      return std::nullopt;
    }
    case K::StackShifts: {
      const auto& v = a.get_if<Action::StackShifts>()->shifts;
      for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = 0; j < v[i].pushes.size(); ++j)
          if (v[i].pushes[j] >= n)
            return std::make_pair("Action::StackShifts[" + std::to_string(i) +
                                      "].pushes[" + std::to_string(j) + "]",
                                  v[i].pushes[j]);
      return std::nullopt;
    }
    case K::GuardedStackShifts: {
      const auto& v = a.get_if<Action::GuardedStackShifts>()->shifts;
      for (std::size_t i = 0; i < v.size(); ++i) {
        for (std::size_t j = 0; j < v[i].guards.size(); ++j) {
          const auto& st = v[i].guards[j].states;
          for (std::size_t k = 0; k < st.size(); ++k)
            if (st[k] >= n)
              return std::make_pair("Action::GuardedStackShifts[" + std::to_string(i) +
                                        "].guards[" + std::to_string(j) + "].states[" +
                                        std::to_string(k) + "]",
                                    st[k]);
        }
        for (std::size_t j = 0; j < v[i].pushes.size(); ++j)
          if (v[i].pushes[j] >= n)
            return std::make_pair("Action::GuardedStackShifts[" + std::to_string(i) +
                                      "].pushes[" + std::to_string(j) + "]",
                                  v[i].pushes[j]);
      }
      return std::nullopt;
    }
    case K::Split: {
      const auto& s = *a.get_if<Action::Split>();
      if (s.shift && s.shift->target >= n)
        return std::make_pair(std::string("Action::Split.shift"), s.shift->target);
      return std::nullopt;
    }
    case K::ReplaceShifts: {
      const auto& t = *a.get_if<Action::ReplaceShifts>()->targets;
      for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] >= n)
          return std::make_pair("Action::ReplaceShifts[" + std::to_string(i) + "]", t[i]);
      return std::nullopt;
    }
    case K::Reduce:
    case K::Accept:
    case K::Skip:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> GLRTable::structure_error(std::string_view label) const {
  const std::string l(label);
  if (action.size() != num_states)
    return l + ": action row count " + std::to_string(action.size()) +
           " does not match num_states " + std::to_string(num_states);
  if (goto_.size() != num_states)
    return l + ": goto row count " + std::to_string(goto_.size()) +
           " does not match num_states " + std::to_string(num_states);
  if (!advance.empty() && advance.size() != num_states)
    return l + ": advance row count " + std::to_string(advance.size()) +
           " does not match num_states " + std::to_string(num_states);
  for (std::uint32_t s = 0; s < num_states; ++s) {
    std::optional<std::string> err;
    action[s].for_each([&](std::uint32_t t, const Action& a) {
      if (err) return;
      if (auto bad = action_target_out_of_range(a, num_states))
        err = target_error(label, s, "terminal", t, bad->first, bad->second, num_states);
    });
    if (err) return err;
  }
  for (std::uint32_t s = 0; s < num_states; ++s) {
    std::optional<std::string> err;
    goto_[s].for_each([&](std::uint32_t nt, const GotoEntry& g) {
      if (!err && g.target >= num_states)
        err = target_error(label, s, "nonterminal", nt, "goto", g.target, num_states);
    });
    if (err) return err;
  }
  for (const auto& [state, terminal] : forwarded_shifts)
    if (state >= num_states)
      return l + ": forwarded_shifts has invalid state " + std::to_string(state) +
             " for terminal " + std::to_string(terminal) + " >= num_states " +
             std::to_string(num_states);
  return std::nullopt;
}

void GLRTable::validate_structure(std::string_view label) const {
  if (auto err = structure_error(label)) fail_internal_invariant(*err);
}

// ---------------------------------------------------------------------------
// Start-name flags.

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The display name of the augmented start nonterminal, if there is one.
template <class Table>
auto* start_name(Table& t) {
  using Ptr = decltype(&t.nonterminal_display_names[0]);
  if (t.rules.empty()) return Ptr{nullptr};
  const std::uint32_t lhs = t.rules[0].lhs;
  if (lhs >= t.nonterminal_display_names.size()) return Ptr{nullptr};
  return &t.nonterminal_display_names[lhs];
}

}  // namespace

bool GLRTable::embedded_start_nullable() const {
  const std::string* name = start_name(*this);
  return name != nullptr && ends_with(*name, kNullableStartMarker);
}

void GLRTable::set_embedded_start_nullable(bool flag) {
  std::string* name = start_name(*this);
  if (name == nullptr) return;
  if (ends_with(*name, kNullableStartMarker))
    name->resize(name->size() - kNullableStartMarker.size());
  if (flag) name->append(kNullableStartMarker);
}

std::vector<std::uint32_t> GLRTable::embedded_end_token_ids() const {
  std::vector<std::uint32_t> ids;
  const std::string* name = start_name(*this);
  if (name == nullptr) return ids;
  std::string_view s = *name;
  if (ends_with(s, kNullableStartMarker)) s.remove_suffix(kNullableStartMarker.size());
  const std::size_t at = s.rfind(kEndTokenIdsMarker);
  if (at == std::string_view::npos) return ids;
  s.remove_prefix(at + kEndTokenIdsMarker.size());
  while (true) {
    const std::size_t comma = s.find(',');
    std::string_view field = s.substr(0, comma);
    if (!field.empty() && field[0] == '+') field.remove_prefix(1);
    bool digits = !field.empty();
    for (char c : field) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
      if (ec == std::errc() && p == field.data() + field.size()) ids.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Debug text.

std::string DirectRegularWideFrontierDescriptor::debug_string() const {
  return "DirectRegularWideFrontierDescriptor { source_state: " +
         std::to_string(source_state) + ", terminal: " + std::to_string(terminal) +
         ", target_states: " + debug_u32_list(target_states) + " }";
}

std::string GuardedShiftCellIndex::debug_string() const {
  std::string s = "GuardedShiftCellIndex { guard_pops: " + debug_u32_list(guard_pops) +
                  ", by_guard_key: {";
  bool first = true;
  for (const auto& [k, v] : by_guard_key) {
    if (!first) s += ", ";
    first = false;
    s += "(" + std::to_string(k.first) + ", " + std::to_string(k.second) +
         "): " + debug_u32_list(v);
  }
  s += "}, guard_counts: [";
  for (std::size_t i = 0; i < guard_counts.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(guard_counts[i]);
  }
  s += "], unguarded_indices: " + debug_u32_list(unguarded_indices) + " }";
  return s;
}

namespace {

std::string debug_bitsets(const std::vector<BitSet>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].debug_string();
  }
  return s + "]";
}

std::string debug_quoted(std::string_view text) {
  // Debug form of a string: double quotes, with quotes, backslashes and
  // control characters escaped.
  std::string s = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\0': s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          s += buf;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

std::string debug_u32_set(const std::set<std::uint32_t>& v) {
  std::string s = "{";
  bool first = true;
  for (auto x : v) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(x);
  }
  return s + "}";
}

}  // namespace

std::string GLRTable::debug_string() const {
  std::string s = "GLRTable { action: " + debug_action_rows(action) + ", goto: [";
  for (std::size_t i = 0; i < goto_.size(); ++i) {
    if (i) s += ", ";
    s += goto_[i].debug_string();
  }
  s += "], num_states: " + std::to_string(num_states) +
       ", num_terminals: " + std::to_string(num_terminals) +
       ", num_rules: " + std::to_string(num_rules) + ", rules: [";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) s += ", ";
    s += rules[i].debug_string();
  }
  s += "], nonterminal_display_names: [";
  for (std::size_t i = 0; i < nonterminal_display_names.size(); ++i) {
    if (i) s += ", ";
    s += debug_quoted(nonterminal_display_names[i]);
  }
  s += "], construction: " + std::string(construction_name(construction)) +
       ", admission_policy: " + std::string(admission_policy_name(admission_policy)) +
       ", advance: " + debug_bitsets(advance) +
       ", unconditional_advance: " + debug_bitsets(unconditional_advance) +
       ", forwarded_shifts: {";
  bool first = true;
  for (const auto& [st, t] : forwarded_shifts) {
    if (!first) s += ", ";
    first = false;
    s += "(" + std::to_string(st) + ", " + std::to_string(t) + ")";
  }
  s += "}, control_terminals: " + debug_u32_set(control_terminals) +
       ", skip_terminals: " + debug_u32_set(skip_terminals) + ", guarded_shift_index: [";
  for (std::size_t i = 0; i < guarded_shift_index.size(); ++i) {
    if (i) s += ", ";
    s += "{";
    bool f = true;
    for (const auto& [t, idx] : guarded_shift_index[i]) {
      if (!f) s += ", ";
      f = false;
      s += std::to_string(t) + ": " + idx.debug_string();
    }
    s += "}";
  }
  s += "], direct_regular_wide_frontiers: [";
  for (std::size_t i = 0; i < direct_regular_wide_frontiers.size(); ++i) {
    if (i) s += ", ";
    s += direct_regular_wide_frontiers[i].debug_string();
  }
  return s + "] }";
}

}  // namespace kestrum::parse_table
