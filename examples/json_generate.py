"""Generate JSON with a stand-in model: random tokens, confined by a grammar.

    python examples/json_generate.py [path/to/tokenizer.json] [--seed N]

A JSON grammar written in Lark is compiled for a byte-level BPE vocabulary:
the one of a Hugging Face tokenizer.json when a path is given, else one this
example builds itself from the 256 bytes and a few hundred merges learned on
a small JSON corpus. A loop then plays the model: at each step it fills the
mask of allowed tokens and picks one of them at random, until the end token.
Whatever the picks, the text is valid JSON.
"""

import argparse
import collections
import json
import random
import statistics
import sys
import time

import numpy as np

import kestrum
from vocab_stats import load_tokenizer_json

JSON_GRAMMAR = r"""
start: value
?value: object | array | string | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: string ":" value
array: "[" [value ("," value)*] "]"
string: ESCAPED_STRING
ESCAPED_STRING: /"([^"\\\x00-\x1f]|\\["\\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
%ignore /[ \t\n]+/
"""

END = b"<|endoftext|>"

CORPUS = [
    {"name": "kestrum", "version": 1, "tags": ["grammar", "mask", "token"], "ok": True},
    {"id": 42, "items": [{"key": "value", "count": 3}, {"key": "other", "count": null_}]
     if (null_ := None) is None else []},
    {"user": {"first": "Ada", "last": "Lovelace", "born": 1815, "languages": ["en", "fr"]}},
    {"matrix": [[1, 2, 3], [4, 5, 6]], "scale": 0.5, "label": "identity", "empty": {}},
    {"error": None, "status": "done", "results": [True, False, True], "time_ms": 12.75},
]


def learn_byte_bpe(text, merges):
    """A byte-level BPE vocabulary: the 256 bytes plus `merges` merged pairs,
    each the most frequent adjacent pair of the corpus at its turn."""
    words = [[bytes([b]) for b in w.encode()] for w in text.split(" ")]
    words = [[b" "] + w[0:] if i else w for i, w in enumerate(words)]
    vocab = [bytes([b]) for b in range(256)]
    for _ in range(merges):
        pairs = collections.Counter()
        for w in words:
            pairs.update(zip(w, w[1:]))
        if not pairs:
            break
        (a, b), _count = pairs.most_common(1)[0]
        vocab.append(a + b)
        for w in words:
            i = 0
            while i < len(w) - 1:
                if w[i] == a and w[i + 1] == b:
                    w[i:i + 2] = [a + b]
                i += 1
    return dict(enumerate(vocab))


def preferences(id_to_bytes, size, end_id):
    """The stand-in model's taste: printable ASCII, longer tokens more, and
    stopping only now and then."""
    weights = np.full(size, 1e-4)
    for i, b in id_to_bytes.items():
        if b and all(0x20 <= c < 0x7F for c in b):
            weights[i] = len(b)
    weights[end_id] = 0.2
    return weights


def pick(rng, allowed, weights, id_to_bytes, end_id, step, budget):
    """The stand-in model: a random allowed token, drawn by its weight; past
    the budget it steers towards the end (the end token, else closing tokens)."""
    if step < budget:
        w = weights[allowed]
        return int(rng.choice(allowed, p=w / w.sum()))
    if end_id in allowed:
        return end_id
    closing = [t for t in allowed if id_to_bytes.get(int(t), b"x").strip(b'"}]0123456789') == b""
               and id_to_bytes.get(int(t))]
    return int(rng.choice(closing or allowed))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tokenizer", nargs="?", help="a byte-level BPE tokenizer.json")
    parser.add_argument("--seed", type=int, default=2)
    parser.add_argument("--budget", type=int, default=60, help="steps before steering to the end")
    args = parser.parse_args(argv[1:])

    if args.tokenizer:
        source = args.tokenizer
        id_to_bytes = load_tokenizer_json(args.tokenizer)
        end_id = next((i for i, b in id_to_bytes.items() if b in (END, b"</s>", b"<|end_of_text|>",
                                                                   b"<|eot_id|>")), None)
        if end_id is None:
            end_id = max(id_to_bytes) + 1
            id_to_bytes[end_id] = END
    else:
        source = "built-in byte-level BPE (256 bytes + 300 merges)"
        text = " ".join(json.dumps(doc) for doc in CORPUS)
        id_to_bytes = learn_byte_bpe(text * 4, 300)
        end_id = len(id_to_bytes)
        id_to_bytes[end_id] = END

    vocab = kestrum.Vocab.from_id_to_bytes(id_to_bytes)
    start = time.perf_counter()
    constraint = kestrum.Grammar.from_lark(JSON_GRAMMAR).compile(vocab, end_tokens=[end_id])
    compile_ms = (time.perf_counter() - start) * 1000

    rng = np.random.default_rng(args.seed)
    weights = preferences(id_to_bytes, max(id_to_bytes) + 1, end_id)
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)  # reused every step
    mask_ns = []
    out = bytearray()
    for step in range(10_000):
        t0 = time.perf_counter_ns()
        state.fill_mask(words)
        mask_ns.append(time.perf_counter_ns() - t0)
        allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))
        token = pick(rng, allowed, weights, id_to_bytes, end_id, step, args.budget)
        state.commit_token(token)
        if token == end_id:
            break
        out += id_to_bytes[token]

    text = out.decode("utf-8", errors="replace")
    json.loads(text)  # the grammar guarantees it parses
    print(f"vocabulary: {source}, {len(vocab):,} tokens")
    print(f"generated ({len(mask_ns)} tokens):")
    print(text)
    print(f"compile time      {compile_ms:10.2f} ms")
    print(f"median mask time  {statistics.median(mask_ns) / 1000:10.2f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
