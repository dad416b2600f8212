// ConstraintState, its commit buffers and mask scratch, and the two state
// starts (`Constraint::start`, `Constraint::start_dynamic`). Entry points:
// constraint_state.h and constraint.h.
#include "constraint/constraint_state.h"

#include <algorithm>

#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_entry.h"
#include "constraint/mask_fill.h"
#include "glr/gss_single_path.h"
#include "glr/leveled_gss.h"
#include "glr/parser_admissible.h"

namespace kestrum::constraint {

// ---------------------------------------------------------------------------
// Commit buffers.

CommitBuffers CommitBuffers::with_flat_frontier_preallocation(std::size_t n) {
  CommitBuffers b{
      .stack_interner = glr::GssSemanticKeyInterner<glr::TerminalsDisallowed>::with_capacity(256),
      .exec_scratch = ReusableTokenizerExecScratch::with_capacity(512),
      .exec_scratch_alt = ReusableTokenizerExecScratch::with_capacity(512),
      .flat_frontier = FlatFrontierScratch::with_reservation_policy(n, 64),
      .template_advance = TemplateAdvanceRuntime::fresh(true),
  };
  b.exec_result.matches.reserve(8);
  b.state_buffer.reserve(64);
  b.state_buffer_alt.reserve(64);
  return b;
}

bool lazy_mask_stacks_rule(const std::optional<std::string>& raw) {
  if (!raw) return true;
  // Not valid text counts as unset; the value is compared byte for byte.
  if (!normalize_env_value(*raw)) return true;
  return *raw == "1" || *raw == "true";
}

bool lazy_mask_stacks() {
  return KESTRUM_ENV_ONCE(lazy_mask_stacks_rule(env_raw("KESTRUM_LAZY_MASK_COMMIT_SCRATCH")));
}

CommitBuffers CommitBuffers::for_mask_only_shadow() {
  return CommitBuffers{
      .stack_interner = glr::GssSemanticKeyInterner<glr::TerminalsDisallowed>::with_capacity(0),
      .flat_frontier = FlatFrontierScratch::with_reservation_policy(0, lazy_mask_stacks() ? 0 : 64),
      .template_advance = TemplateAdvanceRuntime::fresh(false),
  };
}

void CommitBuffers::clear_all() {
  stack_pair_cache.clear();
  stack_interner.clear();
  stacks_by_state.clear();
  seen_pairs.clear();
  next_stacks_by_state.clear();
  exec_results_by_state.clear();
  exec_result.matches.clear();
  exec_result.end_states.clear();
  exec_scratch.clear();
  exec_scratch_alt.clear();
  small_queue.clear();
  flat_frontier.clear();
  state_buffer.clear();
  state_buffer_alt.clear();
  for (auto& m : stack_maps) m.clear();
}

void CommitBuffers::reset_all() {
  clear_all();
  while (!admission_cache.empty()) admission_cache.pop_back();
  while (!relative_mask_eq_cache.empty()) relative_mask_eq_cache.pop_back();
  template_advance = TemplateAdvanceRuntime::fresh(true);
}

// ---------------------------------------------------------------------------
// Mask scratch.

MaskScratch MaskScratch::for_constraint(const Constraint& c) {
  MaskScratch s;
  const std::size_t w = c.internal_token_dense_words;
  s.word_buffer.reserve(w);
  s.word_buffer_alt.reserve(w);
  if (auto b = c.body_max_original_token_id()) s.output_words.reserve(*b / 32 + 1);
  s.dense_acc.assign(w, 0);
  s.dense_acc_alt.assign(w, 0);
  const auto& overlay = c.static_dynamic_overlay;
  if (!overlay || overlay->segmented_parser_components.empty()) return s;
  bool all_direct = true;
  for (const auto& comp : overlay->segmented_parser_components)
    if (!comp.boundary ||
        !std::holds_alternative<SegmentedBoundaryShard::DynamicDirect>(comp.boundary->backend))
      all_direct = false;
  if (overlay->segmented_mask_authoritative && all_direct) return s;
  for (const auto& comp : overlay->segmented_parser_components) {
    const Constraint& d = *comp.constraint;
    auto locked = std::make_shared<LockedMaskScratch>();
    locked->scratch = MaskScratch::for_constraint(d);
    s.component_scratches.push_back(std::move(locked));
    s.component_initial_maps.push_back(d.initial_state_map());
    // TODO: the component's first mask comes from a started state's
    // fill_mask once mask filling exists; until then the buffer is sized
    // and left zero (no segmented fill reads it yet).
    s.component_initial_masks.emplace_back(d.mask_len(), 0u);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Hot-path switches.

void initialize_hot_path_config() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)lazy_mask_stacks;  // read on its own first use, not here
    initialize_runtime_config();
    (void)dynamic_mask_equivalence_assert_enabled();
    (void)indexed_dag_mask_enabled();
    (void)dynamic_mask_cache_enabled();
    // TODO: force the mask queue mode, template advance and its validation
    // as the stages that own them arrive; the commit assertion flags come
    // last.
    (void)commit_assertion_flags();
  });
}

// ---------------------------------------------------------------------------
// ConstraintState.

ConstraintState::ConstraintState(const Constraint& constraint, ParserStateMap states,
                                 CommitBuffers buffers)
    : parser_states(std::move(states)),
      commit_buffers(std::move(buffers)),
      constraint_(&constraint),
      mask_scratch_(std::make_shared<LockedMaskScratch>()) {
  mask_scratch_->scratch = MaskScratch::for_constraint(constraint);
}

ConstraintState::ConstraintState(ConstraintState&& o) noexcept
    : parser_states(std::move(o.parser_states)),
      commit_buffers(std::move(o.commit_buffers)),
      generation(o.generation),
      terminated(o.terminated),
      constraint_(o.constraint_),
      mask_scratch_(std::move(o.mask_scratch_)) {
  std::lock_guard<std::mutex> lock(o.mask_cache_mutex_);
  mask_cache_ = std::move(o.mask_cache_);
}

ConstraintState& ConstraintState::operator=(ConstraintState&& o) noexcept {
  if (this == &o) return *this;
  parser_states = std::move(o.parser_states);
  commit_buffers = std::move(o.commit_buffers);
  generation = o.generation;
  terminated = o.terminated;
  constraint_ = o.constraint_;
  mask_scratch_ = std::move(o.mask_scratch_);
  std::scoped_lock lock(mask_cache_mutex_, o.mask_cache_mutex_);
  mask_cache_ = std::move(o.mask_cache_);
  return *this;
}

std::size_t dynamic_flat_frontier_preallocation(const Constraint& c) {
  if (c.runtime_backend != ConstraintRuntimeBackend::Dynamic || c.static_dynamic_overlay ||
      c.template_parser)
    return 256;
  if (c.retained_lr_table().has_ambiguity()) return 256;
  return c.tokenizer_has_epsilon_transitions ? 256 : 32;
}

ConstraintState ConstraintState::clone() const {
  ConstraintState copy(*constraint_, parser_states,
                       CommitBuffers::with_flat_frontier_preallocation(
                           dynamic_flat_frontier_preallocation(*constraint_)));
  copy.generation = generation;
  copy.terminated = terminated;
  return copy;
}

std::optional<MaskCacheData> ConstraintState::cached_mask() const {
  std::lock_guard<std::mutex> lock(mask_cache_mutex_);
  return mask_cache_;
}

void ConstraintState::store_cached_mask(MaskCacheData data) const {
  std::lock_guard<std::mutex> lock(mask_cache_mutex_);
  mask_cache_ = std::move(data);
}

void ConstraintState::clear_cached_mask() const {
  std::lock_guard<std::mutex> lock(mask_cache_mutex_);
  mask_cache_.reset();
}

std::optional<std::uint64_t> ConstraintState::cached_mask_generation() const {
  std::lock_guard<std::mutex> lock(mask_cache_mutex_);
  if (!mask_cache_) return std::nullopt;
  return mask_cache_->generation;
}

bool ConstraintState::restamp_cached_mask(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard<std::mutex> lock(mask_cache_mutex_);
  if (!mask_cache_ || mask_cache_->generation != from) return false;
  mask_cache_->generation = to;
  return true;
}

void ConstraintState::renew_mask_cache_and_scratch() {
  {
    std::lock_guard<std::mutex> lock(mask_cache_mutex_);
    mask_cache_.reset();
  }
  auto fresh = std::make_shared<LockedMaskScratch>();
  fresh->scratch = MaskScratch::for_constraint(*constraint_);
  mask_scratch_ = std::move(fresh);
}

bool ConstraintState::is_accepting() const {
  if (terminated) return true;
  const Constraint& c = *constraint_;
  if (c.uses_compact_segmented_parser_runtime()) {
    // TODO: the scoped reset state of leaf 0 comes with the recursive
    // layout; without one the state is not accepting.
    return false;
  }
  const std::uint32_t s0 = c.tokenizer_start_state();
  auto finished = [&](const ParseGss& g) -> bool {
    if (c.template_parser)
      fail_internal_invariant("template parser acceptance is not available in this build");
    if (glr::is_empty(g)) return false;
    // TODO: the sparse direct-regular and compact segmented completion
    // tests answer first for those runtimes once they exist.
    const parse_table::GLRTable& table = c.retained_lr_table();
    return c.parser_has_controls() ? glr::stacks_finished_control_closed(table, g)
                                   : glr::stacks_finished(table, g);
  };
  auto [lo, hi] = parser_states.equal_range(0);
  for (std::size_t i = lo; i < hi; ++i)
    if (finished(parser_states[i].second)) return true;
  if (s0 != 0) {
    auto [lo2, hi2] = parser_states.equal_range(s0);
    for (std::size_t i = lo2; i < hi2; ++i)
      if (finished(parser_states[i].second)) return true;
  }
  return false;
}

Result<std::vector<std::pair<
    std::uint32_t,
    std::vector<std::pair<std::vector<std::uint32_t>,
                          std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>>>>>>
ConstraintState::debug_parser_stacks() const {
  using Pairs = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  using Item = std::pair<std::vector<std::uint32_t>, Pairs>;
  std::vector<std::pair<std::uint32_t, std::vector<Item>>> out;
  for (const auto& [key, g] : parser_states) {
    auto stacks = glr::to_stacks(g, 4096);
    if (!stacks) return Error::internal_invariant("stack enumeration exceeded explicit limit");
    if (out.empty() || out.back().first != key) out.emplace_back(key, std::vector<Item>());
    for (auto& [stack, acc] : *stacks) {
      Pairs pairs;
      for (auto entry : acc.iter()) {
        std::vector<std::uint32_t> terms;
        for (std::uint32_t t : entry.terminals) terms.push_back(t);
        pairs.emplace_back(entry.state, std::move(terms));
      }
      out.back().second.emplace_back(std::move(stack), std::move(pairs));
    }
  }
  for (auto& [key, items] : out) std::sort(items.begin(), items.end());
  return out;
}

// ---------------------------------------------------------------------------
// Starts.

namespace {
void reserve_first_stacks(ConstraintState& s) {
  for (std::size_t i = 0; i < s.parser_states.size(); ++i)
    (void)glr::reserve_single_segment_capacity(s.parser_states[i].second, 64);
}
}  // namespace

ConstraintState Constraint::start_dynamic() const {
  initialize_hot_path_config();
  ParserStateMap map = initial_state_map();
  const std::size_t n = dynamic_flat_frontier_preallocation(*this);
  ConstraintState s(*this, std::move(map), CommitBuffers::with_flat_frontier_preallocation(n));
  reserve_first_stacks(s);
  return s;
}

ConstraintState Constraint::start() const {
  if (runtime_backend == ConstraintRuntimeBackend::Dynamic) return start_dynamic();
  initialize_hot_path_config();
  if (tokenizer_has_epsilon_transitions && tokenizer && !tokenizer->packed_runtime_metadata &&
      tokenizer::shared_empty(tokenizer->packed_runtime_metadata_segments))
    (void)tokenizer->all_singleton_epsilon_closures();
  ConstraintState s(*this, initial_state_map(), CommitBuffers::with_flat_frontier_preallocation(256));
  s.prefill_mask_cache();
  reserve_first_stacks(s);
  return s;
}

void Constraint::prime_initial_commit_hot_path() const {
  ConstraintState s(*this, initial_state_map(), CommitBuffers::with_flat_frontier_preallocation(256));
  s.prefill_mask_cache();
  reserve_first_stacks(s);
  std::optional<MaskCacheData> cached = s.cached_mask();
  if (!cached) return;
  std::vector<std::uint32_t> probes;
  if (template_parser) {
    for (std::size_t w = 0; w < cached->output_words.size() && probes.size() < 16; ++w)
      for (int b = 0; b < 32 && probes.size() < 16; ++b)
        if (cached->output_words[w] >> b & 1u) probes.push_back(static_cast<std::uint32_t>(w * 32 + b));
  } else if (auto ids = initial_commit_prime_token_ids(cached->output_words)) {
    probes = std::move(*ids);
  }
  // Each probe commits on a fresh copy of the initial map (outcomes
  // dropped): only the commit buffers keep what the commits built.
  prime_initial_commits(*this, s.parser_states, s.commit_buffers, probes);
}

}  // namespace kestrum::constraint
