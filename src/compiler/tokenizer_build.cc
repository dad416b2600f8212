// Partitioned compile-time tokenizers and the dynamic lexer partitioning.
#include "compiler/tokenizer_build.h"

#include <map>
#include <memory>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer_compiler/partitioned_build.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using lexer::Expr;

constexpr uint64_t kDefaultLiteralGroupMinSize = 64;
// Below this many partitions the topology test is not run.
constexpr size_t kTopologyMinPartitions = 48;

// Dense ids in order of first occurrence of each key.
class KeyNumbering {
 public:
  uint32_t id_of(std::string key) {
    auto [it, inserted] = ids_.emplace(std::move(key), next_);
    if (inserted) ++next_;
    return it->second;
  }

 private:
  std::map<std::string, uint32_t> ids_;
  uint32_t next_ = 0;
};

void check_class_count(const GrammarDef& g, const ResidualClasses& classes) {
  if (classes.size() != g.terminals.size())
    fail_internal_invariant("one residual-isolation entry is required per terminal");
}

bool is_literal(const GrammarDef& g, size_t i) {
  return g.terminals[i].kind() == grammar::Terminal::Kind::Literal;
}

const std::string* partition_name(const GrammarDef& g, uint32_t i) {
  auto it = g.lexer_partitions.find(i);
  return it == g.lexer_partitions.end() ? nullptr : &it->second;
}

bool lenient_on(const char* name, bool unset_value) {
  return env_present(name) && env_normalized(name) ? env_flag_enabled(name) : unset_value;
}

}  // namespace

ResidualClasses lexer_residual_isolation_classes(const GrammarDef& grammar) {
  ResidualClasses out(grammar.terminals.size());
  for (uint32_t i = 0; i < out.size(); ++i)
    if (auto it = grammar.residual_isolation_classes.find(i);
        it != grammar.residual_isolation_classes.end())
      out[i] = it->second;
  return out;
}

std::vector<uint32_t> lexer_partition_ids_with_residual_classes(const GrammarDef& grammar,
                                                                bool singletons,
                                                                const ResidualClasses& classes) {
  check_class_count(grammar, classes);
  KeyNumbering keys;
  std::vector<uint32_t> ids;
  ids.reserve(grammar.terminals.size());
  for (uint32_t i = 0; i < grammar.terminals.size(); ++i) {
    if (singletons)
      ids.push_back(keys.id_of(absl::StrCat("terminal:", i)));
    else if (classes[i])
      ids.push_back(keys.id_of(absl::StrCat("residual-isolation:", *classes[i])));
    else if (const std::string* name = partition_name(grammar, i))
      ids.push_back(keys.id_of(absl::StrCat("named:", *name)));
    else
      ids.push_back(keys.id_of("default"));
  }
  return ids;
}

uint64_t dynamic_literal_group_min_size() {
  const uint64_t v = env_u64("KESTRUM_DYNAMIC_LITERAL_GROUP_MIN_SIZE", kDefaultLiteralGroupMinSize);
  return v == 0 ? 1 : v;
}

std::vector<uint32_t> lexer_partition_ids_dynamic_hybrid(const GrammarDef& grammar,
                                                         const ResidualClasses& classes,
                                                         bool nonliteral_singletons) {
  const uint64_t min_group = dynamic_literal_group_min_size();
  check_class_count(grammar, classes);
  if (!nonliteral_singletons) return lexer_partition_ids_with_residual_classes(grammar, false, classes);
  return lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(grammar, classes, min_group);
}

std::vector<uint32_t> lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(
    const GrammarDef& grammar, const ResidualClasses& classes, uint64_t min_group) {
  check_class_count(grammar, classes);
  // Literal terminals without a class, counted per named group (none: the
  // unnamed group).
  absl::flat_hash_map<std::optional<std::string>, uint64_t> group_sizes;
  if (!grammar.terminals.empty() && min_group >= 2)
    for (uint32_t i = 0; i < grammar.terminals.size(); ++i) {
      if (classes[i] || !is_literal(grammar, i)) continue;
      const std::string* name = partition_name(grammar, i);
      ++group_sizes[name ? std::optional<std::string>(*name) : std::nullopt];
    }

  KeyNumbering keys;
  std::vector<uint32_t> ids;
  ids.reserve(grammar.terminals.size());
  for (uint32_t i = 0; i < grammar.terminals.size(); ++i) {
    const std::string* name = partition_name(grammar, i);
    if (classes[i]) {
      ids.push_back(keys.id_of(absl::StrCat("residual-isolation:", *classes[i])));
    } else if (!is_literal(grammar, i)) {
      ids.push_back(keys.id_of(absl::StrCat("dynamic-nonliteral:", i)));
    } else if (!group_sizes.empty() &&
               group_sizes[name ? std::optional<std::string>(*name) : std::nullopt] < min_group) {
      ids.push_back(keys.id_of(absl::StrCat("dynamic-small-literal:", i)));
    } else if (name != nullptr) {
      ids.push_back(keys.id_of(absl::StrCat("named:", *name)));
    } else {
      ids.push_back(keys.id_of("default"));
    }
  }
  return ids;
}

ResidualStrategy choose_residual_strategy(std::span<const uint32_t> partition_ids,
                                          bool trace_default) {
  ResidualStrategy s;
  const bool trace = lenient_on("KESTRUM_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", trace_default);
  bool topology = false;
  if (partition_ids.size() >= kTopologyMinPartitions && trace) {
    absl::flat_hash_map<uint32_t, uint32_t> counts;
    for (uint32_t id : partition_ids) ++counts[id];
    s.partitions = static_cast<uint32_t>(counts.size());
    for (const auto& [id, n] : counts) s.singleton_partitions += n == 1;
    topology = s.partitions >= kTopologyMinPartitions &&
               uint64_t{10} * s.singleton_partitions >= uint64_t{9} * s.partitions;
  }
  s.direct_by_partition_topology = topology;
  s.product_trace = trace && !topology;
  s.direct = (env_flag_enabled("KESTRUM_L1_DIRECT_TERMINAL_RESIDUALS") || topology) && !s.product_trace;
  return s;
}

tokenizer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    std::span<const Expr> exprs, const std::vector<std::string>* labels,
    std::span<const uint32_t> partition_ids, const ResidualClasses* classes,
    std::optional<bool> adaptive, bool trace_default, bool pass_through) {
  const bool detail = env_present("KESTRUM_PROFILE_TOKENIZER_DETAIL");
  Stopwatch clock;
  const ResidualStrategy strategy = choose_residual_strategy(partition_ids, trace_default);
  if (detail || env_present("KESTRUM_PROFILE_L1_IMPLEMENTATIONS"))
    DiagLine(Channel::Profile, "l1_residual_strategy")
        .kv("partitions", strategy.partitions)
        .kv("singleton_partitions", strategy.singleton_partitions)
        .kv("product_trace", strategy.product_trace)
        .kv("direct", strategy.direct)
        .kv("direct_by_partition_topology", strategy.direct_by_partition_topology)
        .emit();
  // TODO: try the precompiled-DFA assembly (direct) and the product-trace build first.
  // Both give terminal residual coordinates; until they exist both decline and
  // the general build below serves every strategy.
  (void)pass_through;

  std::optional<std::span<const std::string>> label_span;
  if (labels) label_span = std::span<const std::string>(*labels);
  std::optional<lexer_compiler::ResidualIsolationClasses> class_span;
  if (classes) class_span = lexer_compiler::ResidualIsolationClasses(*classes);
  lexer_compiler::Regex regex = [&] {
    if (!adaptive) {
      if (label_span && class_span)
        return lexer_compiler::build_regex_partitioned_with_profile_labels_and_residual_isolation(
            exprs, *label_span, partition_ids, *class_span);
      if (label_span)
        return lexer_compiler::build_regex_partitioned_with_profile_labels(exprs, *label_span, partition_ids);
      if (class_span)
        return lexer_compiler::build_regex_partitioned_with_residual_isolation(exprs, partition_ids, *class_span);
      return lexer_compiler::build_regex_partitioned(exprs, partition_ids);
    }
    if (label_span && class_span)
      return lexer_compiler::build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
          exprs, *label_span, partition_ids, *class_span, *adaptive);
    if (label_span)
      return lexer_compiler::build_regex_partitioned_with_profile_labels_and_adaptive(exprs, *label_span,
                                                                             partition_ids, *adaptive);
    if (class_span)
      return lexer_compiler::build_regex_partitioned_with_adaptive_and_residual_isolation(
          exprs, partition_ids, *class_span, *adaptive);
    return lexer_compiler::build_regex_partitioned_with_adaptive(exprs, partition_ids, *adaptive);
  }();
  if (detail) {
    absl::flat_hash_map<uint32_t, bool> distinct;
    for (uint32_t id : partition_ids) distinct[id] = true;
    DiagLine(Channel::Profile, "tokenizer")
        .append(" partitioned_build_done")
        .kv("terminals", exprs.size())
        .kv("partitions", distinct.size())
        .ms("elapsed_ms", clock.elapsed_ms())
        .kv("final_states", regex.dfa().states().size())
        .kv("final_transitions", regex.num_transitions())
        .emit();
  }
  auto shared = std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end());
  return std::move(regex).into_tokenizer(static_cast<uint32_t>(exprs.size()), std::move(shared));
}

}  // namespace kestrum::compiler
