"""Identifiers, containers and scans through the companion library."""

from __future__ import annotations

import fcntl
import gc
import hashlib
import os
import random
import shutil
from pathlib import Path
from typing import Dict, List

import pytest

import vizedururid as vz
from conftest import KEY, python

MIB = 1 << 20
RECORD = vz.FileRecord(filecode="PY-1", copyno=2, aux_value=-7, data1=b"\x01\x02")


def document(path: Path, size: int, seed: int = 1) -> bytes:
    data = random.Random(seed).randbytes(size)
    path.write_bytes(data)
    return data


def container(path: Path, size: int = 3 * 4096 + 100, seed: int = 2) -> bytes:
    data = document(path, size, seed)
    assert vz.protect(path, RECORD, header_key=KEY) is True
    return data


def test_round_trip_of_a_10_mib_document(tmp_path: Path) -> None:
    doc = tmp_path / "report ten.bin"
    data = document(doc, 10 * MIB)
    inode = doc.stat().st_ino
    ident = vz.identify(doc, header_key=KEY)  # the key set by argument before first use
    assert ident.startswith("F0") and len(ident) == 36

    assert vz.protect(doc, RECORD) is True
    wrapped = doc.read_bytes()
    assert data[:4096] not in wrapped and len(wrapped) > len(data)
    tag = vz.read_tag(doc)
    assert (tag.filecode, tag.copyno, tag.aux_value, tag.filesize, tag.ident) == (
        "PY-1", 2, -7, 10 * MIB, ident)
    assert tag.data1[:3] == b"\x01\x02\x00"
    assert vz.identify(doc) == ident

    digest = hashlib.sha256()
    with vz.open(doc) as f:
        while piece := f.read(100_000):
            digest.update(piece)
        assert f.read() == b""
    assert digest.digest() == hashlib.sha256(data).digest()

    vz.unprotect(doc)
    assert doc.read_bytes() == data
    assert doc.stat().st_ino == inode
    with pytest.raises(vz.NotAContainer) as e:
        vz.read_tag(doc)
    assert (e.value.function, e.value.code) == ("qvrapi_file_readtag", -2)


def test_protect_rekeys_a_container(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    data = container(doc)
    before = doc.read_bytes()
    assert vz.protect(doc, vz.FileRecord(filecode="PY-2", copyno=9)) is False
    assert doc.read_bytes() != before  # a new content key
    tag = vz.read_tag(doc)  # the tag keeps its record
    assert (tag.filecode, tag.copyno, tag.filesize) == ("PY-1", 2, len(data))
    with vz.open(doc) as f:
        assert f.read() == data


def test_open_streams_and_stops_when_closed(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    data = container(doc, 10 * MIB)
    f = vz.open(doc)
    assert f.read(10) == data[:10]
    raw = f.raw
    # The library cannot have finished: it waits for the reader with at
    # most a few pieces handed over.
    assert raw._thread.is_alive()
    assert len(raw._pipe._items) <= 4
    f.close()
    assert not raw._thread.is_alive()
    with pytest.raises(ValueError):
        f.read(1)
    # A reader dropped without closing stops the library as well.
    g = vz.open(doc)
    g.read(1)
    thread = g.raw._thread
    del g
    gc.collect()
    assert not thread.is_alive()


def test_open_refuses_a_chunk_changed_after_it_verified(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    data = container(doc, 2 * MIB)
    with vz.open(doc) as f:
        got = f.read(1)  # both passes have started: the library waits on the reader
        size = doc.stat().st_size
        with doc.open("r+b") as w:  # a byte of the last chunk
            w.seek(size - 10)
            byte = w.read(1)
            w.seek(size - 10)
            w.write(bytes([byte[0] ^ 0x55]))
        # Refused as damaged or changed, or as content that no longer
        # matches its tag.
        with pytest.raises((vz.ContainerError, vz.GeneralError)) as e:
            while piece := f.read(65536):
                got += piece
    assert e.value.function == "qvrx_open"
    assert data.startswith(got) and len(got) < len(data)


def test_a_damaged_container_gives_no_content(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    container(doc, 5 * 4096)
    with doc.open("r+b") as w:
        w.seek(1300 + 2 * 4126)  # inside the third chunk
        byte = w.read(1)
        w.seek(-1, os.SEEK_CUR)
        w.write(bytes([byte[0] ^ 1]))
    with pytest.raises(vz.DamagedContainer) as e:
        vz.read_tag(doc)
    assert e.value.code == -9
    with vz.open(doc) as f, pytest.raises(vz.DamagedContainer):
        f.read(1)


def make_tree(root: Path, outside: Path) -> Dict[str, str]:
    """Plain files, containers, an empty file and nested folders; the
    identifiers each should scan to."""
    (root / "a" / "b").mkdir(parents=True)
    document(root / "plain one.txt", 5000, 3)
    document(root / "a" / "plain two", 70_000, 4)
    (root / "a" / "empty").write_bytes(b"")
    container(root / "a" / "b" / "wrapped", 9000, 5)
    container(root / "wrapped too", 100, 6)
    document(outside, 10, 7)
    (root / "a" / "link out").symlink_to(outside)
    return {str(p): vz.identify(p) for p in root.rglob("*") if p.is_file() and not p.is_symlink()}


def test_scan(tmp_path: Path) -> None:
    root = tmp_path / "tree"
    expected = make_tree(root, tmp_path / "outside")
    for threads in (0, 1, 3):
        found = list(vz.scan(root, threads=threads))
        # The link is reported, not followed: its target is never read.
        [link] = [r for r in found if r.error is not None]
        assert link.path == str(root / "a" / "link out") and link.ident == ""
        assert isinstance(link.error, vz.GeneralError) and not link.is_container
        assert {r.path: r.ident for r in found if r is not link} == expected, threads
        containers = {Path(r.path).name: r.record for r in found if r.is_container}
        assert set(containers) == {"wrapped", "wrapped too"}
        assert all(rec is not None and rec.filecode == "PY-1" for rec in containers.values())
        assert containers["wrapped"].filesize == 9000  # type: ignore[union-attr]
        assert all(r.record is None for r in found if not r.is_container)


def test_scan_reports_a_damaged_file_and_goes_on(tmp_path: Path) -> None:
    root = tmp_path / "tree"
    root.mkdir()
    container(root / "bad", 4 * 4096)
    with (root / "bad").open("r+b") as w:
        w.seek(1300 + 4126)
        byte = w.read(1)
        w.seek(-1, os.SEEK_CUR)
        w.write(bytes([byte[0] ^ 1]))
    document(root / "good", 10)
    found = {Path(r.path).name: r for r in vz.scan(root)}
    assert set(found) == {"bad", "good"}
    assert isinstance(found["bad"].error, vz.DamagedContainer) and found["bad"].ident == ""
    assert found["good"].error is None and found["good"].ident


def test_scan_can_be_left_early_and_fails_on_a_missing_folder(tmp_path: Path) -> None:
    root = tmp_path / "many"
    root.mkdir()
    for i in range(600):  # more than the hand-over holds
        (root / f"f{i}").write_bytes(b"x" * i)
    it = vz.scan(root, threads=2)
    first = next(it)
    assert first.path.startswith(str(root))
    it.close()  # the library's scan stops; nothing waits for a reader
    with pytest.raises(vz.GeneralError) as e:
        list(vz.scan(tmp_path / "no such folder"))
    assert e.value.function == "qvrx_scan"


def test_a_locked_document_is_busy(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    document(doc, 100)
    with doc.open("rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(vz.Busy) as e:
            vz.protect(doc, RECORD)
        assert e.value.code == -24
    assert vz.protect(doc, RECORD) is True


def test_a_document_of_4_gib_is_too_large(tmp_path: Path) -> None:
    doc = tmp_path / "huge"
    with doc.open("wb") as f:
        f.truncate(1 << 32)  # sparse
    with pytest.raises(vz.TooLarge) as e:
        vz.protect(doc, RECORD)
    assert e.value.code == -22 and doc.stat().st_size == 1 << 32


def test_progress_can_stop_unprotect(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    data = container(doc, 4 * MIB)
    calls: List[tuple] = []

    def progress(done: int, total: int) -> bool:
        calls.append((done, total))
        return True

    with pytest.raises(vz.Stopped) as e:
        vz.unprotect(doc, progress=progress)
    assert (e.value.function, e.value.code) == ("qvrx_unwrap", -30)
    assert calls and calls[0][1] > 0
    with vz.open(doc) as f:  # still the whole container
        assert f.read() == data


def test_an_exception_in_progress_stops_and_comes_back(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    container(doc, 1 * MIB)

    def progress(done: int, total: int) -> None:
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vz.unprotect(doc, progress=progress)
    assert vz.read_tag(doc).filesize == 1 * MIB


def test_a_document_changed_while_unprotected(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    container(doc, 2 * MIB)
    touched: List[int] = []

    def progress(done: int, total: int) -> None:
        # Someone else touches the document while the call reads it (its
        # content stays whole: only the change checks can see it).
        if not touched:
            st = doc.stat()
            os.utime(doc, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
            touched.append(done)

    with pytest.raises(vz.Changed) as e:
        vz.unprotect(doc, progress=progress)
    assert e.value.code == -25 and touched


def test_a_full_disk_fails_the_write(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    data = document(doc, 2 * MIB)
    # A file size limit stands in for a full disk: the temporary file cannot
    # grow past it.
    r = python(
        "import resource, signal, sys, vizedururid as vz\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n"
        "try:\n"
        f"    vz.protect({str(doc)!r}, vz.FileRecord(filecode='X'), header_key={KEY!r})\n"
        "except vz.WriteFailed as e:\n"
        "    print(e.code, e.function)\n",
    )
    assert r.stdout.split() == ["-23", "qvrapi_file_writetag"], r.stderr
    assert doc.read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == ["doc"]  # no temporary file left


def test_the_header_key(tmp_path: Path) -> None:
    doc = tmp_path / "doc"
    container(doc)
    code = f"import vizedururid as vz\ntry:\n    vz.read_tag({str(doc)!r})\nexcept vz.NoHeaderKey as e:\n    print(e.code)\n"
    r = python(code, drop=["QVR_HEADER_KEY", "QVR_HEADER_KEY_FILE"])
    assert r.stdout.split() == ["-20"], r.stderr
    # Another key: the tag does not open.
    code = f"import vizedururid as vz\ntry:\n    vz.read_tag({str(doc)!r}, header_key='ffffffffffffffff')\nexcept vz.DamagedContainer as e:\n    print(e.code)\n"
    assert python(code).stdout.split() == ["-9"]
    # Read once, and then out of the environment: programs started from
    # here do not inherit the key.
    assert "QVR_HEADER_KEY" not in os.environ
    assert python("import os; print(os.environ.get('QVR_HEADER_KEY'))").stdout.split() == ["None"]
    # The key in use cannot change any more.
    vz.set_header_key(KEY.upper())
    with pytest.raises(RuntimeError):
        vz.set_header_key("ffffffffffffffff")
    with pytest.raises(ValueError):
        vz.set_header_key("0123")


def test_words_come_from_the_library() -> None:
    e = vz.errors.error("qvrapi_file_writetag", -24)
    assert isinstance(e, vz.Busy) and e.words and e.words != "result -24"
    assert e.words in str(e) and "qvrapi_file_writetag" in str(e)
    # The same number means another thing for another function.
    assert type(vz.errors.error("qvrapi_query_file", -2)) is vz.SpawnError
    assert type(vz.errors.error("qvrapi_file_readtag", -2)) is vz.NotAContainer
    assert vz.errors.error("qvrapi_query_file", -2).words != vz.errors.error(
        "qvrapi_file_readtag", -2).words


def test_the_library_is_found_on_the_loader_path(tmp_path: Path) -> None:
    lib = Path(os.environ["VIZEDURURID_LIBRARY"]).resolve()
    shutil.copy(lib, tmp_path / "libvizedururid_ext.so.0")
    r = python("import vizedururid as vz; print(vz.load_library()); print(vz.version())",
               env={"LD_LIBRARY_PATH": str(tmp_path)}, drop=["VIZEDURURID_LIBRARY"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0] == "libvizedururid_ext.so.0"
    r = python("import vizedururid as vz; vz.identify('/etc/hostname')",
               env={"VIZEDURURID_LIBRARY": str(tmp_path / "nothing.so")})
    assert r.returncode != 0 and "VIZEDURURID_LIBRARY" in r.stderr
    assert vz.version() == "0.1.0" and vz.core_version() == "0.1.0"
