"""The local side: identifiers, containers and scans; no server."""

from __future__ import annotations

import ctypes
import io
import os
import re
import threading
from collections import deque
from typing import Any, Callable, Deque, Generator, Optional, Tuple

from . import _args, _native
from .errors import VizedururidError, check, error
from .records import FileRecord, ScanResult

Progress = Callable[[int, int], Optional[bool]]
"""Called with (bytes done, bytes in all); returning True stops the call,
which then raises Stopped."""

_KEY = "QVR_HEADER_KEY"
_key_lock = threading.Lock()
_key_read: Optional[str] = None  # what the setting held at the first container call
_key_taken = False


def set_header_key(key: str) -> None:
    """Sets the header key (16 hexadecimal digits) for this process. The
    library reads the setting once, at its first container call, which is
    made here at once; the key is then taken out of the environment again,
    so that programs this process starts do not inherit it. After that only
    the same key is accepted."""
    global _key_taken, _key_read
    if not re.fullmatch(r"[0-9A-Fa-f]{16}", key):
        raise ValueError("a header key is 16 hexadecimal digits")
    with _key_lock:
        if _key_taken:
            if (_key_read or "").lower() != key.lower():
                raise RuntimeError(
                    "the library read the header key at its first container call; "
                    "it cannot change in this process"
                )
            return
        lib = _native.lib()
        had = os.environ.get(_KEY)
        os.environ[_KEY] = key
        try:
            # readtag reads the setting before it looks at the path.
            lib.qvrapi_file_readtag(b"", ctypes.byref(_native.FileRecord()))
        finally:
            if had is None:
                del os.environ[_KEY]
            else:
                os.environ[_KEY] = had
        _key_taken = True
        _key_read = key


def _container_call(header_key: Optional[str]) -> _native.Library:
    global _key_taken, _key_read
    if header_key is not None:
        set_header_key(header_key)
    with _key_lock:
        if not _key_taken:  # the setting as the host left it
            _key_taken = True
            _key_read = os.environ.get(_KEY)
    return _native.lib()


def identify(path: _args.PathArg, *, header_key: Optional[str] = None) -> str:
    """The file identifier of a plain file or of a container's content."""
    lib = _container_call(header_key)
    out = ctypes.create_string_buffer(_native.IDENT_SIZE)
    check("qvrapi_file_identify", lib.qvrapi_file_identify(_args.path("path", path), out))
    return out.value.decode("ascii")


def device_identify(device: str) -> str:
    """The device identifier of a device string."""
    out = ctypes.create_string_buffer(_native.IDENT_SIZE)
    check("qvrapi_device_identify",
          _native.lib().qvrapi_device_identify(_args.text("device", device), out))
    return out.value.decode("ascii")


def read_tag(path: _args.PathArg, *, header_key: Optional[str] = None) -> FileRecord:
    """A container's record, after its content was checked against it."""
    lib = _container_call(header_key)
    out = _native.FileRecord()
    check("qvrapi_file_readtag", lib.qvrapi_file_readtag(_args.path("path", path),
                                                          ctypes.byref(out)))
    return FileRecord._from_c(out)


def protect(path: _args.PathArg, record: FileRecord, *, header_key: Optional[str] = None) -> bool:
    """Wraps a plain document into a container in place, its tag holding
    record (size and identifier computed): True. A container is re-keyed
    instead (a new content key, the tag's record kept): False."""
    lib = _container_call(header_key)
    r = record._to_c()
    rc = check("qvrapi_file_writetag", lib.qvrapi_file_writetag(_args.path("path", path),
                                                                 ctypes.byref(r)))
    return rc == 1


class _Progress:
    """A Python progress callback as the C one; an exception in it stops
    the call and is raised again after it."""

    def __init__(self, progress: Optional[Progress]) -> None:
        self.progress = progress
        self.raised: Optional[BaseException] = None
        self.c = _native.PROGRESS_FN(self._call) if progress else _native.NO_PROGRESS

    def _call(self, _ctx: Any, done: int, total: int) -> int:
        try:
            return 1 if self.progress and self.progress(done, total) else 0
        except BaseException as e:  # noqa: B902 - handed back to the caller's thread
            self.raised = e
            return 1

    def check(self, function: str, rc: int) -> int:
        if self.raised is not None:
            raise self.raised
        return check(function, rc)


def unprotect(path: _args.PathArg, *, progress: Optional[Progress] = None,
              header_key: Optional[str] = None) -> None:
    """Turns a container back into its plain document, in place."""
    lib = _container_call(header_key)
    p = _Progress(progress)
    p.check("qvrx_unwrap", lib.qvrx_unwrap(_args.path("path", path), p.c, None))


def open_to_file(path: _args.PathArg, out_path: _args.PathArg, *,
                 progress: Optional[Progress] = None,
                 header_key: Optional[str] = None) -> None:
    """Writes a container's verified plain content to out_path (mode 0600,
    in place only when complete)."""
    lib = _container_call(header_key)
    p = _Progress(progress)
    p.check("qvrx_open_to_file", lib.qvrx_open_to_file(
        _args.path("path", path), _args.path("out_path", out_path), p.c, None))


class _Pipe:
    """A bounded hand-over from the library's thread to the reader: the
    producer waits while it is full, and learns when the reader has gone."""

    def __init__(self, capacity: int) -> None:
        self._items: Deque[Any] = deque()
        self._capacity = capacity
        self._cond = threading.Condition()
        self._closed = False
        self._done = False
        self._end: Any = None

    def put(self, item: Any) -> bool:
        with self._cond:
            while len(self._items) >= self._capacity and not self._closed:
                self._cond.wait()
            if self._closed:
                return False
            self._items.append(item)
            self._cond.notify_all()
            return True

    def finish(self, end: Any) -> None:
        with self._cond:
            self._done = True
            self._end = end
            self._cond.notify_all()

    def get(self) -> Tuple[bool, Any]:
        """(True, item), or (False, what finish was given) at the end."""
        with self._cond:
            while not self._items and not self._done:
                self._cond.wait()
            if self._items:
                item = self._items.popleft()
                self._cond.notify_all()
                return True, item
            return False, self._end

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._items.clear()
            self._cond.notify_all()


class _VerifiedReader(io.RawIOBase):
    """The verified plain content of a container, read as it is verified:
    the library's qvrx_open runs in a thread of its own and hands each
    piece over a bounded pipe, so that at most a few pieces are held."""

    def __init__(self, lib: _native.Library, path: bytes, name: str) -> None:
        super().__init__()
        self.name = name
        self._pipe = _Pipe(4)
        self._piece = memoryview(b"")
        self._error: Optional[VizedururidError] = None
        self._eof = False
        self._sink = _native.SINK_FN(self._take)
        self._thread = threading.Thread(target=self._run, args=(lib, path),
                                        name=f"vizedururid open {name}", daemon=True)
        self._thread.start()

    def _take(self, _ctx: Any, data: Any, size: int) -> int:
        return 0 if self._pipe.put(ctypes.string_at(data, size)) else 1

    def _run(self, lib: _native.Library, path: bytes) -> None:
        end: Any = -1
        try:
            end = lib.qvrx_open(path, self._sink, None, _native.NO_PROGRESS, None)
        except BaseException as e:  # noqa: B902 - raised again in the reader's thread
            end = e
        finally:
            self._pipe.finish(end)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self.closed:
            raise ValueError("read of a closed file")
        view = memoryview(buffer).cast("B")
        while not self._piece:
            if self._error is not None:
                raise self._error
            if self._eof:
                return 0
            more, item = self._pipe.get()
            if more:
                self._piece = memoryview(item)
            else:
                self._thread.join()
                if isinstance(item, BaseException):
                    raise item
                if item < 0:
                    self._error = error("qvrx_open", item)
                    raise self._error
                self._eof = True
        n = min(len(view), len(self._piece))
        view[:n] = self._piece[:n]
        self._piece = self._piece[n:]
        return n

    def close(self) -> None:
        if not self.closed:
            # The sink refuses what comes next and the library stops.
            self._pipe.close()
            self._thread.join()
        super().close()


def open(path: _args.PathArg, *, header_key: Optional[str] = None) -> io.BufferedReader:  # noqa: A001
    """A binary file object over a container's verified plain content,
    streamed: each piece is read only after it verified. Reading raises the
    container's failure (DamagedContainer, Changed, ...) where it is met."""
    lib = _container_call(header_key)
    raw = _VerifiedReader(lib, _args.path("path", path), os.fsdecode(path))
    return io.BufferedReader(raw, buffer_size=1 << 16)


def scan(folder: _args.PathArg, *, threads: int = 0,
         header_key: Optional[str] = None) -> Generator[ScanResult, None, None]:
    """Every regular file under folder (links out of it are not followed),
    identified by at most threads threads (0: one per core), as found. A
    file that could not be identified, a link (never followed), and an
    entry replaced after the walk saw it (Changed) come with their error
    set. Closing the generator early stops the library's
    scan."""
    lib = _container_call(header_key)
    if threads < 0:
        raise ValueError("threads is 0 or more")
    pipe = _Pipe(256)

    def take(_ctx: Any, p: Any) -> int:
        item = p.contents
        status = item.status
        result = ScanResult(
            path=os.fsdecode(item.path),
            ident=item.ident.decode("ascii", "replace") if status == 0 else "",
            is_container=bool(item.is_container),
            record=FileRecord._from_c(item.record) if status == 0 and item.is_container else None,
            error=error("qvrx_scan", status) if status < 0 else None,
        )
        return 0 if pipe.put(result) else 1

    callback = _native.SCAN_FN(take)
    raw = _args.path("folder", folder)

    def run() -> None:
        end: Any = -1
        try:
            end = lib.qvrx_scan(raw, threads, callback, None)
        except BaseException as e:  # noqa: B902 - raised again in the reader's thread
            end = e
        finally:
            pipe.finish(end)

    worker = threading.Thread(target=run, name="vizedururid scan", daemon=True)
    worker.start()
    try:
        while True:
            more, item = pipe.get()
            if not more:
                worker.join()
                if isinstance(item, BaseException):
                    raise item
                if item < 0:
                    raise error("qvrx_scan", item)
                return
            yield item
    finally:
        pipe.close()
        worker.join()
