"""Failures of the library's calls, as exceptions.

Every exception carries the C function that failed (``function``), the
number it returned (``code``) and the library's words for it (``words``,
from qvrx_strerror). The class says what kind of failure it was; the same
number means different things for different functions (-2 is "vsh could not
be started" for a server call and "not a container" for a container call),
which is why the class is chosen from both.
"""

from __future__ import annotations

from typing import Dict, Tuple, Type

from . import _native


class VizedururidError(Exception):
    """A call of the library failed."""

    def __init__(self, function: str, code: int, words: str) -> None:
        super().__init__(f"{function}: {words} ({code})")
        self.function = function
        self.code = code
        self.words = words


class GeneralError(VizedururidError):
    """-1: a refused argument or value, a reply of the wrong shape, a file
    that could not be used (see the function's own description)."""


class LoginFailed(GeneralError):
    """-1 from login: the password does not match (identity file or
    server), or the server's reply is not a login record."""


class ChannelError(VizedururidError):
    """The command channel to the server failed (out of memory, no input
    pipe; the subclasses for the rest)."""


class SpawnError(ChannelError):
    """-2 from a server call: the SSH client vsh could not be started."""


class ReplyError(ChannelError):
    """-3 from a server call: no valid reply (the server could not be
    reached, refused the command, or answered something else)."""


class ChannelTimeout(ChannelError):
    """-5: no complete reply within QVR_TIMEOUT seconds."""


class ContainerError(VizedururidError):
    """A container call failed."""


class NotAContainer(ContainerError):
    """-2 from a container call: the file is a plain file."""


class DamagedContainer(ContainerError):
    """-8, -9: a chunk could not be read or decrypted, or the tag does not
    open with the header key (damaged, or another key)."""


class NoHeaderKey(ContainerError):
    """-20: the header key setting is missing or malformed."""


class TooLarge(VizedururidError):
    """-22: a document of 2^32 bytes or more, or a report beyond 4 GiB."""


class WriteFailed(ContainerError):
    """-23: writing the temporary file failed, the document is unchanged;
    -21: copying the new content back failed, the document may be damaged
    and the temporary file beside it holds the complete content."""


class Busy(ContainerError):
    """-24: another call holds the file's lock."""


class Changed(ContainerError):
    """-25: someone else changed the file while the call read it."""


class MissingReport(VizedururidError):
    """-77: the downloaded report could not be created or is gone."""


class Stopped(VizedururidError):
    """-30: a progress callback asked to stop; -31: the content sink
    failed."""


_Table = Dict[int, Type[VizedururidError]]
_SERVER: _Table = {
    -1: GeneralError,
    -2: SpawnError,
    -3: ReplyError,
    -4: ChannelError,
    -5: ChannelTimeout,
    -11: ChannelError,
    -22: TooLarge,
    -77: MissingReport,
}
_CONTAINER: _Table = {
    -1: GeneralError,
    -2: NotAContainer,
    -8: DamagedContainer,
    -9: DamagedContainer,
    -20: NoHeaderKey,
    -21: WriteFailed,
    -22: TooLarge,
    -23: WriteFailed,
    -24: Busy,
    -25: Changed,
    -30: Stopped,
    -31: Stopped,
}
_LOCAL: _Table = {-1: GeneralError}  # identity files and packages

_BY_FUNCTION: Dict[str, _Table] = {
    "qvrapi_login": {**_SERVER, -1: LoginFailed},
    **{
        f: _SERVER
        for f in (
            "qvrapi_query_file",
            "qvrapi_query_device",
            "qvrapi_list_files",
            "qvrapi_wipe_file",
            "qvrapi_list_devices",
            "qvrapi_wipe_devices",
            "qvrapi_operation_thumbprint",
            "qvrapi_set_config",
            "qvrapi_get_config",
            "qvrapi_download_report",
        )
    },
    **{
        f: _CONTAINER
        for f in (
            "qvrapi_file_identify",
            "qvrapi_file_readtag",
            "qvrapi_file_writetag",
            "qvrx_open",
            "qvrx_open_to_file",
            "qvrx_unwrap",
            "qvrx_scan",
        )
    },
    **{f: _LOCAL for f in ("qvrapi_generate_id", "qvrapi_pack_file", "qvrapi_unpack_file")},
}


def words(function: str, code: int) -> str:
    """The library's words for a number a function returned."""
    try:
        text = _native.lib().qvrx_strerror(function.encode(), code)
    except OSError:  # the first library alone has no words
        return f"result {code}"
    return str(text.decode("utf-8", "replace")) if text else f"result {code}"


def error(function: str, code: int) -> VizedururidError:
    """The exception for a negative result of function."""
    kind = _BY_FUNCTION.get(function, {}).get(code, VizedururidError)
    return kind(function, code, words(function, code))


def check(function: str, code: int) -> int:
    """code when it is a success, else raises its exception."""
    if code < 0:
        raise error(function, code)
    return code


def classes() -> Tuple[Type[VizedururidError], ...]:
    """Every class a call can raise."""
    return tuple(
        sorted(
            {k for table in _BY_FUNCTION.values() for k in table.values()},
            key=lambda k: k.__name__,
        )
    )
