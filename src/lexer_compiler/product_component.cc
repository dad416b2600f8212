#include "lexer_compiler/product_component.h"

#include <limits>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::lexer_compiler {

namespace {

// Distinct-expression jobs run on the calling thread only for small inputs
// whose caller asked for it.
bool run_sequentially(bool sequential_when_small, size_t distinct) {
  return sequential_when_small && distinct <= 32;
}

// Bytes of a list of parts that are all byte strings (one shared wrapper
// looked through); none when some part is not, or when the bytes are empty.
std::optional<std::vector<uint8_t>> literal_bytes(std::span<const lexer::Expr> parts) {
  std::vector<uint8_t> out;
  for (const lexer::Expr& p : parts) {
    const lexer::Expr* e = &p;
    if (const auto* s = e->get_if<lexer::Expr::Shared>()) e = s->inner.get();
    const auto* seq = e->get_if<lexer::Expr::U8Seq>();
    if (!seq) return std::nullopt;
    out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// One new state per prefix byte in front of `dfa`; the old states follow,
// shifted. Prefix states have group 0 as their only possible future.
std::optional<lexer::DFA> prepend_literal_prefix(std::span<const uint8_t> prefix, lexer::DFA dfa) {
  if (prefix.empty()) return dfa;
  const uint64_t p = prefix.size();
  if (p + dfa.num_states() >= lexer::kDeadState) return std::nullopt;
  const size_t groups = std::max<size_t>(dfa.num_groups(), 1);
  lexer::DFA out(p);
  out.ensure_group_capacity(groups);
  for (size_t g = 0; g < dfa.num_groups(); ++g)
    out.set_group_u8set(static_cast<uint32_t>(g), dfa.group_id_to_u8set()[g]);
  for (uint64_t i = 0; i < p; ++i) {
    out.add_transition(static_cast<uint32_t>(i), prefix[i], static_cast<uint32_t>(i + 1));
    BitSet fut(groups);
    fut.set(0);
    out.overwrite_state_metadata(static_cast<uint32_t>(i), BitSet(groups), std::move(fut));
  }
  dfa.ensure_group_capacity(groups);
  auto& states = out.states_mut();
  for (lexer::DFAState st : dfa.states()) {
    st.transitions.map_values([&](uint8_t, uint32_t& t) { t += static_cast<uint32_t>(p); });
    for (uint32_t& t : st.epsilon_targets) t += static_cast<uint32_t>(p);
    states.push_back(std::move(st));
  }
  U8Set bytes = out.group_id_to_u8set()[0];
  for (uint8_t b : prefix) bytes.insert(b);
  out.set_group_u8set(0, bytes);
  return out;
}

lexer::DFA single_group_dfa(size_t states, const U8Set& bytes) {
  lexer::DFA dfa(states);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, bytes);
  return dfa;
}

}  // namespace

bool collect_fixed_sequence_byte_sets(const lexer::Expr& expr, std::vector<U8Set>& out) {
  // Explicit stack: sequences may nest deeply.
  std::vector<const lexer::Expr*> stack{&expr};
  while (!stack.empty()) {
    const lexer::Expr& e = unwrap_shared(*stack.back());
    stack.pop_back();
    if (const auto* s = e.get_if<lexer::Expr::U8Seq>()) {
      for (uint8_t b : s->bytes) out.push_back(U8Set::from_byte(b));
    } else if (const auto* c = e.get_if<lexer::Expr::U8Class>()) {
      out.push_back(c->set);
    } else if (e.kind() == lexer::Expr::Kind::Epsilon) {
    } else if (const auto* q = e.get_if<lexer::Expr::Seq>()) {
      for (auto it = q->items.rbegin(); it != q->items.rend(); ++it) stack.push_back(&*it);
    } else {
      return false;
    }
  }
  return true;
}

std::pair<size_t, size_t> product_component_size_measures(const ProductComponent& c) {
  if (const lexer::DFA* d = c.dfa()) return {d->num_states(), d->transition_count()};
  if (const auto* f = c.get_if<ProductComponent::VirtualFixedSequence>()) {
    size_t bytes = 0;
    for (const U8Set& s : *f->sets) bytes += s.count();
    return {f->sets->size() + 1, bytes};
  }
  const auto& r = *c.get_if<ProductComponent::VirtualBoundedRepeat>();
  return {r.base->num_states(), r.base->transition_count()};
}

// ---- Direct and materialized DFA of one expression --------------------------

std::optional<std::pair<lexer::DFA, bool>> compile_sequence_prefix_fallback(
    std::span<const lexer::Expr> items, uint8_t options, const RepeatBaseCache* cache) {
  (void)options;  // only consumed by the repeat-with-suffix builders
  std::vector<lexer::Expr> parts;
  for (const lexer::Expr& item : items) {
    const lexer::Expr* e = &item;
    if (const auto* s = e->get_if<lexer::Expr::Shared>();
        s && s->inner->kind() == lexer::Expr::Kind::Seq)
      e = s->inner.get();
    if (const auto* seq = e->get_if<lexer::Expr::Seq>()) {
      parts.insert(parts.end(), seq->items.begin(), seq->items.end());
    } else {
      parts.push_back(item);
    }
  }
  const size_t n = parts.size();
  if (n < 2) return std::nullopt;
  auto through_shared = [](const lexer::Expr& e) -> const lexer::Expr& {
    if (const auto* s = e.get_if<lexer::Expr::Shared>()) return *s->inner;
    return e;
  };
  // Literal prefix followed by a bounded repeat.
  if (const auto* rep = through_shared(parts[n - 1]).get_if<lexer::Expr::Repeat>();
      rep && rep->max) {
    const auto prefix = literal_bytes(std::span<const lexer::Expr>(parts).first(n - 1));
    if (!prefix) return std::nullopt;
    const auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(*rep->expr, cache);
    if (!base) return std::nullopt;
    auto repeated = build_bounded_repeat_dfa_from_base(*base, rep->min, *rep->max);
    if (!repeated) return std::nullopt;
    auto dfa = prepend_literal_prefix(*prefix, std::move(*repeated));
    if (!dfa) return std::nullopt;
    return std::pair<lexer::DFA, bool>{std::move(*dfa), false};
  }
  // TODO: the literal-prefix-with-inner-repeat, optional-middle-part and
  // literal-then-optional shapes need the repeat-with-suffix tail builders;
  // until those exist every such shape declines.
  return std::nullopt;
}

std::optional<std::pair<lexer::DFA, bool>>
compile_product_component_dfa_direct_with_options_and_cache(const lexer::Expr& input,
                                                            uint8_t options,
                                                            const RepeatBaseCache* cache) {
  // Iterative over optional-choice nesting: ((x)?)? recurses into x.
  size_t optional_wrappers = 0;
  const lexer::Expr* cur = &unwrap_shared(input);
  std::optional<std::pair<lexer::DFA, bool>> result;
  for (;;) {
    const lexer::Expr& expr = *cur;
    if (const auto* s = expr.get_if<lexer::Expr::U8Seq>()) {
      const size_t k = s->bytes.size();
      lexer::DFA dfa = single_group_dfa(k + 1, U8Set::from_bytes(s->bytes));
      for (size_t i = 0; i < k; ++i)
        dfa.add_transition(static_cast<uint32_t>(i), s->bytes[i], static_cast<uint32_t>(i + 1));
      mark_state_accepting(dfa, static_cast<uint32_t>(k));
      lexer::recompute_possible_futures(dfa);
      result.emplace(std::move(dfa), false);
    } else if (const auto* c = expr.get_if<lexer::Expr::U8Class>()) {
      lexer::DFA dfa = single_group_dfa(2, c->set);
      std::vector<lexer::ByteTarget> row;
      for (uint8_t b : c->set) row.emplace_back(b, 1u);
      dfa.set_transitions_from_sorted_entries(0, std::move(row));
      mark_state_accepting(dfa, 1);
      lexer::recompute_possible_futures(dfa);
      result.emplace(std::move(dfa), false);
    } else if (const auto* d = expr.get_if<lexer::Expr::Dfa>()) {
      result.emplace(*d->dfa, true);
    } else if (expr.kind() == lexer::Expr::Kind::Epsilon) {
      lexer::DFA dfa = single_group_dfa(1, U8Set{});
      mark_state_accepting(dfa, 0);
      lexer::recompute_possible_futures(dfa);
      result.emplace(std::move(dfa), false);
    } else if (const auto* r = expr.get_if<lexer::Expr::Repeat>()) {
      if (r->max && *r->max >= 32) {
        if (const auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(*r->expr, cache)) {
          if (auto dfa = build_bounded_repeat_dfa_from_base(*base, r->min, *r->max)) {
            lexer::recompute_possible_futures(*dfa);
            result.emplace(std::move(*dfa), false);
          }
        }
      }
    } else if (const auto* ch = expr.get_if<lexer::Expr::Choice>()) {
      // TODO: try the literal-choice DFA builder first once it exists.
      if (ch->items.size() == 2) {
        const bool first_empty = expr_is_epsilon_only(ch->items[0]);
        if (first_empty || expr_is_epsilon_only(ch->items[1])) {
          ++optional_wrappers;
          cur = &unwrap_shared(ch->items[first_empty ? 1 : 0]);
          continue;
        }
      }
    } else if (expr.kind() == lexer::Expr::Kind::Seq) {
      std::vector<U8Set> sets;
      if (collect_fixed_sequence_byte_sets(expr, sets)) {
        lexer::DFA dfa = single_group_dfa(sets.size() + 1, expr_u8set(expr));
        for (size_t j = 0; j < sets.size(); ++j) {
          std::vector<lexer::ByteTarget> row;
          for (uint8_t b : sets[j]) row.emplace_back(b, static_cast<uint32_t>(j + 1));
          dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(j), std::move(row));
        }
        mark_state_accepting(dfa, static_cast<uint32_t>(sets.size()));
        lexer::recompute_possible_futures(dfa);
        result.emplace(std::move(dfa), false);
      } else {
        // TODO: the finite literal trie and the repeat-with-suffix builders
        // come before this fallback once they exist.
        result = compile_sequence_prefix_fallback(expr.get_if<lexer::Expr::Seq>()->items, options,
                                                  cache);
      }
    }
    break;  // Intersect and Exclude decline
  }
  // Each optional wrapper makes the start accept; futures are left as built.
  if (result && optional_wrappers > 0) mark_state_accepting(result->first, 0);
  return result;
}

lexer::DFA compile_product_component_materialized_dfa_with_options_and_cache(
    const lexer::Expr& expr, uint8_t options, const RepeatBaseCache* cache) {
  const bool timing = env_present("KESTRUM_PROFILE_TOKENIZER_TIMING");
  const Stopwatch clock;
  auto direct = compile_product_component_dfa_direct_with_options_and_cache(expr, options, cache);
  const double direct_ms = clock.elapsed_ms();
  if (direct) {
    lexer::DFA& dfa = direct->first;
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (direct->second) lexer::recompute_possible_futures(dfa);
    if (timing) {
      DiagLine::raw("[kestrum/profile][tokenizer] product_component_path path=direct")
          .kv("states", dfa.num_states())
          .kv("transitions", dfa.transition_count())
          .ms("direct_ms", direct_ms)
          .emit();
    }
    return std::move(dfa);
  }
  const Stopwatch fallback_clock;
  const lexer::Expr one[1] = {expr};
  lexer::DFA dfa = compile_with_plan_internal_options(
                       build_exclusion_compile_plan_with_labels(one, std::nullopt), false, false)
                       .dfa;
  if (timing) {
    DiagLine::raw("[kestrum/profile][tokenizer] product_component_path path=fallback")
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .ms("direct_attempt_ms", direct_ms)
        .ms("fallback_ms", fallback_clock.elapsed_ms())
        .emit();
  }
  return dfa;
}

// ---- Kind choice and batch ---------------------------------------------------

ProductComponent compile_product_component_with_options(const lexer::Expr& input,
                                                        bool allow_lazy_zero_min_suffix,
                                                        bool allow_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache) {
  const lexer::Expr* cur = &input;
  for (;;) {
    const lexer::Expr& expr = *cur;
    if (allow_lazy_zero_min_suffix) {
      // TODO: the lazy zero-minimum repeat suffix form goes here once its
      // trace builder exists; it declines for now. With the option on, the
      // fixed-sequence form is never tried.
    } else if (allow_fixed_sequence) {
      std::vector<U8Set> sets;
      if (collect_fixed_sequence_byte_sets(expr, sets))
        return ProductComponent::fixed_sequence(std::move(sets));
    }
    if (const auto* d = expr.get_if<lexer::Expr::Dfa>()) {
      if (d->dfa->num_groups() == 1 && !d->dfa->has_epsilon_transitions())
        return ProductComponent::materialized(d->dfa);
    } else if (const auto* r = expr.get_if<lexer::Expr::Repeat>()) {
      if (r->max && *r->max >= 32 && r->min <= std::numeric_limits<uint32_t>::max() &&
          *r->max <= std::numeric_limits<uint32_t>::max()) {
        if (auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(*r->expr,
                                                                             repeat_base_cache)) {
          return ProductComponent::bounded_repeat(static_cast<uint32_t>(r->min),
                                                  static_cast<uint32_t>(*r->max), std::move(base));
        }
      }
    } else if (const auto* s = expr.get_if<lexer::Expr::Shared>()) {
      cur = s->inner.get();
      continue;
    }
    return ProductComponent::materialized(compile_product_component_materialized_dfa_with_options_and_cache(
        expr, allow_lazy_zero_min_suffix ? 1 : 0, repeat_base_cache));
  }
}

CompiledProductComponents compile_product_components_profiled(std::span<const lexer::Expr> exprs,
                                                              bool record_profiles,
                                                              bool allow_lazy_zero_min_suffix,
                                                              bool sequential_when_small) {
  CompiledProductComponents out;
  absl::flat_hash_map<lexer::Expr, size_t, lexer::ExprHash> index_of;
  std::vector<lexer::Expr> distinct;
  std::vector<size_t> first_position;
  out.unique_indices.reserve(exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    const lexer::Expr& key = unwrap_shared(exprs[i]);
    auto [it, fresh] = index_of.try_emplace(key, distinct.size());
    if (fresh) {
      distinct.push_back(key);
      first_position.push_back(i);
    }
    out.unique_indices.push_back(it->second);
  }
  const bool sequential = run_sequentially(sequential_when_small, distinct.size());
  const RepeatBaseCache cache = build_repeat_base_dfa_cache(distinct, sequential_when_small);
  const RepeatBaseCache* cache_ptr = cache.empty() ? nullptr : &cache;

  std::vector<std::optional<ProductComponent>> compiled(distinct.size());
  std::vector<std::optional<double>> times(distinct.size());
  auto job = [&](size_t u) {
    if (record_profiles) {
      const Stopwatch clock;
      compiled[u].emplace(compile_product_component_with_options(
          distinct[u], allow_lazy_zero_min_suffix, true, cache_ptr));
      times[u] = clock.elapsed_ms();
    } else {
      compiled[u].emplace(compile_product_component_with_options(
          distinct[u], allow_lazy_zero_min_suffix, true, cache_ptr));
    }
  };
  if (sequential) {
    for (size_t u = 0; u < distinct.size(); ++u) job(u);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, distinct.size(), 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t u = r.begin(); u < r.end(); ++u) job(u);
                      });
  }

  if (record_profiles) {
    std::vector<size_t> uses(distinct.size(), 0);
    for (size_t u : out.unique_indices) ++uses[u];
    auto& profiles = out.profiles.emplace();
    profiles.reserve(distinct.size());
    for (size_t u = 0; u < distinct.size(); ++u) {
      const auto [states, transitions] = product_component_size_measures(*compiled[u]);
      profiles.push_back({first_position[u], uses[u], times[u].value_or(0.0), states, transitions});
    }
  }
  out.components.reserve(exprs.size());
  for (size_t u : out.unique_indices) out.components.push_back(*compiled[u]);
  out.cache_hits = exprs.size() - distinct.size();
  return out;
}

// ---- Partition compilation --------------------------------------------------

namespace {

// Rust-style debug form of an optional quoted text: Some("...") or None.
std::string debug_optional_quoted(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char ch : *s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out + "\")";
}

}  // namespace

LexerComponent compile_partition_component(const PartitionJob& job,
                                           const PartitionCompileContext& context) {
  const Stopwatch clock;
  lexer::DFA dfa = compile_terminal_ids_with_shared_duplicate_cache(
      context.exprs, context.profile_labels, job.terminal_ids, context.shared_cache);
  if (context.profile) {
    std::optional<std::string> label, summary;
    if (job.terminal_ids.size() == 1) {
      const size_t t = job.terminal_ids[0];
      if (context.profile_labels && t < context.profile_labels->size()) label = (*context.profile_labels)[t];
      if (t < context.exprs.size()) summary = expr_profile_summary(context.exprs[t]);
    }
    std::string ids = "[";
    for (size_t i = 0; i < job.terminal_ids.size(); ++i)
      ids += (i ? ", " : "") + std::to_string(job.terminal_ids[i]);
    ids += "]";
    DiagLine::raw("[kestrum/profile][tokenizer] partition_compile")
        .kv("partition", job.partition_id)
        .kv("terminals", job.terminal_ids.size())
        .kv("terminal_ids", ids)
        .kv("single_label", debug_optional_quoted(label))
        .kv("single_expr", debug_optional_quoted(summary))
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .ms("total_ms", clock.elapsed_ms())
        .emit();
  }
  bool protected_residual = false;
  if (context.residual_isolation_classes && !job.terminal_ids.empty()) {
    const size_t first = job.terminal_ids[0];
    protected_residual = first < context.residual_isolation_classes->size() &&
                         (*context.residual_isolation_classes)[first].has_value();
  }
  return LexerComponent{job.terminal_ids, std::move(dfa), protected_residual};
}

std::vector<LexerComponent> compile_partition_components(std::span<const PartitionJob> jobs,
                                                         const PartitionCompileContext& context) {
  std::vector<std::optional<LexerComponent>> slots(jobs.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, jobs.size(), 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i)
                        slots[i].emplace(compile_partition_component(jobs[i], context));
                    });
  std::vector<LexerComponent> out;
  out.reserve(jobs.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace kestrum::lexer_compiler
