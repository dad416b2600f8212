// Tokenizer byte forms: the fast forms ("TKF1"/"TKF2"/"TKF3", with their
// packed rows, packed metadata and packed compressed segments), the full and
// plain records and the compressed-segment list. The first input byte picks
// the reader. A tokenizer that loads is queried state by state (steps, rows,
// the flat step table, metadata, a scan) and written back in the fast form
// and the full record, whose reloads must step exactly as it does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "fuzz_support.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "tokenizer/tokenizer_raw_read.h"
#include "tokenizer/tokenizer_record.h"

using namespace kestrum;
using namespace kestrum::tokenizer;

namespace {

// States and bytes looked at per tokenizer: enough for every small form,
// bounded so one input stays fast.
constexpr std::uint32_t kMaxCheckedStates = 256;

std::uint32_t checked_states(const Tokenizer& t) {
  return std::min(t.num_states(), kMaxCheckedStates);
}

void query(const Tokenizer& t, std::span<const std::uint8_t> probe) {
  const std::uint32_t n = checked_states(t);
  const FlatStepTable* flat = t.flat_step_table();
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::array<std::uint32_t, 256> row = t.transition_row(s);
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t to = t.get_transition(s, static_cast<std::uint8_t>(b));
      fuzz::check(to == row[b], "step and transition row disagree");
      if (flat != nullptr && s < flat->num_states)
        fuzz::check(flat->target(s, static_cast<std::uint8_t>(b)) == to,
                    "flat step table and step disagree");
    }
    std::size_t listed = 0;
    TokenizerTransitionsIter it = t.transitions_from(s);
    while (const std::optional<TransitionPair> p = it.next()) {
      fuzz::check(row[p->first] == p->second, "transition iterator and row disagree");
      ++listed;
    }
    fuzz::check(listed == static_cast<std::size_t>(std::count_if(row.begin(), row.end(),
                                                                  [](std::uint32_t x) {
                                                                    return x != lexer::kDeadState;
                                                                  })),
                "transition iterator misses entries");
    (void)t.state_finalizers(s);
    (void)t.state_futures(s);
    (void)t.matched_terminals_slice(s);
    (void)t.self_loop_bytes(s);
    const std::uint32_t one[1] = {s};
    (void)t.epsilon_closure_states(one);
  }
  for (std::uint32_t term = 0; term < std::min<std::uint32_t>(t.num_terminals, 64); ++term)
    (void)t.terminal_byte_support(term);
  if (t.num_states() > 0) {
    (void)t.execute_from_state(probe, 0);
    (void)t.transition_count();
  }
}

// Every checked state steps alike in both tokenizers.
void same_steps(const Tokenizer& a, const Tokenizer& b, const char* what) {
  fuzz::check(a.num_states() == b.num_states(), what);
  const std::uint32_t n = checked_states(a);
  for (std::uint32_t s = 0; s < n; ++s)
    fuzz::check(a.transition_row(s) == b.transition_row(s), what);
}

void exercise(const Tokenizer& t, std::span<const std::uint8_t> probe) {
  query(t, probe);
  const std::vector<std::uint8_t> fast = to_fast_bytes(t);
  Result<Tokenizer> again = from_fast_bytes(fast);
  fuzz::check_ok(again, "fast form of a loaded tokenizer does not reload");
  same_steps(t, again.value(), "fast form reload steps differently");
  query(again.value(), probe);

  ByteWriter w;
  if (artifact_serde::serialize(t, w).ok()) {
    const std::vector<std::uint8_t> rec = w.take();
    ByteReader r(rec);
    Result<Tokenizer> back = artifact_serde::deserialize(r);
    fuzz::check_ok(back, "full record of a loaded tokenizer does not reload");
    fuzz::check(r.remaining() == 0, "full record reload leaves bytes");
    same_steps(t, back.value(), "full record reload steps differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  const std::span<const std::uint8_t> probe = in.bytes.first(std::min<std::size_t>(in.bytes.size(), 16));
  switch (in.selector % 4) {
    case 0: {
      Result<Tokenizer> t = from_fast_bytes(in.bytes);
      if (t.ok()) exercise(t.value(), probe);
      break;
    }
    case 1: {
      ByteReader r(in.bytes);
      Result<Tokenizer> t = artifact_serde::deserialize(r);
      if (t.ok()) exercise(t.value(), probe);
      break;
    }
    case 2: {
      ByteReader r(in.bytes);
      Result<Tokenizer> t = read_tokenizer_record(r);
      if (t.ok()) exercise(t.value(), probe);
      break;
    }
    case 3: {
      ByteReader r(in.bytes);
      Result<std::vector<CompressedTransitionSegment>> segs = read_compressed_segments(r);
      if (!segs.ok()) break;
      ByteWriter w;
      write_compressed_segments(segs.value(), w);
      const std::vector<std::uint8_t> again = w.take();
      fuzz::check(std::equal(again.begin(), again.end(), in.bytes.begin(),
                             in.bytes.begin() + static_cast<std::ptrdiff_t>(r.position())) &&
                      again.size() == r.position(),
                  "compressed segments do not re-encode to their bytes");
      break;
    }
  }
  return 0;
}
