"""Argument binding and conversion errors, library errors as ValueError,
enumerations, and the module's namespace."""

import numpy as np
import pytest

import kestrum
from kestrum import BoundaryTriggerDetail, Constraint, Grammar, Optimization, Vocab

V = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"<eos>"})
G = Grammar.from_lark('start: "a"+')
C = G.compile(V, end_tokens=[2])
S = C.start()

TOO_SMALL = "number too small to fit in target type"
TOO_LARGE = "number too large to fit in target type"

CASES = [
    # argument binding
    (lambda: G.compile(), TypeError, "Grammar.compile() missing 1 required positional argument: 'vocab'"),
    (lambda: G.compile(V, [2]), TypeError,
     "Grammar.compile() takes 1 positional arguments but 2 were given"),
    (lambda: G.compile(V, end_token=[2]), TypeError,
     "Grammar.compile() got an unexpected keyword argument 'end_token'"),
    (lambda: G.compile(V, vocab=V), TypeError, "Grammar.compile() got multiple values for argument 'vocab'"),
    (lambda: G.bind(), TypeError, "Grammar.bind() missing 2 required positional arguments: 'name' and 'value'"),
    (lambda: Constraint.load(), TypeError, "Constraint.load() missing 1 required positional argument: 'data'"),
    (lambda: Constraint.load(b"", V, 1), TypeError,
     "Constraint.load() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: C.save(True), TypeError, "Constraint.save() takes 0 positional arguments but 1 was given"),
    (lambda: C.start(1), TypeError, "Constraint.start() takes 0 positional arguments but 1 was given"),
    (lambda: S.commit_token(), TypeError,
     "ConstraintState.commit_token() missing 1 required positional argument: 'token_id'"),
    # conversions
    (lambda: G.compile(V, end_tokens="abc"), TypeError,
     "argument 'end_tokens': a str cannot be taken as a list of token IDs"),
    (lambda: G.compile(V, end_tokens=5), TypeError,
     "argument 'end_tokens': 'int' object cannot be converted to 'Sequence'"),
    (lambda: G.compile(V, end_tokens=[-1]), OverflowError, TOO_SMALL),
    (lambda: G.compile(V, end_tokens=[4294967296]), OverflowError, TOO_LARGE),
    (lambda: G.compile(V, end_tokens=[2 ** 70]), OverflowError, None),
    (lambda: G.compile(V, end_tokens=[1.0]), TypeError,
     "argument 'end_tokens': 'float' object cannot be interpreted as an integer"),
    (lambda: G.compile(V, optimization=2), TypeError,
     "argument 'optimization': 'int' object cannot be converted to 'Optimization'"),
    (lambda: G.compile(V, optimization=BoundaryTriggerDetail.NONE), TypeError,
     "argument 'optimization': 'BoundaryTriggerDetail' object cannot be converted to 'Optimization'"),
    (lambda: G.compile(V, boundary_trigger=0), TypeError,
     "argument 'boundary_trigger': 'int' object cannot be converted to 'BoundaryTriggerDetail'"),
    (lambda: G.compile({}), TypeError, "argument 'vocab': 'dict' object cannot be converted to 'Vocab'"),
    (lambda: Grammar.from_lark(b"start"), TypeError,
     "argument 'source': 'bytes' object cannot be converted to 'str'"),
    (lambda: Grammar.from_kesg("\udc80"), UnicodeEncodeError, None),
    (lambda: Constraint.load(bytearray(b"x")), TypeError,
     "argument 'data': 'bytearray' object cannot be converted to 'bytes'"),
    (lambda: Constraint.load(b"x", vocab=1), TypeError,
     "argument 'vocab': 'int' object cannot be converted to 'Vocab'"),
    (lambda: C.save(external_vocab=1), TypeError,
     "argument 'external_vocab': 'int' object cannot be converted to 'bool'"),
    (lambda: S.commit_token(-1), OverflowError, TOO_SMALL),
    (lambda: S.commit_token(2 ** 32), OverflowError, TOO_LARGE),
    (lambda: S.commit_token("1"), TypeError,
     "argument 'token_id': 'str' object cannot be interpreted as an integer"),
    (lambda: S.commit_bytes("a"), TypeError,
     "argument 'data': 'str' object cannot be converted to 'bytes'"),
    (lambda: S.commit_bytes(memoryview(b"a")), TypeError,
     "argument 'data': 'memoryview' object cannot be converted to 'bytes'"),
    (lambda: Vocab.from_dict([]), TypeError,
     "argument 'token_to_id': 'list' object cannot be converted to 'dict'"),
    (lambda: V.tokens("ab"), TypeError, "argument 'ids': a str cannot be taken as a list of token IDs"),
    # the receiver of the wrong class (the interpreter's own method check)
    (lambda: Constraint.mask_len(S), TypeError, None),
    (lambda: kestrum.ConstraintState.forced(C), TypeError, None),
    # library errors, whole display text
    (lambda: Grammar.from_lark("start: (").compile(V), ValueError, "Grammar parse error: "),
    (lambda: Grammar.from_lark('start: "a"').bind("x", V.token(0)), ValueError,
     "Compilation error: external bindings require a KESG parent grammar"),
    (lambda: G.bind("x", C), TypeError, "Grammar.bind accepts Grammar, ExactToken, or ExactTokens"),
    (lambda: V.token(7), ValueError, None),
    (lambda: Constraint.load(b"nonsense"), ValueError, "Serialization error: "),
]


@pytest.mark.parametrize("call, exc, text", CASES)
def test_error_table(call, exc, text):
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value) is exc, (type(e.value), str(e.value))
    if text is not None:
        message = str(e.value)
        if text.endswith(": "):
            assert message.startswith(text)
        else:
            assert message == text


def test_none_means_absent():
    c = G.compile(V, end_tokens=None, optimization=None, boundary_trigger=None)
    assert c.mask_len() == 1
    assert Constraint.load  # keep the static method reachable through the class


def test_numpy_bool_passes_as_bool():
    assert isinstance(C.save(external_vocab=np.bool_(False)), bytes)


def test_index_objects_are_token_ids():
    class Seven:
        def __index__(self):
            return 0

    s = C.start()
    s.commit_token(Seven())
    s.commit_token(np.uint32(0))
    assert s.is_accepting()


def test_failed_commit_of_an_unconvertible_id_commits_nothing():
    s = C.start()
    with pytest.raises(OverflowError):
        s.commit_token(-1)
    assert not s.is_rejected()
    assert s.mask().tolist() == [True, False, False]


# ---- enumerations

def test_enumerations_compare_with_ints_and_are_unhashable():
    assert Optimization.BALANCED == 2 and 2 == Optimization.BALANCED
    assert Optimization.AUTO != Optimization.FAST_BUILD
    assert Optimization.FAST_RUNTIME == Optimization.FAST_RUNTIME
    assert BoundaryTriggerDetail.EXACT == 2
    assert Optimization.AUTO != BoundaryTriggerDetail.NONE or True  # defined, never an error
    assert int(Optimization.FAST_BUILD) == 1
    assert repr(Optimization.BALANCED) == "Optimization.BALANCED"
    for value in (Optimization.AUTO, BoundaryTriggerDetail.TOKENS):
        with pytest.raises(TypeError):
            hash(value)
        with pytest.raises(TypeError):
            {value: 1}
    with pytest.raises(TypeError):
        Optimization.AUTO < Optimization.BALANCED
    with pytest.raises(TypeError):
        [0, 1][Optimization.FAST_BUILD]  # no __index__


@pytest.mark.parametrize("optimization", [
    Optimization.AUTO, Optimization.FAST_BUILD, Optimization.BALANCED, Optimization.FAST_RUNTIME])
def test_every_optimization_compiles_the_same_language(optimization):
    c = G.compile(V, end_tokens=[2], optimization=optimization)
    s = c.start()
    assert s.mask().tolist() == [True, False, False]
    s.commit_token(0)
    assert s.mask().tolist() == [True, False, True]


# ---- the module's namespace

def test_module_namespace():
    ext = kestrum._kestrum
    assert ext.__doc__ in ("", None)
    assert ext.__all__ == ["Grammar", "ExactToken", "ExactTokens", "Optimization",
                           "BoundaryTriggerDetail", "Vocab", "Constraint", "ConstraintState",
                           "_internal"]
    namespace = {}
    exec("from kestrum._kestrum import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ext.__all__)
    assert ext._internal.__name__ == "_internal"
    assert ext._internal.__doc__ == "Unstable internal API."
    for cls in (Grammar, kestrum.ExactToken, kestrum.ExactTokens, Optimization, BoundaryTriggerDetail):
        assert cls.__module__ == "kestrum"
    assert Constraint.__name__ == "Constraint" and kestrum.ConstraintState.__name__ == "ConstraintState"


def test_text_signatures():
    import inspect
    assert str(inspect.signature(Grammar.compile)) == (
        "(self, /, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)")
    assert str(inspect.signature(Constraint.save)) == "(self, /, *, external_vocab=False)"
    assert str(inspect.signature(Constraint.load)) == "(data, vocab=None)"
    assert Constraint.__doc__ == "Compiled grammar constraint. Immutable, thread-safe."
    assert kestrum.ConstraintState.__doc__ == "Mutable per-sequence parse state."


def test_reimport_returns_the_same_module():
    import importlib
    import kestrum._kestrum as first
    assert importlib.import_module("kestrum._kestrum") is first
