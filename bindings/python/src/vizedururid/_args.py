"""Arguments on their way into the library: C strings without NULs."""

from __future__ import annotations

import os
from typing import Union

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def text(name: str, value: Union[str, bytes]) -> bytes:
    """A text argument as the C string the library takes."""
    raw = value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"{name} holds a NUL character")
    return raw


def path(name: str, value: PathArg) -> bytes:
    """A path argument in the file system's encoding."""
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"{name} holds a NUL character")
    return raw
