"""kestrum: confine a language model's output to a formal language.

The native extension ``kestrum._kestrum`` does the work; this package
re-exports it.
"""

from . import _kestrum
from ._kestrum import *  # noqa: F401,F403

__version__ = _kestrum.__version__
__all__ = list(getattr(_kestrum, "__all__", []))
