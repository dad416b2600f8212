"""kestrum: confine a language model's output to a formal language.

Compile a grammar for a model's vocabulary into an immutable ``Constraint``;
start one ``ConstraintState`` per generated sequence, fill the mask of allowed
tokens before each step and commit the token the model picked.
"""

from typing import Any, ClassVar, Dict, Iterable, List, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str
__all__: List[str]

class Optimization:
    """Preferred compilation/runtime trade-off; the accepted language never changes.

    Values compare equal to their numbers (``Optimization.BALANCED == 2``) but
    are not ints: parameters taking an ``Optimization`` refuse plain ints.
    Values are unhashable.
    """

    AUTO: ClassVar["Optimization"]
    FAST_BUILD: ClassVar["Optimization"]
    BALANCED: ClassVar["Optimization"]
    FAST_RUNTIME: ClassVar["Optimization"]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class BoundaryTriggerDetail:
    """Optional boundary-query metadata, built before compile returns.

    Compares equal to its number (NONE 0, TOKENS 1, EXACT 2); unhashable.
    """

    NONE: ClassVar["BoundaryTriggerDetail"]
    TOKENS: ClassVar["BoundaryTriggerDetail"]
    EXACT: ClassVar["BoundaryTriggerDetail"]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class ExactToken:
    """One exact model token, retaining its complete vocabulary identity.

    Made by ``Vocab.token``; bound to a KESG ``extern token`` with ``Grammar.bind``.
    """

    @property
    def id(self) -> int:
        """The token id."""

class ExactTokens:
    """A nonempty set of exact model tokens, retaining its vocabulary identity.

    Made by ``Vocab.tokens``; bound to a KESG ``extern token`` with ``Grammar.bind``.
    """

    @property
    def ids(self) -> List[int]:
        """The token ids, ascending."""

class Vocab:
    """A model's vocabulary: token id to the token's bytes.

    ``len(vocab)`` is the number of tokens.
    """

    @staticmethod
    def from_dict(token_to_id: Dict[bytes, int]) -> "Vocab":
        """A vocabulary from token bytes to token id (the later key wins for a repeated id)."""
    @staticmethod
    def from_id_to_bytes(id_to_bytes: Dict[int, bytes]) -> "Vocab":
        """A vocabulary from token id to token bytes."""
    def token(self, id: int) -> ExactToken:
        """Resolve one exact token, preserving this complete vocabulary identity.

        Raises ValueError when ``id`` is not a token of this vocabulary.
        """
    def tokens(self, ids: Iterable[int]) -> ExactTokens:
        """Resolve a nonempty set of distinct exact token IDs.

        Raises ValueError for an empty list, a repeated id or an unknown id.
        """
    @property
    def llama_cpp_end_token_ids(self) -> List[int]:
        """End-of-generation ids of a llama.cpp model (empty for the dictionary constructors)."""
    def __len__(self) -> int: ...

GrammarValue = Union["Grammar", ExactToken, ExactTokens]

class Grammar:
    """Immutable grammar description with source-grammar or exact-token bindings.

    bind returns another description. compile produces a complete runnable
    Constraint. The constructors do not read the source: syntax errors
    surface from bind or compile as ValueError.
    """

    @staticmethod
    def from_ebnf(source: str) -> "Grammar":
        """Create a grammar from EBNF source text."""
    @staticmethod
    def from_lark(source: str) -> "Grammar":
        """Create a grammar from Lark source text."""
    @staticmethod
    def from_json_schema(schema: object) -> "Grammar":
        """Create a grammar from JSON Schema text or a JSON-serializable object."""
    @staticmethod
    def from_kesg(source: str) -> "Grammar":
        """Create a grammar from native KESG source text."""
    def bind(self, name: str, value: GrammarValue) -> "Grammar":
        """Return a new description with one declared slot bound. No compilation occurs.

        Only KESG grammars declare slots (``extern token NAME;``,
        ``extern grammar NAME;``). Raises ValueError for a name bound twice,
        an undeclared name or a slot of the other kind.
        """
    def compile(
        self,
        vocab: Vocab,
        *,
        end_tokens: Optional[Sequence[int]] = None,
        optimization: Optional[Optimization] = None,
        boundary_trigger: Optional[BoundaryTriggerDetail] = None,
    ) -> "Constraint":
        """Compile a closed, immediately runnable constraint for this vocabulary.

        end_tokens are reserved generation controls, allowed only at acceptance.
        Their policy is not inherited when the result is later embedded as a child.
        Other Python threads run while the compile works.
        """

class Constraint:
    """Compiled grammar constraint. Immutable, thread-safe."""

    def save(self, *, external_vocab: bool = False) -> bytes:
        """Serialize the compiled body and final termination policy as bytes.

        external_vocab=False embeds the vocabulary. With external_vocab=True,
        loading requires the exact same vocabulary mapping, not just its size.
        """
    @staticmethod
    def load(data: bytes, vocab: Optional[Vocab] = None) -> "Constraint":
        """Read a saved constraint.

        With ``vocab`` the result is bound to exactly that vocabulary (a
        mismatch raises ValueError); bytes saved with ``external_vocab=True``
        need it.
        """
    def start(self) -> "ConstraintState":
        """A new state at the start of a sequence; it keeps this constraint alive."""
    def mask_len(self) -> int:
        """The number of 32-bit words a mask buffer needs (token t: bit t % 32 of word t // 32)."""

class ConstraintState:
    """Mutable per-sequence parse state."""

    def clone(self) -> "ConstraintState":
        """Copy this sequence's exact parser state without sharing mutable state."""
    def mask(self, size: Optional[int] = None) -> npt.NDArray[np.bool_]:
        """The allowed tokens as a new bool array of ``size`` elements.

        ``size`` defaults to the constraint's largest token id + 1 and may
        not be smaller than that.
        """
    def fill_mask(self, bitmask: npt.NDArray[np.int32]) -> None:
        """Write the allowed-token mask into a one-dimensional, contiguous,
        writable int32 array of at least ``mask_len()`` words, in place.

        Token t is bit t % 32 of word t // 32 (bit 31 reads back negative);
        words past ``mask_len()`` are set to zero.
        """
    def commit_token(self, token_id: int) -> None:
        """Advance by one token. Raises ValueError ("Constraint state error: ...")
        when the token is not allowed or the sequence has terminated."""
    def commit_bytes(self, data: bytes) -> None:
        """Advance by raw bytes, as if tokens spelling them were committed."""
    def is_rejected(self) -> bool:
        """True once no parse of the text so far remains."""
    def forced(self) -> List[int]:
        """The token ids the grammar forces next, in order; the state is unchanged."""
    def is_accepting(self) -> bool:
        """True when the text so far is a complete sentence of the grammar."""

class _InternalModule:
    def vocab_stats(self, vocab: Vocab) -> Dict[str, int]: ...
    def vocab_prefix_tree_stats(self, vocab: Vocab) -> Dict[str, Any]: ...
    def compile_grammar_def_json(self, grammar_def_json: str, vocab: Vocab) -> Constraint: ...
    def dump_json_schema_grammar_kesg(self, schema_json: str) -> str:
        """The grammar a JSON Schema lowers to, as KESG text."""
    def auto_json_schema_shape_counts(self, schema: str) -> List[int]:
        """Eleven size and shape counts of a JSON Schema document, in order:
        values, objects, arrays, scalars, listed properties, characters of
        their names, "string"/"number"/"array" types, pattern characters and
        the largest maxLength (capped at 1e9)."""

_internal: _InternalModule
