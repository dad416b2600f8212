// The saved-constraint envelope and the entry points. Entry: artifact.h.
#include <algorithm>
#include <cstring>
#include <string>

#include "artifact/artifact.h"
#include "artifact/load_internal.h"
#include "vocab/vocab_digest.h"

namespace kestrum::artifact {

namespace {

constexpr std::string_view kRoot1{"KESROOT1", 8};
constexpr std::string_view kRoot2{"KESROOT2", 8};

bool strictly_ascending(std::span<const std::uint32_t> ids) {
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i] <= ids[i - 1]) return false;
  return true;
}

std::vector<std::uint32_t> read_ids(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = load_u32_le(bytes.data() + at + 4 * i);
  return ids;
}

Result<void> apply_end_tokens(Constraint& c, std::span<const std::uint32_t> ids) {
  Result<void> r = c.with_end_tokens(ids);
  if (!r.ok()) return Error::serialization(r.error().display());
  return {};
}

// The input of a load: a borrowed view, or an owned buffer that a bare body
// keeps without a copy.
struct LoadInput {
  std::span<const std::uint8_t> view;
  std::shared_ptr<const std::vector<std::uint8_t>> owned;  // holds `view` when set
};

Result<Constraint> load_body_input(std::span<const std::uint8_t> body,
                                   std::shared_ptr<const std::vector<std::uint8_t>> owned, const Vocab* vocab) {
  return load_impl(body, std::move(owned), vocab);
}

// The body part of an envelope: the owned buffer is not split (its body
// does not start at the buffer's first byte), so the body is copied once.
Result<Constraint> load_enveloped_body(const LoadInput& in, std::size_t body_at, const Vocab* vocab) {
  return load_impl(in.view.subspan(body_at), nullptr, vocab);
}

Result<Constraint> load_root(const LoadInput& in, const Vocab* vocab) {
  const std::span<const std::uint8_t> bytes = in.view;
  if (bytes.size() < 8 || (!starts_with(bytes, kRoot1) && !starts_with(bytes, kRoot2))) {
    KESTRUM_TRY(Constraint c, load_body_input(bytes, in.owned, vocab));
    if (!c.late_grammar_slots.empty())
      return Error::serialization(
          "constraint artifact has unresolved slots; load it as an UnlinkedConstraint instead");
    return c;
  }
  if (starts_with(bytes, kRoot1)) {
    if (bytes.size() < 12) return Error::serialization("truncated root policy header");
    const std::uint64_t e = load_u32_le(bytes.data() + 8);
    if (12 + 4 * e >= bytes.size()) return Error::serialization("invalid root policy length");
    const std::vector<std::uint32_t> ends = read_ids(bytes, 12, static_cast<std::size_t>(e));
    if (e == 0 || !strictly_ascending(ends)) return Error::serialization("noncanonical end-token policy");
    KESTRUM_TRY(Constraint c, load_enveloped_body(in, static_cast<std::size_t>(12 + 4 * e), vocab));
    if (!c.late_grammar_slots.empty()) return Error::serialization("root artifact has unresolved slots");
    KESTRUM_TRY_VOID(apply_end_tokens(c, ends));
    return c;
  }
  if (bytes.size() < 16) return Error::serialization("truncated root policy header");
  const std::uint64_t e = load_u32_le(bytes.data() + 8);
  const std::uint64_t x = load_u32_le(bytes.data() + 12);
  const std::uint64_t body_at = 16 + 4 * e + 4 * x;
  if (body_at >= bytes.size()) return Error::serialization("invalid root policy length");
  const std::vector<std::uint32_t> ends = read_ids(bytes, 16, static_cast<std::size_t>(e));
  const std::vector<std::uint32_t> exact = read_ids(bytes, static_cast<std::size_t>(16 + 4 * e),
                                                    static_cast<std::size_t>(x));
  if (!strictly_ascending(ends) || !strictly_ascending(exact))
    return Error::serialization("noncanonical root vocabulary policy");
  KESTRUM_TRY(Constraint c, load_enveloped_body(in, static_cast<std::size_t>(body_at), vocab));
  if (!c.late_grammar_slots.empty()) return Error::serialization("root artifact has unresolved slots");
  for (std::uint32_t id : exact)
    if (c.token_bytes_for(id)) return Error::serialization("root exact-only token domain overlaps byte vocabulary");
  if (!exact.empty()) {
    std::vector<Vocab::Pair> pairs;
    c.for_each_token_bytes([&](std::uint32_t id, constraint::TokenBytesView b) {
      pairs.emplace_back(id, std::vector<std::uint8_t>(b.begin(), b.end()));
    });
    const Vocab bound = Vocab::new_with_exact_token_ids(std::move(pairs), exact);
    Result<void> r = c.bind_vocab_exact(bound);
    if (!r.ok()) return Error::serialization(r.error().message());
  }
  KESTRUM_TRY_VOID(apply_end_tokens(c, ends));
  return c;
}

}  // namespace

Result<std::vector<std::uint8_t>> save(const Constraint& c) { return save_with_vocab_policy(c, VocabPolicy::Embedded); }

Result<std::vector<std::uint8_t>> save_without_vocab(const Constraint& c) {
  if (!c.template_parser && !c.table.table)
    return Error::serialization(
        "external-vocabulary Constraint artifacts require a template parser or a retained LR table");
  return save_with_vocab_policy(c, VocabPolicy::External);
}

Result<std::vector<std::uint8_t>> save_with_vocab_policy(const Constraint& c, VocabPolicy policy) {
  std::span<const std::uint32_t> exact;
  if (const Vocab* v = c.late_bind_vocab.get()) exact = v->exact_only_token_ids();
  const std::span<const std::uint32_t> ends =
      c.end_tokens ? std::span<const std::uint32_t>(*c.end_tokens) : std::span<const std::uint32_t>();
  KESTRUM_TRY(std::vector<std::uint8_t> body, save_body_with_vocab_policy(c, policy));
  if (ends.empty() && exact.empty()) return body;
  std::vector<std::uint8_t> out(16 + 4 * ends.size() + 4 * exact.size() + body.size());
  std::memcpy(out.data(), kRoot2.data(), 8);
  store_u32_le(out.data() + 8, static_cast<std::uint32_t>(ends.size()));
  store_u32_le(out.data() + 12, static_cast<std::uint32_t>(exact.size()));
  std::size_t at = 16;
  for (std::uint32_t id : ends) store_u32_le(out.data() + (at += 4) - 4, id);
  for (std::uint32_t id : exact) store_u32_le(out.data() + (at += 4) - 4, id);
  std::memcpy(out.data() + at, body.data(), body.size());
  return out;
}

std::array<std::uint8_t, 32> artifact_vocab_digest(const Constraint& c) {
  if (const Vocab* v = c.late_bind_vocab.get()) return vocab_content_digest(*v);
  const std::uint64_t count = c.packed_token_bytes ? c.packed_token_bytes->count()
                                                   : (c.token_bytes ? c.token_bytes->size() : 0);
  return vocab_content_digest_of(count, [&](auto&& emit) {
    c.for_each_token_bytes([&](std::uint32_t id, constraint::TokenBytesView b) { emit(id, b); });
  });
}

Result<void> cache_serialized_artifact_for_save(Constraint& c) {
  if (c.serialized_artifact_cache) return {};
  KESTRUM_TRY(std::vector<std::uint8_t> body, save_body_with_vocab_policy(c, VocabPolicy::Embedded));
  c.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
  return {};
}

Result<Constraint> load_with_vocab_policy(std::span<const std::uint8_t> bytes, const Vocab* vocab) {
  return load_root(LoadInput{bytes, nullptr}, vocab);
}

Result<Constraint> load_with_vocab_policy(std::vector<std::uint8_t>&& bytes, const Vocab* vocab) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return load_root(LoadInput{*owned, owned}, vocab);
}

Result<Constraint> load_with_vocab(std::span<const std::uint8_t> bytes, const Vocab& vocab) {
  KESTRUM_TRY(Constraint c, load_with_vocab_policy(bytes, &vocab));
  Result<void> r = c.bind_vocab_exact(vocab);
  if (!r.ok()) return Error::serialization(r.error().message());
  return c;
}

Result<Constraint> load_body(std::span<const std::uint8_t> bytes) { return load_body_with_vocab_policy(bytes, nullptr); }

Result<Constraint> load_body_with_vocab_policy(std::span<const std::uint8_t> bytes, const Vocab* vocab) {
  return load_impl(bytes, nullptr, vocab);
}

Result<Constraint> load_body_with_vocab_policy(std::vector<std::uint8_t>&& bytes, const Vocab* vocab) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return load_impl(*owned, owned, vocab);
}

}  // namespace kestrum::artifact
