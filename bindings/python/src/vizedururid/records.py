"""The library's records as dataclasses: integers in host order, text as str.

Text fields are NUL-terminated bytes in fixed widths; they are decoded as
UTF-8 with surrogateescape so that any bytes the server sent come back out
unchanged when a record is handed to the library again.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import socket
from dataclasses import dataclass, field
from typing import Optional

from . import _native
from .errors import VizedururidError


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def _put(name: str, value: str, width: int) -> bytes:
    raw = value.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"{name} holds a NUL character")
    if len(raw) >= width:
        raise ValueError(f"{name} is {len(raw)} bytes; at most {width - 1} fit")
    return raw


def _blob(name: str, value: bytes, width: int) -> bytes:
    if len(value) > width:
        raise ValueError(f"{name} is {len(value)} bytes; at most {width} fit")
    return bytes(value).ljust(width, b"\0")


def _s32(v: int) -> int:
    """A 32-bit field read back as signed."""
    return ctypes.c_int32(v).value


def from_network(v: int) -> int:
    """A signed 32-bit field that the library left in the server's order."""
    return _s32(socket.ntohl(v & 0xFFFFFFFF))


@dataclass
class LoginRecord:
    """Who is logged in; the tokens travel with every authenticated call."""

    userid: int
    username: str
    auth_id: str
    auth_code: str = field(repr=False)
    clientip: str

    @classmethod
    def _from_c(cls, r: _native.LoginRecord) -> "LoginRecord":
        return cls(r.userid, _text(r.username), _text(r.auth_id), _text(r.auth_code),
                   _text(r.clientip))


@dataclass
class FileRecord:
    """A document as the server and a container's tag know it."""

    filecode: str = ""
    copyno: int = 0
    filesize: int = 0
    ident: str = ""
    aux_value: int = 0
    data1: bytes = field(default=b"", repr=False)
    data2: bytes = field(default=b"", repr=False)

    @classmethod
    def _from_c(cls, r: _native.FileRecord, network: bool = False) -> "FileRecord":
        conv = from_network if network else _s32
        return cls(
            filecode=_text(r.filecode),
            copyno=conv(r.copyno),
            filesize=conv(r.filesize) & 0xFFFFFFFF,
            ident=_text(r.ident),
            aux_value=conv(r.aux_value),
            data1=bytes(r.data1),
            data2=bytes(r.data2),
        )

    def _to_c(self) -> _native.FileRecord:
        r = _native.FileRecord()
        r.filecode = _put("filecode", self.filecode, 20)
        r.copyno = self.copyno
        r.filesize = self.filesize
        ctypes.memmove(r.data1, _blob("data1", self.data1, 512), 512)
        r.ident = _put("ident", self.ident, 40)
        ctypes.memmove(r.data2, _blob("data2", self.data2, 616), 616)
        r.aux_value = self.aux_value
        return r


@dataclass
class DeviceRecord:
    """A device the server knows, and its wiping."""

    devname: str
    dev_value: int = 0
    wipe_state: int = 0
    wipe_arg: int = 0

    @classmethod
    def _from_c(cls, r: _native.DeviceRecord, converted: str) -> "DeviceRecord":
        # The library converts one field per call and leaves the others as
        # the server sent them (big-endian).
        def value(name: str) -> int:
            v = int(getattr(r, name))
            return v if name == converted else from_network(v)

        return cls(_text(r.devname), value("dev_value"), value("wipe_state"), value("wipe_arg"))


@dataclass(frozen=True)
class Thumbprint:
    """A journal entry's number and the thumbprint that stamps it."""

    number: int
    hex: str

    @property
    def time(self) -> _dt.datetime:
        """The client's clock when the entry was made, from the thumbprint's
        time bytes (raw bytes 4, 9, 14 and 19, big-endian)."""
        raw = bytes.fromhex(self.hex)
        seconds = int.from_bytes(bytes(raw[5 * i + 4] for i in range(4)), "big", signed=True)
        return _dt.datetime.fromtimestamp(seconds, _dt.timezone.utc)

    def __str__(self) -> str:
        return self.hex


@dataclass(frozen=True)
class ScanResult:
    """One file a scan found: its identifier, and for a container its
    record; error is set (and ident empty) when the file could not be
    identified."""

    path: str
    ident: str
    is_container: bool
    record: Optional[FileRecord]
    error: Optional[VizedururidError] = None
