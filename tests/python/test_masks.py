"""NumPy mask buffers: what fill_mask accepts and refuses, boolean masks
and their sizes, and the write borrow of a caller's array."""

import numpy as np
import pytest

import kestrum


@pytest.fixture(scope="module")
def xs():
    """A constraint whose largest token id is 31 (one mask word) and whose
    start allows exactly token 31 ("x")."""
    vocab = kestrum.Vocab.from_id_to_bytes({i: bytes([ord("A") + i]) for i in range(31)} | {31: b"x"})
    return kestrum.Grammar.from_lark('start: "x"+').compile(vocab)


def test_bit_31_reads_back_negative(xs):
    assert xs.mask_len() == 1
    words = np.zeros(1, dtype=np.int32)
    xs.start().fill_mask(words)
    assert words[0] == -(2 ** 31)


@pytest.mark.parametrize("make", [
    lambda: np.zeros(5, dtype=np.int32),                  # longer than needed
    lambda: np.zeros(5, dtype=np.dtype("<i4")),           # an equivalent spelling
    lambda: np.zeros((1, 3), dtype=np.int32)[0],          # a row view of a 2-D array
    lambda: np.zeros(6, dtype=np.int32)[2:],              # an offset view
    lambda: np.asfortranarray(np.zeros(3, dtype=np.int32)),
])
def test_accepted_buffers_get_every_word_written(xs, make):
    words = make()
    words[:] = 12345
    xs.start().fill_mask(words)
    assert words[0] == -(2 ** 31)
    assert not words[1:].any()  # past the mask length every word is zero


class Int32Subclass(np.ndarray):
    pass


def test_array_subclass_is_accepted(xs):
    words = np.zeros(2, dtype=np.int32).view(Int32Subclass)
    xs.start().fill_mask(words)
    assert words[0] == -(2 ** 31)


@pytest.mark.parametrize("make, exc, text", [
    (lambda: np.zeros(4, dtype=np.uint32), TypeError,
     "argument 'bitmask': expected an int32 array, got dtype uint32"),
    (lambda: np.zeros(4, dtype=np.int64), TypeError,
     "argument 'bitmask': expected an int32 array, got dtype int64"),
    (lambda: np.zeros(4, dtype=bool), TypeError,
     "argument 'bitmask': expected an int32 array, got dtype bool"),
    (lambda: np.zeros((2, 2), dtype=np.int32), TypeError,
     "argument 'bitmask': expected a one-dimensional array, got 2 dimensions"),
    (lambda: np.int32(0), TypeError,
     "argument 'bitmask': 'int32' object cannot be converted to 'numpy.ndarray[int32]'"),
    (lambda: [0, 0], TypeError,
     "argument 'bitmask': 'list' object cannot be converted to 'numpy.ndarray[int32]'"),
    (lambda: np.zeros(0, dtype=np.int32), ValueError, "mask needs at least 1 packed words"),
    (lambda: np.zeros(8, dtype=np.int32)[::2], ValueError,
     "Array must be contiguous: elements are 8 bytes apart, not 4"),
])
def test_refused_buffers(xs, make, exc, text):
    s = xs.start()
    words = make()
    before = np.array(words, copy=True)
    with pytest.raises(exc) as e:
        s.fill_mask(words)
    assert type(e.value) is exc
    assert str(e.value) == text
    np.testing.assert_array_equal(np.asarray(words), before)


def test_read_only_buffer_is_refused(xs):
    words = np.full(2, 9, dtype=np.int32)
    words.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        xs.start().fill_mask(words)
    assert (words == 9).all()


def test_borrow_is_released_on_every_path(xs):
    # A refused call (too short, after the borrow was taken) and a good one,
    # many times over the same memory: a leaked borrow would refuse the next.
    base = np.zeros(4, dtype=np.int32)
    s = xs.start()
    for _ in range(100):
        with pytest.raises(ValueError):
            s.fill_mask(base[:0])
        with pytest.raises(ValueError):
            s.fill_mask(base[::3])
        s.fill_mask(base)
        s.fill_mask(base[1:3])
    assert base.tolist() == [-(2 ** 31), -(2 ** 31), 0, 0]


@pytest.mark.parametrize("size, length", [(None, 32), (32, 32), (100, 100), (2 ** 12 + 1, 4097)])
def test_boolean_mask_sizes(xs, size, length):
    m = xs.start().mask() if size is None else xs.start().mask(size)
    assert m.dtype == np.bool_ and m.shape == (length,)
    assert np.flatnonzero(m).tolist() == [31]


@pytest.mark.parametrize("size, exc, text", [
    (31, ValueError, "mask size 31 is smaller than the constraint token range 32"),
    (0, ValueError, "mask size 0 is smaller than the constraint token range 32"),
    (-1, OverflowError, "number too small to fit in target type"),
    (1.5, TypeError, "argument 'size': 'float' object cannot be interpreted as an integer"),
])
def test_boolean_mask_size_refusals(xs, size, exc, text):
    with pytest.raises(exc) as e:
        xs.start().mask(size)
    assert str(e.value) == text


def test_mask_of_a_constraint_without_tokens():
    c = kestrum.Grammar.from_lark('start: "q"').compile(kestrum.Vocab.from_dict({}))
    assert c.mask_len() == 0
    s = c.start()
    s.fill_mask(np.zeros(0, dtype=np.int32))
    assert s.mask().tolist() == [False]
