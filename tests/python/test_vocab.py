import os
import subprocess
import sys

import pytest

import kestrum
from kestrum import ExactToken, ExactTokens, Vocab

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_registered_in_all():
    for name in ("Vocab", "ExactToken", "ExactTokens", "_internal"):
        assert name in kestrum.__all__


def test_constructors_and_len():
    assert len(Vocab.from_dict({})) == 0
    assert not Vocab.from_dict({})  # length 0 makes it false
    v = Vocab.from_id_to_bytes({0: b"a", 5: b"bc", 2: b""})
    assert len(v) == 3
    assert len(Vocab.from_dict({b"a": 0, b"b": 1})) == 2
    # Two keys with one id: the later item wins.
    same = Vocab.from_dict({b"a": 0, b"b": 0})
    assert len(same) == 1
    assert kestrum._internal.vocab_stats(same)["total_bytes"] == 1
    assert v.llama_cpp_end_token_ids == []


class ClearsDictOnIndex:
    """An id whose __index__ empties (and refills) the dictionary being read."""

    def __init__(self, value, target):
        self.value = value
        self.target = target

    def __index__(self):
        self.target.clear()
        self.target.update({b"new%d" % i: i for i in range(50)})
        return self.value


@pytest.mark.parametrize("ids_are_keys", [True, False])
def test_dict_changed_by_index_while_read(ids_are_keys):
    # The items seen are those of the dict when the call began; the freed
    # originals must not be touched (this crashed under ASan before).
    d = {}
    if ids_are_keys:
        d.update({ClearsDictOnIndex(i, d): b"tok%d" % i for i in range(8)})
        v = Vocab.from_id_to_bytes(d)
    else:
        d.update({b"tok%d" % i: ClearsDictOnIndex(i, d) for i in range(8)})
        v = Vocab.from_dict(d)
    assert len(v) == 8
    assert kestrum._internal.vocab_stats(v)["total_bytes"] == sum(len(b"tok%d" % i) for i in range(8))


class BytesSubclass(bytes):
    pass


class DictSubclass(dict):
    pass


def test_subclasses_are_accepted():
    v = Vocab.from_id_to_bytes(DictSubclass({1: BytesSubclass(b"xy")}))
    assert len(v) == 1
    assert v.token(1).id == 1


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: Vocab.from_dict({"a": 0}), ValueError, "vocab keys must be Python bytes"),
        (lambda: Vocab.from_id_to_bytes({0: "a"}), ValueError, "vocab values must be Python bytes"),
        (lambda: Vocab.from_id_to_bytes({0: bytearray(b"a")}), ValueError,
         "vocab values must be Python bytes"),
        (lambda: Vocab.from_id_to_bytes([b"a"]), TypeError,
         "argument 'id_to_bytes': 'list' object cannot be converted to 'dict'"),
        (lambda: Vocab.from_dict([(b"a", 0)]), TypeError,
         "argument 'token_to_id': 'list' object cannot be converted to 'dict'"),
        (lambda: Vocab.from_dict({b"a": -1}), OverflowError, "number too small to fit in target type"),
        (lambda: Vocab.from_dict({b"a": 2**32}), OverflowError, "number too large to fit in target type"),
        (lambda: Vocab.from_id_to_bytes({2**32: b"a"}), OverflowError,
         "number too large to fit in target type"),
        (lambda: Vocab(), TypeError, "No constructor defined for Vocab"),
        (lambda: ExactToken(), TypeError, "No constructor defined for ExactToken"),
        (lambda: ExactTokens(), TypeError, "No constructor defined for ExactTokens"),
    ],
)
def test_constructor_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_dict_id_conversion_error_is_unprefixed():
    with pytest.raises(TypeError) as info:
        Vocab.from_dict({b"a": "x"})
    assert not str(info.value).startswith("argument")


@pytest.fixture
def vocab():
    return Vocab.from_id_to_bytes({1: b"a", 3: b"b", 7: b"c"})


def test_exact_tokens(vocab):
    assert vocab.token(3).id == 3
    t = vocab.tokens([7, 1])
    assert isinstance(t, ExactTokens)
    assert t.ids == [1, 7]
    ids = t.ids
    ids.append(99)
    assert t.ids == [1, 7]  # a new list each time
    assert vocab.tokens((3,)).ids == [3]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda v: v.token(9), ValueError, "token ID 9 is not present in this vocabulary"),
        (lambda v: v.tokens([]), ValueError, "exact-token binding must contain at least one token ID"),
        (lambda v: v.tokens([3, 1, 3]), ValueError, "exact-token binding contains duplicate token ID 3"),
        (lambda v: v.tokens([9, 2]), ValueError, "token ID 2 is not present in this vocabulary"),
        (lambda v: v.token(-1), OverflowError, "number too small to fit in target type"),
        (lambda v: v.token(4294967296), OverflowError, "number too large to fit in target type"),
        (lambda v: v.tokens([4294967296]), OverflowError, "number too large to fit in target type"),
    ],
)
def test_exact_token_errors(vocab, call, exc, text):
    with pytest.raises(exc) as info:
        call(vocab)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda v: v.token("1"), "argument 'id': "),
        (lambda v: v.tokens("abc"), "argument 'ids': "),
        (lambda v: v.tokens(5), "argument 'ids': "),
        (lambda v: v.tokens([1, "a"]), "argument 'ids': "),
    ],
)
def test_argument_type_errors(vocab, call, prefix):
    with pytest.raises(TypeError) as info:
        call(vocab)
    assert str(info.value).startswith(prefix)


def test_stats_match_a_python_count():
    id_to_bytes = {i: bytes([97 + i % 3]) * (1 + i % 5) for i in range(40)}
    id_to_bytes[100] = b""
    v = Vocab.from_id_to_bytes(id_to_bytes)
    stats = kestrum._internal.vocab_stats(v)
    assert stats["token_count"] == 41
    assert stats["total_bytes"] == sum(len(b) for b in id_to_bytes.values())
    assert stats["max_token_byte_len"] == 5
    assert stats["max_token_id"] == 100
    assert stats["relevant_byte_count"] == 3
    tree = kestrum._internal.vocab_prefix_tree_stats(v)
    distinct = set(id_to_bytes.values())
    # One token node per distinct string; the empty one is the root.
    assert tree["token_node_count"] == len(distinct)
    assert tree["max_prefix_length"] == 5
    assert tree["build_ms"] >= 0


def test_example_runs_without_arguments():
    env = dict(os.environ)
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "vocab_stats.py")],
        capture_output=True, text=True, env=env, check=True,
    ).stdout
    assert "tokens" in out and "nodes" in out
