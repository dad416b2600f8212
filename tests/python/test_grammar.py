"""Grammar descriptions: the source constructors, bindings of KESG externs
and what compile makes of them."""

import numpy as np
import pytest

import kestrum
from kestrum import Grammar, Vocab

VOCAB = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 5: b"x", 6: b"y"})
PARENT = 'kesg 1; start s; extern token eos; extern grammar lib; nt s = "a" eos;'
WITH_EOS = 'kesg 1; start s; extern token eos; nt s = "a" eos;'


def allowed(state):
    return np.flatnonzero(state.mask()).tolist()


def test_constructors_do_not_read_the_source():
    for make in (Grammar.from_lark, Grammar.from_ebnf, Grammar.from_kesg):
        assert isinstance(make("this is no grammar ("), Grammar)
    with pytest.raises(ValueError) as e:
        Grammar.from_lark("start: (").compile(VOCAB)
    assert str(e.value).startswith("Grammar parse error: ")


def test_bind_exact_token_compiles_inline():
    g = Grammar.from_kesg(WITH_EOS)
    bound = g.bind("eos", VOCAB.token(5))
    assert bound is not g
    s = bound.compile(VOCAB, optimization=kestrum.Optimization.FAST_BUILD).start()
    assert allowed(s) == [0]
    s.commit_token(0)
    assert allowed(s) == [5]  # the bound token, and only it
    s.commit_token(5)
    assert s.is_accepting()
    # The receiver is untouched: still unbound, so compile refuses it.
    with pytest.raises(ValueError):
        g.compile(VOCAB)


def test_bind_exact_tokens():
    s = Grammar.from_kesg(WITH_EOS).bind("eos", VOCAB.tokens([6, 5])).compile(VOCAB).start()
    s.commit_token(0)
    assert allowed(s) == [5, 6]


@pytest.mark.parametrize("source, name, value, text", [
    (WITH_EOS, "nope", lambda: VOCAB.token(5),
     'Compilation error: no external token named "nope" is declared'),
    (PARENT, "lib", lambda: VOCAB.token(5),
     'Compilation error: external "lib" has kind grammar, not token'),
    (PARENT, "eos", lambda: Grammar.from_lark('start: "b"'),
     'Compilation error: external "eos" has kind token, not grammar'),
    ("kesg 1; start s; nt s = (", "eos", lambda: VOCAB.token(5), "Grammar parse error: "),
])
def test_bind_refusals(source, name, value, text):
    with pytest.raises(ValueError) as e:
        Grammar.from_kesg(source).bind(name, value())
    assert str(e.value).startswith(text) if text.endswith(": ") else str(e.value) == text


def test_rebinding_is_refused_before_the_value_is_looked_at():
    g = Grammar.from_kesg(WITH_EOS).bind("eos", VOCAB.token(5))
    with pytest.raises(ValueError) as e:
        g.bind("eos", object())
    assert str(e.value) == 'external "eos" was bound more than once'


def test_end_tokens_are_kept_as_given():
    g = Grammar.from_lark('start: "a"')
    for ends in (None, []):
        s = g.compile(VOCAB, end_tokens=ends).start()
        s.commit_token(0)
        assert s.is_accepting() and allowed(s) == []
    with pytest.raises(ValueError) as e:
        g.compile(VOCAB, end_tokens=(5, 5))  # the duplicate reaches the library
    assert str(e.value) == "Compilation error: duplicate end-token ID"


def test_exact_tokens_keep_their_ids():
    assert VOCAB.token(6).id == 6
    assert VOCAB.tokens([6, 0, 5]).ids == [0, 5, 6]
    with pytest.raises(ValueError):
        VOCAB.tokens([])


def test_compile_grammar_def_json():
    # start -> "a" start | empty: any number of "a".
    text = ('{"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Nonterminal": 0}]},'
            ' {"lhs": 0, "rhs": []}], "start": 0,'
            ' "terminals": [{"Literal": {"id": 0, "bytes": [97]}}]}')
    internal = kestrum._internal
    assert "compile_grammar_def_json" in internal.__all__
    c = internal.compile_grammar_def_json(text, VOCAB)
    s = c.start()
    assert s.is_accepting() and allowed(s) == [0]
    s.commit_bytes(b"aaa")
    assert s.is_accepting() and allowed(s) == [0]
    with pytest.raises(ValueError) as e:
        internal.compile_grammar_def_json('{"rules": [', VOCAB)
    assert str(e.value).startswith("Grammar parse error: invalid GrammarDef JSON: ")
    with pytest.raises(TypeError) as e:
        internal.compile_grammar_def_json(text, vocab=None)
    assert str(e.value) == "argument 'vocab': 'NoneType' object cannot be converted to 'Vocab'"


def test_from_json_schema_takes_text_or_an_object():
    vocab = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b'"abc{}:,0123456789 ')})
    ids = {bytes([b]): i for i, b in enumerate(b'"abc{}:,0123456789 ')}
    schema = {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}
    for g in (Grammar.from_json_schema(schema), Grammar.from_json_schema('{"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]}')):
        s = g.compile(vocab, optimization=kestrum.Optimization.FAST_BUILD).start()
        for ch in b'{"a": 12}':  # the lowering's layout: a space after the colon
            s.commit_token(ids[bytes([ch])])
        assert s.is_accepting()
    # A text that is not a schema compiles to an error, not a crash.
    with pytest.raises(ValueError):
        Grammar.from_json_schema("{").compile(vocab)
    # Bytes are not text and json.dumps refuses them.
    with pytest.raises(TypeError):
        Grammar.from_json_schema(b"{}")


# (schema, expected counts) in the order values, objects, arrays, scalars,
# properties, property-name characters, string/number/array types, pattern
# characters, largest maxLength.
SHAPE_CASES = [
    ("{}", [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    ("[]", [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0]),
    ("3", [1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0]),
    # The name é counts one character; the properties map is an object.
    ('{"type": "object", "properties": {"ab": {"type": "string", "maxLength": 5},'
     ' "é": {"type": ["number", "null"]}}}', [10, 4, 1, 5, 2, 3, 1, 1, 0, 0, 5]),
    # maxLength capped, truncated, negative ignored; a repeated type counts once.
    ('[{"maxLength": 5000000000}, {"maxLength": 12.9}, {"maxLength": -3}]', [7, 3, 1, 3, 0, 0, 0, 0, 0, 0, 1000000000]),
    ('{"maxLength": 12.9, "type": ["string", "string"], "pattern": "a.é"}', [6, 1, 1, 4, 0, 0, 1, 0, 0, 3, 12]),
    # An empty properties object beside non-empty patternProperties is not walked.
    ('{"properties": {}, "patternProperties": {"^x": {}}}', [3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    ('{"properties": {}, "patternProperties": {}}', [3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    # A legacy draft's $ref object is not examined and its ignored siblings
    # are not walked; its definitions are.
    ('{"$schema": "Schema Draft-07", "$ref": "#/definitions/a", "type": "string",'
     ' "definitions": {"a": {"type": "number"}}}', [6, 3, 0, 3, 0, 0, 0, 1, 0, 0, 0]),
    ('{"$ref": "#/definitions/a", "type": "string", "definitions": {"a": {"type": "number"}}}',
     [6, 3, 0, 3, 0, 0, 1, 1, 0, 0, 0]),
    ('{"$schema": "draft-04", "$ref": {"type": "array"}}', [4, 2, 0, 2, 0, 0, 0, 0, 1, 0, 0]),
]


@pytest.mark.parametrize("schema,counts", SHAPE_CASES)
def test_auto_json_schema_shape_counts(schema, counts):
    got = kestrum._internal.auto_json_schema_shape_counts(schema)
    assert got == counts
    assert got[0] == got[1] + got[2] + got[3]


def test_auto_json_schema_shape_counts_refusals():
    with pytest.raises(ValueError):
        kestrum._internal.auto_json_schema_shape_counts("{")
    with pytest.raises(TypeError, match="argument 'schema': 'int' object cannot be converted to 'str'"):
        kestrum._internal.auto_json_schema_shape_counts(3)
    # Deep nesting is refused, not walked on the thread's stack.
    with pytest.raises(ValueError):
        kestrum._internal.auto_json_schema_shape_counts("[" * 100000 + "]" * 100000)


def test_dump_json_schema_grammar_kesg_compiles_to_the_same_language():
    alphabet = b'"abc{}:,0123456789 -'
    vocab = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(alphabet)})
    schema = '{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a"],"additionalProperties":false}'
    text = kestrum._internal.dump_json_schema_grammar_kesg(schema)
    assert isinstance(text, str)
    fast = kestrum.Optimization.FAST_BUILD
    from_dump = Grammar.from_kesg(text).compile(vocab, optimization=fast)
    direct = Grammar.from_json_schema(schema).compile(vocab, optimization=fast)

    def verdict(c, data):
        s = c.start()
        try:
            s.commit_bytes(data)
        except ValueError:
            return "rejected"
        return "accepting" if s.is_accepting() else "open"

    for data in [b'{"a": 1}', b'{"a": -12, "b": "cab"}', b'{"b": "c"}', b'{"a": 1, "c": 2}', b'{"a": 01}',
                 b'{"a": 1', b'{"a":1}', b'{"b": "a", "a": 3}', b'{}']:
        assert verdict(from_dump, data) == verdict(direct, data), data
    for bad, prefix in [("{", "Grammar parse error: "), ('{"type": 3}', "Grammar parse error: ")]:
        with pytest.raises(ValueError) as e:
            kestrum._internal.dump_json_schema_grammar_kesg(bad)
        assert str(e.value).startswith(prefix)
    with pytest.raises(TypeError, match="argument 'schema_json'"):
        kestrum._internal.dump_json_schema_grammar_kesg(None)
