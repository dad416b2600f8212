// Saved constraints: load the bytes (envelope or bare body; the first input
// byte says whether the seeds' vocabulary is offered for bodies saved
// without theirs), then run what loaded: fill masks, commit allowed and
// arbitrary tokens, clone states. A constraint that loads must save again,
// and the reloaded copy must fill the same masks along the same walk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/constraint_io.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "constraint_seeds.h"
#include "fuzz_support.h"

using namespace kestrum;
using constraint::Constraint;
using constraint::ConstraintState;

namespace {

constexpr std::uint32_t kMaxTokens = 256;
constexpr int kSteps = 6;

bool bit(const std::vector<std::uint32_t>& words, std::uint32_t t) {
  return t / 32 < words.size() && ((words[t / 32] >> (t % 32)) & 1u);
}

// A walk picked by `choice`; returns each step's mask (empty when the fill
// failed).
std::vector<std::vector<std::uint32_t>> walk(const Constraint& c, std::span<const std::uint8_t> choice) {
  std::vector<std::vector<std::uint32_t>> masks;
  const std::uint32_t limit = std::min<std::uint32_t>(c.mask_len() * 32, kMaxTokens);
  ConstraintState s = c.start();
  for (int step = 0; step < kSteps && !s.terminated; ++step) {
    Result<std::vector<std::uint32_t>> m = s.mask();
    masks.push_back(m.ok() ? m.value() : std::vector<std::uint32_t>{});
    if (m.ok()) {
      Result<std::vector<std::uint32_t>> cached = s.mask();
      fuzz::check(cached.ok() && cached.value() == m.value(), "a second fill gives another mask");
    }
    if (limit == 0) break;
    const std::uint8_t pick = step < static_cast<int>(choice.size()) ? choice[step] : 0;
    std::vector<std::uint32_t> allowed;
    if (m.ok())
      for (std::uint32_t t = 0; t < limit; ++t)
        if (bit(*m, t)) allowed.push_back(t);
    const std::uint32_t id = !allowed.empty() && pick % 8 != 0 ? allowed[pick % allowed.size()] : pick % limit;
    ConstraintState copy = s.clone();
    (void)copy.commit_token(id);
    (void)s.commit_token(id);
    fuzz::check(copy.is_rejected() == s.is_rejected(), "a clone commits differently");
    if (s.is_rejected()) break;
  }
  return masks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Vocab vocab = fuzz::seed_vocab();
  const fuzz::Selected in = fuzz::select(data, size);
  const Vocab* offered = (in.selector & 1) ? &vocab : nullptr;
  Result<Constraint> c = api::load_constraint(in.bytes, offered);
  if (!c.ok()) return 0;
  const std::span<const std::uint8_t> choice = in.bytes.subspan(in.bytes.size() > 8 ? in.bytes.size() - 8 : 0);
  const auto masks = walk(c.value(), choice);
  Result<std::vector<std::uint8_t>> saved = api::save_constraint(c.value());
  if (!saved.ok()) return 0;  // parts whose saved form does not exist yet
  Result<Constraint> again = api::load_constraint(std::span<const std::uint8_t>(saved.value()), offered);
  fuzz::check_ok(again, "a saved loaded constraint does not reload");
  fuzz::check(walk(again.value(), choice) == masks, "a reloaded constraint fills other masks");
  return 0;
}
