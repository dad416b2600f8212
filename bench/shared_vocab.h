// Real vocabularies for the benchmarks: the byte-level BPE tokenizer.json
// files under ../shared/vocab (see its README), with their token strings
// mapped back to bytes through the GPT-2 byte-to-unicode table and the
// added tokens taken as their UTF-8 text.
//
// `load_shared_tokenizer_json("llama3")` looks for the file next to the
// project (../shared/vocab) and, for a git worktree one level deeper,
// (../../shared/vocab); it returns no pairs when neither exists, and the
// caller skips or falls back with a message. `llama3_vocab()` builds the
// Llama 3 vocabulary once (null without the file), `greedy_tokens` splits a
// document into vocabulary tokens, `read_grammar` reads a grammar from
// tests/data/lark and `kJsonLarkGrammar` is the JSON grammar the mask and
// commit benchmarks run.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vocab/vocab.h"

namespace kestrum::bench_support {

using Bytes = std::vector<std::uint8_t>;

// Code point -> byte of the GPT-2 byte-to-unicode table: printable bytes
// stand for themselves, the others are shifted to U+0100 and up.
inline std::array<int, 512> byte_level_table() {
  std::array<int, 512> table;
  table.fill(-1);
  auto printable = [](int b) {
    return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
  };
  int shifted = 0;
  for (int b = 0; b < 256; ++b) {
    if (printable(b)) {
      table[static_cast<std::size_t>(b)] = b;
    } else {
      table[static_cast<std::size_t>(256 + shifted++)] = b;
    }
  }
  return table;
}

// Decodes UTF-8 `text` through the table; false when a character is not in
// it (then the caller keeps the UTF-8 bytes).
inline bool byte_level_decode(std::string_view text, const std::array<int, 512>& table, Bytes& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else {
      return false;
    }
    if (cp >= table.size() || table[cp] < 0) return false;
    out.push_back(static_cast<std::uint8_t>(table[cp]));
    i += len;
  }
  return true;
}

// The pairs of a byte-level token-to-id object.
inline std::vector<Vocab::Pair> byte_level_pairs(simdjson::dom::object vocab) {
  std::vector<Vocab::Pair> pairs;
  auto table = byte_level_table();
  Bytes bytes;
  for (auto field : vocab) {
    std::int64_t id = 0;
    if (field.value.get(id) || id < 0 || id > UINT32_MAX) continue;
    std::string_view key = field.key;
    if (!byte_level_decode(key, table, bytes)) bytes.assign(key.begin(), key.end());
    pairs.push_back({static_cast<std::uint32_t>(id), bytes});
  }
  return pairs;
}

inline std::vector<Vocab::Pair> load_tokenizer_json(const std::string& path) {
  std::vector<Vocab::Pair> pairs;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(path).get(json)) return pairs;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return pairs;
  simdjson::dom::object vocab;
  if (doc["model"]["vocab"].get(vocab)) return {};
  pairs = byte_level_pairs(vocab);
  simdjson::dom::array added;
  if (!doc["added_tokens"].get(added)) {
    for (auto token : added) {
      std::int64_t id = 0;
      std::string_view content;
      if (token["id"].get(id) || token["content"].get(content)) continue;
      if (id < 0 || id > UINT32_MAX) continue;
      pairs.push_back({static_cast<std::uint32_t>(id), Bytes(content.begin(), content.end())});
    }
  }
  return pairs;
}

inline std::vector<Vocab::Pair> load_shared_tokenizer_json(const std::string& name) {
  for (const char* up : {"/../shared/vocab/", "/../../shared/vocab/"}) {
    std::vector<Vocab::Pair> pairs =
        load_tokenizer_json(std::string(KESTRUM_SOURCE_DIR) + up + name + "/tokenizer.json");
    if (!pairs.empty()) return pairs;
  }
  return {};
}

// A GPT-2 style encoder.json (one object, token to id) under
// ../shared/vocab/<name>/; empty when absent or unreadable.
inline std::vector<Vocab::Pair> load_shared_encoder_json(const std::string& name) {
  for (const char* up : {"/../shared/vocab/", "/../../shared/vocab/"}) {
    simdjson::padded_string json;
    if (simdjson::padded_string::load(std::string(KESTRUM_SOURCE_DIR) + up + name + "/encoder.json").get(json))
      continue;
    simdjson::dom::parser parser;
    simdjson::dom::object vocab;
    if (parser.parse(json).get(vocab)) continue;
    return byte_level_pairs(vocab);
  }
  return {};
}

// The Llama 3 vocabulary, loaded once; null when the file is missing.
inline const Vocab* llama3_vocab() {
  static const Vocab* vocab = []() -> const Vocab* {
    std::vector<Vocab::Pair> pairs = load_shared_tokenizer_json("llama3");
    if (pairs.empty()) return nullptr;
    return new Vocab(Vocab::create(std::move(pairs)));
  }();
  return vocab;
}

// JSON in Lark form, whitespace ignored.
inline constexpr const char* kJsonLarkGrammar = R"G(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
%ignore /[ \t\n\r]+/
)G";

// Longest-prefix split of `text` into vocabulary tokens; empty when some
// position starts no token.
inline std::vector<std::uint32_t> greedy_tokens(const Vocab& vocab, const std::string& text) {
  std::unordered_map<std::string, std::uint32_t> by_bytes;
  std::size_t longest = 1;
  for (const VocabEntry e : vocab.entries()) {
    std::string s(e.bytes.begin(), e.bytes.end());
    if (s.empty()) continue;
    longest = std::max(longest, s.size());
    by_bytes.emplace(std::move(s), e.id);
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t len = std::min(longest, text.size() - p);
    for (; len > 0; --len) {
      auto it = by_bytes.find(text.substr(p, len));
      if (it != by_bytes.end()) {
        ids.push_back(it->second);
        break;
      }
    }
    if (len == 0) return {};
    p += len;
  }
  return ids;
}

// tests/data/lark/<name>.lark, or empty when it cannot be read.
inline std::string read_grammar(const char* name) {
  const std::string path = std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/" + name + ".lark";
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace kestrum::bench_support
