"""The companion library through ctypes: finding it, its records and the
prototypes of the functions the package calls."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, List, Optional

IDENT_SIZE = 37
THUMBPRINT_SIZE = 41

if sys.platform == "win32":
    _NAMES = ["vizedururid_ext.dll"]
    _LIBDIRS = ["bin", "lib"]
else:
    _NAMES = ["libvizedururid_ext.so.0", "libvizedururid_ext.so"]
    _LIBDIRS = ["lib", "lib64"]
    _multiarch = getattr(sys.implementation, "_multiarch", None)  # Debian's lib/<triplet>
    if _multiarch:
        _LIBDIRS.insert(1, "lib/" + _multiarch)


class LoginRecord(ctypes.Structure):
    _fields_ = [
        ("userid", ctypes.c_int32),
        ("username", ctypes.c_char * 66),
        ("auth_id", ctypes.c_char * 24),
        ("auth_code", ctypes.c_char * 10),
        ("clientip", ctypes.c_char * 32),
    ]


class FileRecord(ctypes.Structure):
    _fields_ = [
        ("filecode", ctypes.c_char * 20),
        ("copyno", ctypes.c_int32),
        ("filesize", ctypes.c_uint32),
        ("data1", ctypes.c_ubyte * 512),
        ("ident", ctypes.c_char * 40),
        ("data2", ctypes.c_ubyte * 616),
        ("aux_value", ctypes.c_int32),
    ]


class DeviceRecord(ctypes.Structure):
    _fields_ = [
        ("devname", ctypes.c_char * 72),
        ("dev_value", ctypes.c_int32),
        ("wipe_state", ctypes.c_int32),
        ("wipe_arg", ctypes.c_int32),
    ]


class ConfigItem(ctypes.Structure):
    _fields_ = [("itemname", ctypes.c_char * 32), ("itemvalue", ctypes.c_char * 32)]


class ScanItem(ctypes.Structure):
    _fields_ = [
        ("path", ctypes.c_char_p),
        ("status", ctypes.c_int),
        ("is_container", ctypes.c_int),
        ("ident", ctypes.c_char * IDENT_SIZE),
        ("record", FileRecord),
    ]


for _t, _size in ((LoginRecord, 136), (FileRecord, 1200), (DeviceRecord, 84), (ConfigItem, 64)):
    assert ctypes.sizeof(_t) == _size, _t.__name__

# QVR_CALL is cdecl on Windows too.
_FUNCTYPE = ctypes.CFUNCTYPE
PROGRESS_FN = _FUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)
NO_PROGRESS = PROGRESS_FN(0)  # a null pointer: no progress callback
SINK_FN = _FUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t)
SCAN_FN = _FUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ScanItem))

_c = ctypes.c_char_p
_i = ctypes.c_int
_P = ctypes.POINTER
_PROTOTYPES = {
    "qvrapi_login": (_i, [_c, _c, _c, _c, _P(LoginRecord)]),
    "qvrapi_generate_id": (_i, [_P(LoginRecord), _c]),
    "qvrapi_query_file": (_i, [_c, _c, _P(LoginRecord), _c, _P(FileRecord)]),
    "qvrapi_query_device": (_i, [_c, _c, _c, _P(_P(FileRecord))]),
    "qvrapi_list_files": (_i, [_c, _c, _P(LoginRecord), _c, _P(FileRecord), _i]),
    "qvrapi_wipe_file": (_i, [_c, _c, _P(LoginRecord), _c]),
    "qvrapi_list_devices": (_i, [_c, _c, _P(LoginRecord), _P(DeviceRecord), _i]),
    "qvrapi_wipe_devices": (_i, [_c, _c, _P(LoginRecord), _i, _P(DeviceRecord), _i]),
    "qvrapi_operation_thumbprint": (
        _i,
        [_c, _c, _P(LoginRecord), _P(FileRecord), _i, ctypes.c_char_p],
    ),
    "qvrapi_set_config": (_i, [_c, _c, _P(LoginRecord), _P(ConfigItem), _i]),
    "qvrapi_get_config": (_i, [_c, _c, _P(LoginRecord), _P(ConfigItem), _i]),
    "qvrapi_download_report": (_i, [_c, _c, _P(LoginRecord), _c, _c]),
    "qvrapi_pack_file": (_i, [_c, _c]),
    "qvrapi_unpack_file": (_i, [_c]),
    "qvrapi_file_identify": (_i, [_c, ctypes.c_char_p]),
    "qvrapi_device_identify": (_i, [_c, ctypes.c_char_p]),
    "qvrapi_file_readtag": (_i, [_c, _P(FileRecord)]),
    "qvrapi_file_writetag": (_i, [_c, _P(FileRecord)]),
    "qvrx_open": (_i, [_c, SINK_FN, ctypes.c_void_p, PROGRESS_FN, ctypes.c_void_p]),
    "qvrx_open_to_file": (_i, [_c, _c, PROGRESS_FN, ctypes.c_void_p]),
    "qvrx_unwrap": (_i, [_c, PROGRESS_FN, ctypes.c_void_p]),
    "qvrx_scan": (_i, [_c, ctypes.c_uint, SCAN_FN, ctypes.c_void_p]),
    "qvrx_strerror": (ctypes.c_char_p, [_c, _i]),
    "qvrx_version": (ctypes.c_long, []),
    "qvrx_version_string": (ctypes.c_char_p, []),
    "qvrx_core_version": (ctypes.c_long, []),
    "qvrx_core_version_string": (ctypes.c_char_p, []),
}


def candidates() -> List[str]:
    """Where the library is looked for, in order: VIZEDURURID_LIBRARY, the
    library folders of the prefix this package is installed under (and of
    the interpreter's prefixes), then the system's loader path by name."""
    named = os.environ.get("VIZEDURURID_LIBRARY")
    if named:
        return [named]
    here = Path(__file__).resolve().parent
    prefixes: List[Path] = []
    # <prefix>/lib/pythonX.Y/site-packages/vizedururid, or
    # <prefix>/lib/python3/dist-packages/vizedururid (Debian), or
    # <prefix>/Lib/site-packages/vizedururid (Windows).
    ups = list(here.parents)
    prefixes.extend(ups[i] for i in (3, 2) if i < len(ups))
    for p in (sys.prefix, sys.base_prefix):
        prefixes.append(Path(p))
    found: List[str] = []
    for prefix in dict.fromkeys(prefixes):
        for libdir in _LIBDIRS:
            for name in _NAMES:
                f = prefix / libdir / name
                if f.is_file():
                    found.append(str(f))
    found.extend(_NAMES)  # the loader's own search
    by_name = ctypes.util.find_library("vizedururid_ext")
    if by_name:
        found.append(by_name)
    return list(dict.fromkeys(found))


class Library:
    """The loaded companion and its prototypes (one attribute per function
    of _PROTOTYPES)."""

    def __getattr__(self, name: str) -> Any:  # the functions, set in __init__
        raise AttributeError(name)

    def __init__(self, path: Optional[str] = None) -> None:
        tried: List[str] = []
        handle = None
        for candidate in [path] if path else candidates():
            try:
                handle = ctypes.CDLL(candidate)
                break
            except OSError as e:
                tried.append(f"{candidate}: {e}")
        if handle is None:
            raise OSError(
                "libvizedururid_ext not found (set VIZEDURURID_LIBRARY to its path); tried:\n  "
                + "\n  ".join(tried)
            )
        self.handle = handle
        self.path: str = handle._name
        missing = []
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                fn = getattr(handle, name)
            except AttributeError:
                missing.append(name)
                continue
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        if any(name.startswith("qvrapi_") for name in missing):
            raise OSError(f"{self.path} is not the library: no {', '.join(missing)}")
        # The first library alone (19 exports) serves everything but the
        # companion's calls, which then say what is missing.
        self.companion = not missing
        for name in missing:
            setattr(self, name, _absent(self.path, name))
        self.free = _list_release()


def _absent(path: str, name: str) -> Callable[..., Any]:
    def call(*_: Any) -> Any:
        raise OSError(f"{path} has no {name}: it is not the companion library libvizedururid_ext")

    return call


def _list_release() -> Callable[[Any], None]:
    """How the device query's list is given back: free() on POSIX,
    GlobalFree() on Windows."""
    if sys.platform == "win32":
        fn = getattr(ctypes, "windll").kernel32.GlobalFree
        fn.argtypes = [ctypes.c_void_p]
        fn.restype = ctypes.c_void_p
        return lambda p: fn(p)
    libc = ctypes.CDLL(None)
    free = libc.free
    free.argtypes = [ctypes.c_void_p]
    free.restype = None

    def release(p: Any) -> None:
        free(p)

    return release


_lock = threading.Lock()
_library: Optional[Library] = None


def load(path: Optional[str] = None) -> Library:
    """The process's one companion, loaded at first use."""
    global _library
    with _lock:
        if _library is None:
            _library = Library(path)
        elif path is not None and Path(path).resolve() != Path(_library.path).resolve():
            raise RuntimeError(f"the library is already loaded from {_library.path}")
        return _library


def lib() -> Library:
    return _library if _library is not None else load()
