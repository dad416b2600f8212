"""Checks the expected values embedded in the C++ BLAKE3 and vocabulary
digest tests against an independent BLAKE3 (the `blake3` package), so that a
mistyped table entry cannot make the C++ tests pass or fail for the wrong
reason. Skipped when the package is not installed."""

import pathlib
import re
import struct

import pytest

blake3 = pytest.importorskip("blake3")

ROOT = pathlib.Path(__file__).resolve().parents[2]
HASH_TEST = ROOT / "tests" / "cpp" / "base" / "blake3_test.cc"
DIGEST_TEST = ROOT / "tests" / "cpp" / "vocab" / "vocab_digest_test.cc"

KEY = b"whats the Elephant and the Elephant's Child?"[:32]
CONTEXT = "BLAKE3 2019-12-27 16:29:52 test vectors context"
OUT_LEN = 131


def _join_literals(text):
    """Concatenates adjacent C string literals: '"ab"\n  "cd"' -> 'abcd'."""
    return "".join(re.findall(r'"([0-9a-f]*)"', text))


def _vector_table():
    src = HASH_TEST.read_text()
    body = src[src.index("const Vector kVectors[] = {"):]
    body = body[: body.index("};")]
    rows = []
    for m in re.finditer(r"\{(\d+),((?:\s*\"[0-9a-f]*\",?)+)\}", body):
        fields = re.split(r'",\s*\n', m.group(2))
        hexes = [_join_literals(f + '"') for f in fields]
        rows.append((int(m.group(1)), hexes))
    return rows


def test_vector_table_matches_oracle():
    rows = _vector_table()
    assert [n for n, _ in rows] == [
        0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120,
        5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400,
    ]
    for n, (plain, keyed, derived) in rows:
        data = bytes(i % 251 for i in range(n))
        assert plain == blake3.blake3(data).hexdigest(OUT_LEN), n
        assert keyed == blake3.blake3(data, key=KEY).hexdigest(OUT_LEN), n
        assert derived == blake3.blake3(
            data, derive_key_context=CONTEXT).hexdigest(OUT_LEN), n


def _vocab_digest(entries):
    t = b"kestrum-vocab-content-v1\0" + struct.pack("<Q", len(entries))
    for token_id in sorted(entries):
        t += struct.pack("<IQ", token_id, len(entries[token_id]))
        t += entries[token_id]
    return blake3.blake3(t).hexdigest()


def test_vocab_digest_constants_match_oracle():
    src = DIGEST_TEST.read_text()
    small = {0: b"a", 1: b"", 5: b"hello", 7: bytes(range(256)),
             4294967295: b" world"}
    for entries in ({}, small):
        assert src.count('"%s"' % _vocab_digest(entries)) >= 2
