"""The server's side: logging in and the calls a login allows."""

from __future__ import annotations

import ctypes
import enum
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, MutableMapping, Optional
from typing import Tuple, TypeVar, Union

from . import _args, _native
from .errors import check
from .records import DeviceRecord, FileRecord, LoginRecord, Thumbprint, _put

T = TypeVar("T")


class WipeAction(enum.IntEnum):
    START = 1
    POLL = 2
    CANCEL = 3


def _grow(call: Callable[[int], Tuple[int, List[T]]], start: int = 64) -> List[T]:
    """Runs a listing with a buffer that doubles until the reply fits (a
    full buffer may have cut the reply short)."""
    size = start
    while True:
        n, items = call(size)
        if n < size:
            return items[:n]
        size *= 2


class Server:
    """A management server, reached through vsh at host and port."""

    def __init__(self, host: str, port: Union[int, str] = 22) -> None:
        self.host = host
        self.port = str(port)
        self._h = _args.text("host", host)
        self._p = _args.text("port", self.port)

    def __repr__(self) -> str:
        return f"Server({self.host!r}, {self.port})"

    def login(self, user: str, password: str) -> "Session":
        """Logs user in: offline from the identity file in CONF_DIR when there
        is one for user, else on the server. Raises LoginFailed for a wrong
        password."""
        r = _native.LoginRecord()
        check(
            "qvrapi_login",
            _native.lib().qvrapi_login(
                self._h, self._p, _args.text("user", user), _args.text("password", password),
                ctypes.byref(r),
            ),
        )
        return Session(self, r)

    def query_device(self, device: str) -> List[FileRecord]:
        """The records of the documents the server knows on device (no login
        needed)."""
        lib = _native.lib()
        out = ctypes.POINTER(_native.FileRecord)()
        n = check(
            "qvrapi_query_device",
            lib.qvrapi_query_device(self._h, self._p, _args.text("device", device),
                                    ctypes.byref(out)),
        )
        try:
            return [FileRecord._from_c(out[i], network=True) for i in range(n)]
        finally:
            if out:
                lib.free(ctypes.cast(out, ctypes.c_void_p))


class Session:
    """A logged-in user on a server."""

    def __init__(self, server: Server, record: _native.LoginRecord) -> None:
        self.server = server
        self._r = record  # byte for byte as the library gave it
        self.record = LoginRecord._from_c(record)
        self.config: MutableMapping[str, str] = Config(self)

    def __repr__(self) -> str:
        return f"Session({self.server!r}, user={self.record.username!r})"

    @property
    def user(self) -> str:
        return self.record.username

    def _call(self, name: str, *args: object) -> int:
        fn = getattr(_native.lib(), name)
        return check(name, fn(self.server._h, self.server._p, ctypes.byref(self._r), *args))

    def generate_id(self, password: str) -> None:
        """Writes the identity file in CONF_DIR that lets this user log in
        offline with password."""
        check(
            "qvrapi_generate_id",
            _native.lib().qvrapi_generate_id(ctypes.byref(self._r),
                                             _args.text("password", password)),
        )

    def query_file(self, ident: str) -> Optional[FileRecord]:
        """The server's record of a file identifier, or None when it has
        none."""
        out = _native.FileRecord()
        # The library leaves the buffer untouched when the server has no
        # record: a pattern no record from the server has tells the two apart.
        ctypes.memset(ctypes.byref(out), 0xA5, ctypes.sizeof(out))
        before = bytes(out)
        self._call("qvrapi_query_file", _args.text("ident", ident), ctypes.byref(out))
        return None if bytes(out) == before else FileRecord._from_c(out)

    def list_files(self, path: str) -> List[FileRecord]:
        """The records the server has of a directory's documents."""
        p = _args.text("path", path)

        def call(size: int) -> Tuple[int, List[FileRecord]]:
            buf = (_native.FileRecord * size)()
            n = self._call("qvrapi_list_files", p, buf, size)
            return n, [FileRecord._from_c(buf[i]) for i in range(n)]

        return _grow(call)

    def wipe_file(self, path: str) -> int:
        """Has the server wipe a file; its number for the request."""
        return self._call("qvrapi_wipe_file", _args.text("path", path))

    def devices(self) -> List[DeviceRecord]:
        """The local devices the server knows."""

        def call(size: int) -> Tuple[int, List[DeviceRecord]]:
            buf = (_native.DeviceRecord * size)()
            n = self._call("qvrapi_list_devices", buf, size)
            return n, [DeviceRecord._from_c(buf[i], "dev_value") for i in range(n)]

        return _grow(call)

    def wipe_devices(
        self,
        devices: Iterable[Union[DeviceRecord, str]],
        action: WipeAction = WipeAction.START,
    ) -> List[DeviceRecord]:
        """Starts, polls or cancels the wiping of devices (records, whose
        wipe_arg goes with them, or names); the server's records of them."""
        wanted = [d if isinstance(d, DeviceRecord) else DeviceRecord(d) for d in devices]
        buf = (_native.DeviceRecord * max(len(wanted), 1))()
        for slot, d in zip(buf, wanted):
            slot.devname = _put("devname", d.devname, 72)
            slot.wipe_arg = d.wipe_arg
        n = self._call("qvrapi_wipe_devices", int(action), buf, len(wanted))
        return [DeviceRecord._from_c(buf[i], "wipe_state") for i in range(n)]

    def journal(self, record: FileRecord, operation: int) -> Thumbprint:
        """Journals an operation on a document; its entry's number and
        thumbprint."""
        r = record._to_c()
        out = ctypes.create_string_buffer(_native.THUMBPRINT_SIZE)
        n = self._call("qvrapi_operation_thumbprint", ctypes.byref(r), int(operation), out)
        return Thumbprint(n, out.value.decode("ascii"))

    def set_config(self, items: Mapping[str, str]) -> None:
        """Replaces configuration items, in as few commands as they fit."""
        # One command takes about 5,000 characters of statements and drops
        # the rest without saying; each batch here stays well below that.
        batches: List[List[Tuple[str, str]]] = [[]]
        used = 0
        for name, value in items.items():
            cost = 160 + 2 * len(name.encode()) + len(value.encode())
            if batches[-1] and used + cost > 4000:
                batches.append([])
                used = 0
            batches[-1].append((name, value))
            used += cost
        for batch in batches:
            if not batch:
                continue
            buf = (_native.ConfigItem * len(batch))()
            for slot, (name, value) in zip(buf, batch):
                slot.itemname = _put("item name", name, 32)
                slot.itemvalue = _put("item value", value, 32)
            self._call("qvrapi_set_config", buf, len(batch))

    def get_config(self) -> Dict[str, str]:
        """All configuration items, by name."""

        def call(size: int) -> Tuple[int, List[Tuple[str, str]]]:
            buf = (_native.ConfigItem * size)()
            n = self._call("qvrapi_get_config", buf, size)
            return n, [
                (_text(buf[i].itemname), _text(buf[i].itemvalue)) for i in range(n)
            ]

        return dict(_grow(call))

    def download_report(self, name: str, path: _args.PathArg) -> None:
        """Has the server produce report name and downloads it to path
        (replaced only when the download is complete)."""
        self._call("qvrapi_download_report", _args.text("report", name),
                   _args.path("path", path))


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


class Config(MutableMapping[str, str]):
    """The server's configuration as a mapping: every read asks the
    server, every assignment replaces the item there. Items cannot be
    removed (the server has no command for it)."""

    def __init__(self, session: Session) -> None:
        self._session = session

    def __getitem__(self, name: str) -> str:
        return self._session.get_config()[name]

    def __setitem__(self, name: str, value: str) -> None:
        self._session.set_config({name: value})

    def __delitem__(self, name: str) -> None:
        raise TypeError("the server has no command that removes a configuration item")

    def __iter__(self) -> Iterator[str]:
        return iter(self._session.get_config())

    def __len__(self) -> int:
        return len(self._session.get_config())

    def update(self, *args: Any, **kwargs: str) -> None:
        """Replaces the items given in as few commands as they fit."""
        self._session.set_config(dict(*args, **kwargs))

    def __repr__(self) -> str:
        return f"Config({self._session.get_config()!r})"


def pack_identity(user: Optional[str], path: _args.PathArg) -> None:
    """Writes a package holding user's identity file from CONF_DIR."""
    check(
        "qvrapi_pack_file",
        _native.lib().qvrapi_pack_file(None if user is None else _args.text("user", user),
                                       _args.path("path", path)),
    )


def unpack_identity(path: _args.PathArg) -> None:
    """Restores the identity files of a package into CONF_DIR."""
    check("qvrapi_unpack_file", _native.lib().qvrapi_unpack_file(_args.path("path", path)))
