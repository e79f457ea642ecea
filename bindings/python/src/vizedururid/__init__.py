"""vizedururid: the managed-document service's client library for Python.

The package calls the companion library libvizedururid_ext (the 19 qvrapi_
functions and the qvrx_ ones) through ctypes. It is looked for where
VIZEDURURID_LIBRARY names it, then in the library folders of the prefix
this package is installed under, then on the system's loader path.

    import vizedururid as vz

    session = vz.Server("docs.example.org", 22).login("ann", password)
    record = session.query_file(vz.identify("report.txt"))
    vz.protect("report.txt", record, header_key=key)
    with vz.open("report.txt") as f:
        text = f.read()
"""

from __future__ import annotations

from typing import Optional

from . import _native
from .errors import (
    Busy,
    Changed,
    ChannelError,
    ChannelTimeout,
    ContainerError,
    DamagedContainer,
    GeneralError,
    LoginFailed,
    MissingReport,
    NoHeaderKey,
    NotAContainer,
    ReplyError,
    SpawnError,
    Stopped,
    TooLarge,
    VizedururidError,
    WriteFailed,
)
from .local import (
    device_identify,
    identify,
    open,
    open_to_file,
    protect,
    read_tag,
    scan,
    set_header_key,
    unprotect,
)
from .records import DeviceRecord, FileRecord, LoginRecord, ScanResult, Thumbprint
from .server import Config, Server, Session, WipeAction, pack_identity, unpack_identity

__version__ = "0.1.0"


def load_library(path: Optional[str] = None) -> str:
    """Loads the library now (from path, else where it is looked for) and
    gives the path it was loaded from. Optional: the first call loads it."""
    return _native.load(path).path


def version() -> str:
    """The companion library's version."""
    return str(_native.lib().qvrx_version_string().decode("ascii"))


def core_version() -> str:
    """The version of the core compiled into the companion."""
    return str(_native.lib().qvrx_core_version_string().decode("ascii"))


__all__ = [
    "Busy",
    "Changed",
    "ChannelError",
    "ChannelTimeout",
    "Config",
    "ContainerError",
    "DamagedContainer",
    "DeviceRecord",
    "FileRecord",
    "GeneralError",
    "LoginFailed",
    "LoginRecord",
    "MissingReport",
    "NoHeaderKey",
    "NotAContainer",
    "ReplyError",
    "ScanResult",
    "Server",
    "Session",
    "SpawnError",
    "Stopped",
    "Thumbprint",
    "TooLarge",
    "VizedururidError",
    "WipeAction",
    "WriteFailed",
    "core_version",
    "device_identify",
    "identify",
    "load_library",
    "open",
    "open_to_file",
    "pack_identity",
    "protect",
    "read_tag",
    "scan",
    "set_header_key",
    "unpack_identity",
    "unprotect",
    "version",
]
