"""Shared grammars and vocabularies of the Python tests."""

import numpy as np
import pytest

import kestrum

# A small JSON: objects, arrays, numbers and lowercase strings, spaces
# ignored between tokens.
JSON_LARK = r'''
start: value
?value: object | array | NUMBER | STRING
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"[a-z]*"/
NUMBER: /[0-9]+/
%ignore " "
'''

# Tokens that line up with lexemes, tokens that span several of them and
# tokens that end inside one; more than 32 so that masks take two words.
JSON_TOKENS = [
    b"{", b"}", b"[", b"]", b",", b":", b'"', b"a", b"b", b"1", b"2", b"12", b" ", b'"a"',
    b'{"', b'":', b"1}", b', "', b'"]', b"ab", b"x", b"[1", b"0", b"}}", b" {", b'a"',
    b'"b":', b"]]", b"9", b"  ", b"{}", b"[]", b"<eos>",
]
JSON_EOS = len(JSON_TOKENS) - 1


@pytest.fixture(scope="session")
def json_vocab():
    return kestrum.Vocab.from_id_to_bytes(dict(enumerate(JSON_TOKENS)))


@pytest.fixture(scope="session")
def json_constraint(json_vocab):
    return kestrum.Grammar.from_lark(JSON_LARK).compile(json_vocab, end_tokens=[JSON_EOS])


def allowed_by_commit(state, token_count):
    """The reference mask: token t is allowed exactly when committing it to a
    clone of the state succeeds and leaves the clone alive."""
    allowed = np.zeros(token_count, dtype=bool)
    for t in range(token_count):
        probe = state.clone()
        try:
            probe.commit_token(t)
        except ValueError:
            continue
        allowed[t] = not probe.is_rejected()
    return allowed


def unpack(words, token_count):
    """Bits of int32 mask words as booleans, token t at bit t % 32 of word t // 32."""
    bits = np.unpackbits(np.asarray(words, dtype=np.int32).view(np.uint8), bitorder="little")
    return bits[:token_count].astype(bool)
