"""Build a vocabulary and its byte prefix tree, and print their figures.

    python examples/vocab_stats.py [path/to/tokenizer.json]

With a Hugging Face tokenizer.json of a byte-level BPE model, the vocabulary
is its "model"."vocab" map plus its "added_tokens"; without an argument a
small built-in vocabulary is used, so the example runs anywhere.
"""

import json
import sys
import time

import kestrum


def byte_level_decoder():
    """Inverse of the GPT-2 byte-to-unicode table: printable bytes stand for
    themselves, the other bytes are shifted to U+0100 and up ("Ġ" is a space)."""
    printable = (
        list(range(ord("!"), ord("~") + 1))
        + list(range(ord("¡"), ord("¬") + 1))
        + list(range(ord("®"), ord("ÿ") + 1))
    )
    chars = printable[:]
    shifted = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + shifted)
            shifted += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def load_tokenizer_json(path):
    """id -> bytes of a byte-level BPE tokenizer.json (added tokens as UTF-8)."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    decode = byte_level_decoder()
    id_to_bytes = {}
    for text, token_id in doc["model"]["vocab"].items():
        try:
            id_to_bytes[token_id] = bytes(decode[ch] for ch in text)
        except KeyError:
            # Not byte-level text (another pre-tokenizer): keep its UTF-8.
            id_to_bytes[token_id] = text.encode("utf-8")
    for added in doc.get("added_tokens", []):
        id_to_bytes[added["id"]] = added["content"].encode("utf-8")
    return id_to_bytes


def builtin_vocab():
    """A small vocabulary: all single bytes plus some words and word endings."""
    id_to_bytes = {b: bytes([b]) for b in range(256)}
    words = (
        "the of and to in is that for it as with was on be by at this are "
        "from or an but not which have one all were they their has been "
        "json true false null { } [ ] , : \" \\n ing tion ment ness able"
    ).split()
    for w in words:
        for form in (w, " " + w, w.capitalize(), " " + w.capitalize()):
            id_to_bytes.setdefault(len(id_to_bytes), form.encode())
    id_to_bytes[len(id_to_bytes)] = "<|end|>".encode()
    return id_to_bytes


def main(argv):
    if len(argv) > 1:
        source = argv[1]
        id_to_bytes = load_tokenizer_json(source)
    else:
        source = "built-in vocabulary"
        id_to_bytes = builtin_vocab()

    start = time.perf_counter()
    vocab = kestrum.Vocab.from_id_to_bytes(id_to_bytes)
    vocab_ms = (time.perf_counter() - start) * 1000

    stats = kestrum._internal.vocab_stats(vocab)
    tree = kestrum._internal.vocab_prefix_tree_stats(vocab)

    print(f"vocabulary: {source}")
    print(f"  tokens               {stats['token_count']:>12,}")
    print(f"  total bytes          {stats['total_bytes']:>12,}")
    print(f"  longest token        {stats['max_token_byte_len']:>12,} bytes")
    print(f"  largest token id     {stats['max_token_id']:>12,}")
    print(f"  distinct byte values {stats['relevant_byte_count']:>12,}")
    print(f"  build time           {vocab_ms:>12.2f} ms")
    print("prefix tree:")
    print(f"  nodes                {tree['node_count']:>12,}")
    print(f"  token nodes          {tree['token_node_count']:>12,}")
    print(f"  leaves               {tree['leaf_count']:>12,}")
    print(f"  depth                {tree['max_node_depth']:>12,} edges")
    print(f"  longest prefix       {tree['max_prefix_length']:>12,} bytes")
    print(f"  edge bytes           {tree['edge_bytes']:>12,}")
    print(f"  id ranges            {tree['range_count']:>12,}")
    print(f"  memory               {tree['memory_bytes'] / 1024:>12,.1f} KiB")
    print(f"  build time           {tree['build_ms']:>12.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
