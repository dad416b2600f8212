// The token alias store. Entry: token_alias_store.h.
#include "mask_vocab/token_alias_store.h"

namespace kestrum::mask_vocab {

namespace {

std::string list_text(const std::vector<std::uint32_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

template <class T>
bool same_shared(const Shared<T>& a, const Shared<T>& b) {
  if (a == b) return true;
  const bool ea = !a || a->empty();
  const bool eb = !b || b->empty();
  if (ea || eb) return ea && eb;
  return *a == *b;
}

}  // namespace

DynamicMaskAliasStore::DynamicMaskAliasStore()
    : form_(PackedAliases{std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>()}) {}

DynamicMaskAliasStore DynamicMaskAliasStore::ordered(Shared<std::vector<std::vector<std::uint32_t>>> tokens) {
  return DynamicMaskAliasStore(OrderedAliases{std::move(tokens)});
}
DynamicMaskAliasStore DynamicMaskAliasStore::flat(SharedU32s offsets, SharedU32s originals) {
  return DynamicMaskAliasStore(FlatAliases{std::move(offsets), std::move(originals)});
}
DynamicMaskAliasStore DynamicMaskAliasStore::packed(
    Shared<std::vector<std::optional<PackedDynamicMaskTokenAliases>>> tokens) {
  return DynamicMaskAliasStore(PackedAliases{std::move(tokens)});
}

std::size_t DynamicMaskAliasStore::token_count() const {
  switch (form_.index()) {
    case 0: {
      const auto& t = std::get<OrderedAliases>(form_).tokens;
      return t ? t->size() : 0;
    }
    case 1: {
      const auto& o = std::get<FlatAliases>(form_).offsets;
      return (!o || o->empty()) ? 0 : o->size() - 1;
    }
    default: {
      const auto& t = std::get<PackedAliases>(form_).tokens;
      return t ? t->size() : 0;
    }
  }
}

bool operator==(const DynamicMaskAliasStore& a, const DynamicMaskAliasStore& b) {
  if (a.form_.index() != b.form_.index()) return false;
  switch (a.form_.index()) {
    case 0:
      return same_shared(std::get<OrderedAliases>(a.form_).tokens, std::get<OrderedAliases>(b.form_).tokens);
    case 1:
      return same_shared(std::get<FlatAliases>(a.form_).offsets, std::get<FlatAliases>(b.form_).offsets) &&
             same_shared(std::get<FlatAliases>(a.form_).originals, std::get<FlatAliases>(b.form_).originals);
    default:
      return same_shared(std::get<PackedAliases>(a.form_).tokens, std::get<PackedAliases>(b.form_).tokens);
  }
}

std::string DynamicMaskAliasStore::debug_string() const {
  switch (form_.index()) {
    case 0: {
      std::string s = "Ordered([";
      const auto& t = std::get<OrderedAliases>(form_).tokens;
      if (t)
        for (std::size_t i = 0; i < t->size(); ++i) s += (i ? ", " : "") + list_text((*t)[i]);
      return s + "])";
    }
    case 1: {
      const auto& f = std::get<FlatAliases>(form_);
      return "Flat { offsets: " + list_text(f.offsets ? *f.offsets : std::vector<std::uint32_t>{}) +
             ", originals: " + list_text(f.originals ? *f.originals : std::vector<std::uint32_t>{}) + " }";
    }
    default: {
      std::string s = "Packed([";
      const auto& t = std::get<PackedAliases>(form_).tokens;
      if (t)
        for (std::size_t i = 0; i < t->size(); ++i) {
          if (i > 0) s += ", ";
          const auto& e = (*t)[i];
          if (!e) {
            s += "None";
          } else if (const auto* one = std::get_if<PackedAliasSingle>(&*e)) {
            s += "Some(Single(" + std::to_string(one->id) + "))";
          } else {
            s += "Some(Many(" + list_text(std::get<PackedAliasMany>(*e).ids) + "))";
          }
        }
      return s + "])";
    }
  }
}

std::pair<SharedU32s, SharedU32s> flatten_canonical_original_tokens(const DynamicMaskAliasStore& s) {
  if (const auto* f = std::get_if<FlatAliases>(&s.form())) {
    return {f->offsets ? f->offsets : share_u32s({}), f->originals ? f->originals : share_u32s({})};
  }
  const std::size_t n = s.token_count();
  std::vector<std::uint32_t> offsets;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  std::vector<std::uint32_t> tokens;
  auto close = [&] { offsets.push_back(static_cast<std::uint32_t>(tokens.size())); };
  if (const auto* o = std::get_if<OrderedAliases>(&s.form())) {
    if (o->tokens)
      for (const auto& ids : *o->tokens) {
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        close();
      }
  } else {
    const auto& p = std::get<PackedAliases>(s.form());
    if (p.tokens)
      for (const auto& e : *p.tokens) {
        if (e) {
          if (const auto* one = std::get_if<PackedAliasSingle>(&*e)) {
            tokens.push_back(one->id);
          } else {
            const auto& ids = std::get<PackedAliasMany>(*e).ids;
            tokens.insert(tokens.end(), ids.begin(), ids.end());
          }
        }
        close();
      }
  }
  return {share_u32s(std::move(offsets)), share_u32s(std::move(tokens))};
}

}  // namespace kestrum::mask_vocab
