// The Constraint record: construction, copy, debug print, and the debug
// forms of the value types it holds. Entry points: constraint.h,
// record_parts.h.
#include "constraint/constraint.h"

#include <concepts>
#include <type_traits>

#include "constraint/parser_state_map.h"

namespace kestrum::constraint {

const SharedU32s& empty_shared_u32s() {
  static const SharedU32s empty = std::make_shared<const std::vector<std::uint32_t>>();
  return empty;
}
const SharedU64s& empty_shared_u64s() {
  static const SharedU64s empty = std::make_shared<const std::vector<std::uint64_t>>();
  return empty;
}

const char* backend_name(ConstraintRuntimeBackend b) {
  return b == ConstraintRuntimeBackend::Dynamic ? "Dynamic" : "Static";
}

std::string DWA::debug_string() const {
  return "DWA { num_states: " + std::to_string(num_states) +
         ", start_state: " + std::to_string(start_state) + " }";
}

std::string PackedInternalTokenBufMask::debug_string() const {
  return "(" + std::to_string(word_index) + ", " + std::to_string(bits) + ")";
}

std::optional<PackedInternalTokenBufMask> BackedInternalTokenBufMasks::get(std::size_t i) const {
  if (i >= len || i >= entries.size() / 8) return std::nullopt;
  const std::uint8_t* p = entries.data() + 8 * i;
  PackedInternalTokenBufMask m;
  m.word_index = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  m.bits = static_cast<std::uint32_t>(p[4]) | (static_cast<std::uint32_t>(p[5]) << 8) |
           (static_cast<std::uint32_t>(p[6]) << 16) | (static_cast<std::uint32_t>(p[7]) << 24);
  return m;
}

std::string BackedInternalTokenBufMasks::debug_string() const {
  return "BackedInternalTokenBufMasks { len: " + std::to_string(len) + " }";
}

std::string DeferredTerminalExprBytes::debug_string() const {
  return std::string(backed ? "Backed" : "Owned") + " { len: " + std::to_string(bytes.size()) + " }";
}

std::string PackedNonDwaWeights::debug_string() const {
  return "PackedNonDwaWeights { pool: " + std::to_string(pool ? pool->weight_count() : 0) +
         " weights, parser_top_accept: " + std::to_string(parser_top_accept.size()) +
         ", parser_top_accept_parts: " + std::to_string(parser_top_accept_parts.size()) +
         ", direct_regular_l1_complete_by_terminal: " +
         std::to_string(direct_regular_l1_complete_by_terminal.size()) +
         ", possible_matches: " + std::to_string(possible_matches.size()) + " }";
}


std::string TemplateParser::debug_string() const {
  return "TemplateParser { state_count: " + std::to_string(state_count) +
         ", terminal_count: " + std::to_string(terminal_count) + ", .. }";
}

std::string StaticDynamicOverlayMetadata::debug_string() const {
  return "StaticDynamicOverlayMetadata { segmented_parser_components: " +
         std::to_string(segmented_parser_components.size()) +
         ", segmented_parser_links: " + std::to_string(segmented_parser_links.size()) + ", .. }";
}

std::string ParserTableStorage::debug_string() const {
  return std::string("ParserTableStorage(") + (table ? "Some(" + table->debug_string() + ")" : "None") +
         ")";
}

namespace {

std::string u32_list(const std::vector<std::uint32_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class U>
struct IsShared<std::shared_ptr<U>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsOnce : std::false_type {};
template <class U>
struct IsOnce<OnceCell<U>> : std::true_type {};

template <class T>
concept HasDebug = requires(const T& t) {
  { t.debug_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
};
template <class T>
concept SetLike = !MapLike<T> && requires(const T& m) {
  typename T::key_type;
  m.begin();
};

template <class T>
std::string dbg(const T& v);

template <class R>
std::string dbg_range(const R& r, const char* open, const char* close) {
  std::string s = open;
  bool first = true;
  for (const auto& e : r) {
    if (!first) s += ", ";
    first = false;
    s += dbg(e);
  }
  return s + close;
}

template <class T>
std::string dbg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return debug_quote(v);
  } else if constexpr (HasDebug<T>) {
    return v.debug_string();
  } else if constexpr (IsOptional<T>::value) {
    return v ? "Some(" + dbg(*v) + ")" : std::string("None");
  } else if constexpr (IsShared<T>::value) {
    if (!v) return "None";
    return dbg(*v);
  } else if constexpr (IsOnce<T>::value) {
    const auto* p = v.get();
    return p ? "OnceCell(" + dbg(*p) + ")" : std::string("OnceCell(<uninit>)");
  } else if constexpr (IsPair<T>::value) {
    return "(" + dbg(v.first) + ", " + dbg(v.second) + ")";
  } else if constexpr (MapLike<T>) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, m] : v) {
      if (!first) s += ", ";
      first = false;
      s += dbg(k) + ": " + dbg(m);
    }
    return s + "}";
  } else if constexpr (SetLike<T>) {
    return dbg_range(v, "{", "}");
  } else if constexpr (requires { v.begin(); v.end(); }) {
    return dbg_range(v, "[", "]");
  } else {
    return "..";
  }
}

std::string dbg_vocab(const Vocab& v) { return v.debug_string(); }

}  // namespace

std::string BoundaryTrigger::debug_string() const {
  if (const auto* t = std::get_if<Tokens>(&value))
    return "Tokens(" + (t->ids ? u32_list(*t->ids) : std::string("[]")) + ")";
  if (const auto* e = std::get_if<Exact>(&value))
    return "Exact(" + (e->dwa ? e->dwa->debug_string() : std::string("None")) + ")";
  return "None";
}

Constraint::Constraint()
    : end_tokens(empty_shared_u32s()),
      empty_byte_token_ids(empty_shared_u32s()),
      token_bytes(empty_token_bytes_map()),
      seed_terminal_dense_fallback(std::make_shared<SeedTerminalDenseFallback>()),
      seed_universe_dense(empty_shared_u64s()) {}

Constraint::Constraint(Constraint&&) noexcept = default;
Constraint& Constraint::operator=(Constraint&&) noexcept = default;

Constraint Constraint::clone() const {
  // Field by field as declared: shared handles are shared (field 85
  // included, so both records see one fallback cache), containers and
  // nested records are duplicated, once-cells copy only when filled.
  return Constraint(*this);
}

std::string Constraint::debug_string() const {
  std::string s = "Constraint { ";
  bool first = true;
  auto field = [&](const char* name, const std::string& value) {
    if (!first) s += ", ";
    first = false;
    s += name;
    s += ": ";
    s += value;
  };
#define KF(name) field(#name, dbg(name))
  KF(end_tokens);
  field("runtime_backend", backend_name(runtime_backend));
  KF(static_dynamic_overlay);
  KF(boundary_trigger);
  KF(boundary_candidate_summary);
  {
    std::string slots = "[";
    for (std::size_t i = 0; i < late_grammar_slots.size(); ++i)
      slots += (i ? ", " : "") + std::string("LateGrammarSlot { name: ") +
               debug_quote(late_grammar_slots[i].name) +
               ", terminal_id: " + std::to_string(late_grammar_slots[i].terminal_id) + " }";
    field("late_grammar_slots", slots + "]");
  }
  field("late_bind_vocab", late_bind_vocab.get() ? "OnceCell(" + dbg_vocab(*late_bind_vocab.get()) + ")"
                                                 : std::string("OnceCell(<uninit>)"));
  KF(scoped_ignore_only_tokens);
  KF(scoped_ignore_prefix_fusions);
  KF(parser_dwa);
  KF(packed_parser_dwa);
  KF(parser_start_final_override);
  KF(parser_top_accept);
  KF(parser_top_accept_parts);
  KF(direct_regular_l1_complete_by_terminal);
  KF(packed_non_dwa_weights);
  KF(direct_regular_wide_frontier_acceptance);
  KF(direct_regular_dynamic_hot_frontiers);
  KF(direct_regular_parser_state_acceptance);
  KF(direct_regular_automaton);
  KF(table);
  KF(terminal_display_names);
  field("tokenizer", tokenizer ? tokenizer->debug_string() : std::string("None"));
  KF(boundary_completion_index);
  KF(tokenizer_has_epsilon_transitions);
  KF(ignore_terminal);
  {
    std::string st = "[";
    for (std::size_t i = 0; i < special_token_terminals.size(); ++i)
      st += (i ? ", " : "") + std::string("SpecialTokenTerminal { terminal_id: ") +
            std::to_string(special_token_terminals[i].terminal_id) +
            ", token_id: " + std::to_string(special_token_terminals[i].token_id) + " }";
    field("special_token_terminals", st + "]");
  }
  KF(dynamic_mask_vocab);
  KF(lazy_dynamic_mask_vocab);
  KF(empty_byte_token_ids);
  KF(possible_matches);
  KF(possible_matches_complete);
  KF(state_to_internal_tsid);
  KF(internal_tsid_to_states);
  KF(deferred_internal_tsid_to_states);
  KF(composition_reset_tokens_by_terminal);
  KF(unbound_grammar_placeholders);
  KF(composition_parser_templates_by_terminal);
  KF(composition_parser_characterizations_by_terminal);
  KF(composition_grammar_summary);
  KF(terminal_live_states);
  KF(state_internal_tsid_offsets);
  KF(state_internal_tsids);
  KF(runtime_source_state_offset);
  KF(runtime_product_source_offsets);
  KF(runtime_product_source_states);
  KF(runtime_product_exact_source_states);
  KF(runtime_product_state_by_source_subset);
  field("template_dfas_by_terminal", std::to_string(template_dfas_by_terminal.size()) + " entries");
  KF(fast_template_dfas_by_terminal);
  KF(template_parser);
  KF(original_token_to_internal);
  KF(packed_original_token_to_internal);
  KF(deferred_original_token_to_internal);
  KF(internal_token_to_tokens);
  KF(deferred_internal_token_to_tokens);
  field("token_bytes", std::to_string(token_bytes ? token_bytes->size() : 0) + " entries");
  KF(packed_token_bytes);
  KF(internal_token_bytes);
  KF(token_bytes_dense);
  KF(internal_token_buf_masks);
  KF(word_group_buf_masks);
  KF(pair_word_group_buf_masks);
  KF(quad_word_group_buf_masks);
  KF(super_word_group_buf_masks);
  KF(mega_word_group_buf_masks);
  KF(giga_word_group_buf_masks);
  KF(word_group_sparse_masks);
  KF(word_group_prefix_buf_masks);
  KF(word_group_sparse_prefix_entries);
  KF(quad_group_sparse_masks);
  KF(quad_group_dense_masks);
  KF(byte_group_sparse_masks);
  KF(byte_group_dense_masks);
  KF(word_group_sparse_total_entries);
  KF(word_group_sparse_max_entries);
  KF(all_tokens_buf_mask);
  KF(internal_token_dense_words);
  KF(weight_token_dense_masks);
  KF(packed_dwa_token_dense_masks);
  KF(weight_token_buf_masks);
  KF(weight_token_sparse_buf_masks);
  KF(direct_sparse_weight_token_sets);
  KF(seed_terminal_dense);
  field("seed_terminal_dense_fallback", "Mutex(..)");
  KF(seed_universe_dense);
  KF(dwa_fast_transitions);
  KF(parser_runtime_caches_prebuilt);
  KF(indexed_dag_dense_transitions);
  KF(indexed_dag_dense_finals);
  field("tokenizer_fast_transitions", tokenizer_fast_transitions.form_name());
  KF(heavy_token_dense_masks);
  KF(internal_token_buf_flat);
  KF(backed_internal_token_buf_flat);
  KF(internal_token_buf_offsets);
  KF(total_internal_buf_cost);
  KF(heavy_token_indices);
  KF(heavy_total_cost);
  KF(light_avg_cost_x256);
  KF(internal_token_buf_op_costs);
  KF(word_group_buf_op_costs);
  KF(final_mask_mapping);
  KF(parser_state_domain_labels);
  KF(ignore_expr);
  field("serialized_artifact_cache",
        serialized_artifact_cache ? std::to_string(serialized_artifact_cache->size()) + " bytes"
                                  : std::string("None"));
  KF(deferred_terminal_exprs_blob);
  field("deferred_terminal_exprs", deferred_terminal_exprs.is_filled() ? "OnceCell(..)" : "OnceCell(<uninit>)");
  KF(deferred_composition_metadata_blob);
  KF(composition_link_metadata_materialized);
  KF(deferred_table_rules_blob);
  field("deferred_table_rules", deferred_table_rules.is_filled() ? "OnceCell(..)" : "OnceCell(<uninit>)");
#undef KF
  return s + " }";
}

}  // namespace kestrum::constraint
