"""Threads: compiles and mask fills from several Python threads at once give
what one thread gives, and compile and save let other threads run."""

import random
import threading
import time

import numpy as np
import pytest

import kestrum
from conftest import JSON_LARK


@pytest.fixture(scope="module")
def big_vocab():
    rng = random.Random(1)
    alphabet = b'{}[],:" abcdefxyz0123456789'
    tokens = {bytes([b]) for b in range(256)}
    while len(tokens) < 30000:
        tokens.add(bytes(rng.choice(alphabet) for _ in range(rng.randint(2, 6))))
    return kestrum.Vocab.from_id_to_bytes(dict(enumerate(sorted(tokens))))


def walk(constraint, seed, steps=30):
    """Masks along a random walk of allowed tokens, as packed words."""
    rng = random.Random(seed)
    s = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    out = []
    for _ in range(steps):
        s.fill_mask(words)
        out.append(words.copy())
        bits = np.unpackbits(words.view(np.uint8), bitorder="little")
        choices = np.flatnonzero(bits)
        if len(choices) == 0:
            break
        s.commit_token(int(rng.choice(choices)))
    return out


def run_threads(n, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # surfaced to the test below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_four_threads_agree_with_one(big_vocab):
    shared = kestrum.Grammar.from_lark(JSON_LARK).compile(big_vocab)
    expected = {seed: walk(shared, seed) for seed in range(8)}
    results = {}

    def work(i):
        # Each thread compiles its own copy and also walks the shared one,
        # with separate states, all at once.
        own = kestrum.Grammar.from_lark(JSON_LARK).compile(big_vocab)
        for seed in range(8):
            results[(i, seed, "shared")] = walk(shared, seed)
            results[(i, seed, "own")] = walk(own, seed)

    run_threads(4, work)
    for (i, seed, _kind), masks in results.items():
        assert len(masks) == len(expected[seed])
        for got, want in zip(masks, expected[seed]):
            np.testing.assert_array_equal(got, want)


def test_one_state_shared_by_threads_stays_consistent(big_vocab):
    # Calls on one state are serialised; the mask cache never hands a thread
    # the mask of another position.
    c = kestrum.Grammar.from_lark(JSON_LARK).compile(big_vocab)
    s = c.start()
    s.commit_bytes(b'{"ab": [1, ')
    want = s.mask()

    def work(_i):
        words = np.zeros(c.mask_len(), dtype=np.int32)
        for _ in range(50):
            s.fill_mask(words)
            np.testing.assert_array_equal(
                np.unpackbits(words.view(np.uint8), bitorder="little")[:len(want)].astype(bool), want)
            assert not s.is_accepting() and not s.is_rejected()

    run_threads(4, work)


def runs_meanwhile(operation):
    """True when another Python thread made progress while `operation` ran
    (in the middle half of its run, away from the lock hand-overs at either end)."""
    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    start = time.perf_counter()
    operation()
    end = time.perf_counter()
    stop.set()
    ticker.join()
    quarter = (end - start) / 4
    return any(start + quarter < t < end - quarter for t in stamps)


def test_compile_and_save_release_the_interpreter_lock(big_vocab):
    grammar = kestrum.Grammar.from_lark(JSON_LARK)
    assert runs_meanwhile(lambda: grammar.compile(big_vocab))
    c = grammar.compile(big_vocab)
    assert runs_meanwhile(lambda: c.save())
