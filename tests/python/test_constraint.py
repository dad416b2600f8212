"""Constraint and ConstraintState: masks against commits on clones, clones,
termination, forced tokens, saving and loading."""

import gc
import random

import numpy as np
import pytest

import kestrum
from conftest import JSON_EOS, JSON_LARK, JSON_TOKENS, allowed_by_commit, unpack

MILESTONE_GRAMMAR = r'''
start: value
value: object | "1"
object: "{" [pair ("," pair)*] "}"
pair: "\"a\"" ":" value
'''


def test_milestone_example():
    vocab = kestrum.Vocab.from_id_to_bytes(
        {0: b"{", 1: b"}", 2: b'"a"', 3: b":", 4: b"1", 5: b"<eos>"})
    c = kestrum.Grammar.from_lark(MILESTONE_GRAMMAR).compile(vocab, end_tokens=[5])
    assert c.mask_len() == 1
    s = c.start()
    mask = np.zeros(c.mask_len(), dtype=np.int32)
    assert s.fill_mask(mask) is None
    assert mask[0] == 0b10001  # "{" or "1"
    s.commit_token(0)
    assert s.forced() == []
    assert not s.is_accepting()
    s.fill_mask(mask)
    assert mask[0] == 0b00110  # "}" or '"a"'
    for t in (2, 3, 4):
        s.commit_token(t)
    assert s.forced() == [1]  # after {"a":1 only "}" continues
    s.commit_token(1)
    assert s.is_accepting()
    s.fill_mask(mask)
    assert mask[0] == 0b100000  # only the end token


def test_generation_loop_matches_commits_on_clones(json_constraint):
    n = len(JSON_TOKENS)
    rng = random.Random(7)
    words = np.zeros(json_constraint.mask_len() + 3, dtype=np.int32)
    for _ in range(12):
        s = json_constraint.start()
        for _step in range(40):
            words.fill(-1)
            s.fill_mask(words)
            assert not words[json_constraint.mask_len():].any()
            got = unpack(words, n)
            np.testing.assert_array_equal(got, allowed_by_commit(s, n))
            np.testing.assert_array_equal(s.mask()[:n], got)
            choices = np.flatnonzero(got)
            assert len(choices) > 0  # a live state always has a way on
            t = int(rng.choice(list(choices)))
            s.commit_token(t)
            if t == JSON_EOS:
                assert not s.mask().any()
                break


def test_end_token_terminates(json_constraint):
    s = json_constraint.start()
    s.commit_token(9)  # "1" is a whole document
    assert s.is_accepting()
    s.commit_token(JSON_EOS)
    words = np.full(2, -1, dtype=np.int32)
    s.fill_mask(words)
    assert not words.any()
    with pytest.raises(ValueError) as e:
        s.commit_token(9)
    assert str(e.value) == "Constraint state error: sequence has already terminated"


def test_rejected_commit_empties_state(json_constraint):
    s = json_constraint.start()
    with pytest.raises(ValueError) as e:
        s.commit_token(1)  # "}" cannot start a document
    assert str(e.value).startswith("Constraint state error: ")
    assert s.is_rejected()
    assert not s.mask().any()
    words = np.full(2, 7, dtype=np.int32)
    s.fill_mask(words)
    assert not words.any()


def test_commit_bytes_agrees_with_tokens(json_constraint):
    by_tokens = json_constraint.start()
    for t in (14, 7, 15, 9, 1):  # {"a":1}
        by_tokens.commit_token(t)
    by_bytes = json_constraint.start()
    by_bytes.commit_bytes(b'{"a":')
    by_bytes.commit_bytes(b"1}")
    np.testing.assert_array_equal(by_bytes.mask(), by_tokens.mask())
    assert by_bytes.is_accepting()


def test_clone_is_independent(json_constraint):
    s = json_constraint.start()
    s.commit_token(14)
    before = s.mask()
    copy = s.clone()
    np.testing.assert_array_equal(copy.mask(), before)
    copy.commit_token(7)
    copy.commit_token(15)
    assert not np.array_equal(copy.mask(), before)
    np.testing.assert_array_equal(s.mask(), before)
    assert not s.is_accepting()


def test_forced_leaves_state_unchanged():
    vocab = kestrum.Vocab.from_id_to_bytes(
        {0: b"{", 1: b"}", 2: b'"a"', 3: b":", 4: b"1", 5: b"<eos>"})
    s = kestrum.Grammar.from_lark(MILESTONE_GRAMMAR).compile(vocab, end_tokens=[5]).start()
    for t in (0, 2):  # {"a"
        s.commit_token(t)
    before = (s.mask(), s.is_accepting(), s.is_rejected())
    assert s.forced() == [3]  # only ":" can follow a key
    after = (s.mask(), s.is_accepting(), s.is_rejected())
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]


def test_state_outlives_its_constraint(json_vocab):
    c = kestrum.Grammar.from_lark(JSON_LARK).compile(json_vocab, end_tokens=[JSON_EOS])
    s = c.start()
    del c
    gc.collect()
    s.commit_token(2)
    s.commit_token(3)
    assert s.is_accepting()


def test_classes_have_no_constructor():
    for cls in (kestrum.Constraint, kestrum.ConstraintState, kestrum.Grammar):
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == "No constructor defined for " + cls.__name__


# ---- saving and loading

def test_save_external_vocab_needs_a_retained_table(json_constraint):
    # TODO: the compile keeps neither a template parser nor a retained LR
    # table on every path yet; then this saves and loads.
    try:
        data = json_constraint.save(external_vocab=True)
    except ValueError as e:
        assert str(e) == ("Serialization error: external-vocabulary Constraint artifacts "
                          "require a template parser or a retained LR table")
        return
    with pytest.raises(ValueError):
        kestrum.Constraint.load(data)


def test_save_load_round_trip(json_constraint, json_vocab):
    data = json_constraint.save()
    assert isinstance(data, bytes)
    assert json_constraint.save() == data  # saving changes nothing
    for loaded in (kestrum.Constraint.load(data), kestrum.Constraint.load(data, json_vocab)):
        assert loaded.mask_len() == json_constraint.mask_len()
        a, b = json_constraint.start(), loaded.start()
        for t in (14, 7, 15, 9, 1):
            np.testing.assert_array_equal(a.mask(), b.mask())
            a.commit_token(t)
            b.commit_token(t)
        assert b.is_accepting()


def test_load_refuses_another_vocabulary(json_constraint):
    data = json_constraint.save()
    other = kestrum.Vocab.from_id_to_bytes(
        {i: (b"#" + t) for i, t in enumerate(JSON_TOKENS)})
    with pytest.raises(ValueError) as e:
        kestrum.Constraint.load(data, other)
    assert str(e.value) == ("Serialization error: constraint was not compiled for the "
                            "supplied vocabulary")


@pytest.mark.parametrize("data", [b"", b"KESROOT2", b"KESCONS\0" + b"\xff" * 40, bytes(range(256))])
def test_load_refuses_garbage(data):
    with pytest.raises(ValueError) as e:
        kestrum.Constraint.load(data)
    assert str(e.value).startswith("Serialization error: ")
