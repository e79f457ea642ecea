"""The server calls against zkqvrctl's seeded store, through vsh-local."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
from pathlib import Path
from typing import Dict

import pytest

import vizedururid as vz
from conftest import ANN, DOC1, DOC2, EnvVar


def store_rows(harness: Dict[str, str], what: str) -> list:
    out = subprocess.run([harness["QVR_E2E_ZKQVRCTL"], "--store", harness["QVR_E2E_STORE"], what],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_online_login(server: vz.Server) -> None:
    s = server.login(*ANN)
    assert (s.record.userid, s.record.username, s.record.clientip) == (101, "ann", "127.0.0.1")
    assert len(s.record.auth_id) == 23 and len(s.record.auth_code) == 9
    assert "auth_code" not in repr(s.record)  # a token is not shown
    assert server.login("ben", "b3n's pass").record.userid == 102
    for user, password in [("ann", "open sesame 2"), ("nobody", ANN[1])]:
        with pytest.raises(vz.LoginFailed) as e:
            server.login(user, password)
        assert (e.value.function, e.value.code) == ("qvrapi_login", -1)
        assert isinstance(e.value, vz.GeneralError) and e.value.words


def test_offline_login_with_the_server_stopped(server: vz.Server, ann: vz.Session,
                                               harness: Dict[str, str]) -> None:
    identity = Path(os.environ["CONF_DIR"]) / "id-ann"
    ann.generate_id(ANN[1])
    assert identity.stat().st_mode & 0o777 == 0o600
    ctl = harness["QVR_E2E_CTL"].split()
    subprocess.run(ctl + ["stop"], check=True)
    try:
        with pytest.raises(vz.ReplyError) as e:  # the server is really gone
            ann.devices()
        assert (e.value.function, e.value.code) == ("qvrapi_list_devices", -3)
        offline = server.login(*ANN)
        assert offline.record == ann.record
        assert bytes(offline._r) == bytes(ann._r)
        with pytest.raises(vz.LoginFailed):
            server.login("ann", "wrong")
    finally:
        identity.unlink()
        subprocess.run(ctl + ["start"], check=True)


def test_query_file(ann: vz.Session) -> None:
    r = ann.query_file(DOC1)
    assert r is not None
    assert (r.filecode, r.copyno, r.filesize, r.aux_value, r.ident) == ("DOC-1", 3, 4096, 77, DOC1)
    assert r.data1[:3] == b"\xc0\xff\xee" and len(r.data1) == 512
    assert r.data2[:2] == b"\x00\xff" and len(r.data2) == 616
    assert ann.query_file("F0000000000000000000000000000000beef") is None


def test_list_files_of_directories_with_awkward_names(ann: vz.Session) -> None:
    [r] = ann.list_files("/srv/docs/$HOME;`id` dir")
    assert (r.filecode, r.copyno, r.filesize, r.ident) == ("DOC-2", 1, 10, DOC2)
    assert [r.filecode for r in ann.list_files("/srv/docs/")] == ["DOC-3", "DOC-1"]
    assert ann.list_files("/srv/none") == []
    # More records than the first buffer holds: all of them come back.
    bulk = ann.list_files("/bulk/folder 0003")
    assert len(bulk) == 80
    assert {r.filecode for r in bulk} == {f"BULK-{i:04d}" for i in range(3, 801, 10)}
    assert all(r.aux_value < 0 and r.copyno > 0 for r in bulk)  # host order


def test_query_device_comes_in_host_order(server: vz.Server) -> None:
    records = server.query_device("usb stick 1")
    assert [(r.filecode, r.copyno, r.filesize, r.aux_value) for r in records] == [
        ("DOC-2", 1, 10, 0), ("DOC-1", 3, 4096, 77)]
    assert server.query_device("no such device") == []


def test_devices_and_their_wiping(ann: vz.Session, harness: Dict[str, str]) -> None:
    devices = ann.devices()
    assert [(d.devname, d.dev_value) for d in devices] == [
        ("C:", 12), ("sd;card", -13), ("usb stick 1", 11)]
    wanted = [vz.DeviceRecord("usb stick 1", wipe_arg=5), vz.DeviceRecord("sd;card", wipe_arg=-1)]
    steps = [(vz.WipeAction.START, 1), (vz.WipeAction.POLL, 2), (vz.WipeAction.CANCEL, 4),
             (vz.WipeAction.START, 1), (vz.WipeAction.POLL, 2), (vz.WipeAction.POLL, 3),
             (vz.WipeAction.CANCEL, 3)]
    for action, state in steps:
        got = ann.wipe_devices(wanted, action)
        assert [(d.devname, d.wipe_state) for d in got] == [
            ("usb stick 1", state), ("sd;card", state)], action
    # Every field in host order, whichever one the library converted.
    assert [(d.dev_value, d.wipe_arg) for d in got] == [(11, 5), (-13, -1)]
    assert ann.wipe_devices([], vz.WipeAction.POLL) == []


def test_wipe_file_gives_the_servers_number(ann: vz.Session) -> None:
    first = ann.wipe_file("/home/u/we ird $PATH;`id` 'x'.txt")
    assert ann.wipe_file("C:\\Users\\u\\a b;c.doc") > first > 0


def test_journal_gives_the_thumbprint_and_its_time(ann: vz.Session,
                                                    harness: Dict[str, str]) -> None:
    record = ann.query_file(DOC1)
    assert record is not None
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    t = ann.journal(record, 6)
    after = dt.datetime.now(dt.timezone.utc)
    assert t.number > 0 and len(t.hex) == 40 and str(t) == t.hex
    assert before <= t.time <= after and t.time.tzinfo is not None
    row = store_rows(harness, "journal")[-1]
    assert (row["id"], row["thumbprint"], row["userid"], row["filecode"], row["copyno"],
            row["operation"]) == (t.number, t.hex, 101, "DOC-1", 3, 6)
    # Someone else's row is refused by the server.
    other = vz.Session(ann.server, type(ann._r).from_buffer_copy(ann._r))
    other._r.userid = 102
    with pytest.raises(vz.ReplyError):
        other.journal(record, 6)


def test_config_is_a_mapping(ann: vz.Session) -> None:
    ann.config["retention"] = "31"
    ann.config.update({"colour; drop": "blue $green `x`", "mode": "strict"})
    got = dict(ann.config)
    assert {k: got[k] for k in ("colour; drop", "mode", "retention")} == {
        "colour; drop": "blue $green `x`", "mode": "strict", "retention": "31"}
    assert ann.config["retention"] == "31" and len(ann.config) == len(got) and "mode" in ann.config
    with pytest.raises(KeyError):
        ann.config["no such item"]
    with pytest.raises(TypeError):
        del ann.config["mode"]
    with pytest.raises(ValueError):  # a name that does not fit its 32-byte field
        ann.config["x" * 32] = "1"


def test_config_update_beyond_one_command(ann: vz.Session) -> None:
    # 60 items are more statements than one command takes; all arrive.
    items = {f"bulk item {i:02d}": f"value {i:02d} " + "v" * 15 for i in range(60)}
    ann.config.update(items)
    got = dict(ann.config)
    assert all(got[k] == v for k, v in items.items())


def test_download_report(ann: vz.Session, tmp_path: Path) -> None:
    local = tmp_path / "documents report.csv"
    ann.download_report("documents", local)
    text = local.read_text()
    assert len(text) > 65536  # several pieces
    assert "/srv/docs/$HOME;`id` dir/x y.txt,usb stick 1,DOC-2,1,10," in text
    with pytest.raises(vz.MissingReport) as e:
        ann.download_report("documents", tmp_path / "no such folder" / "r.csv")
    assert e.value.code == -77


def test_identity_package_round_trip(ann: vz.Session, tmp_path: Path) -> None:
    conf = Path(os.environ["CONF_DIR"])
    ann.generate_id(ANN[1])
    try:
        original = (conf / "id-ann").read_bytes()
        vz.pack_identity("ann", tmp_path / "ann.pkg")
        (conf / "id-ann").unlink()
        vz.unpack_identity(tmp_path / "ann.pkg")
        assert (conf / "id-ann").read_bytes() == original
        with pytest.raises(vz.GeneralError):
            vz.unpack_identity(tmp_path / "no such package")
    finally:
        (conf / "id-ann").unlink(missing_ok=True)


@pytest.mark.parametrize(
    "call,kind,code",
    [
        # A value the library refuses before anything runs.
        (lambda s: s.list_files('/srv/"quoted"'), vz.GeneralError, -1),
        (lambda s: s.wipe_devices(["usb"], 4), vz.GeneralError, -1),  # type: ignore[arg-type]
    ],
)
def test_refused_values(ann: vz.Session, call, kind, code) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(kind) as e:
        call(ann)
    assert type(e.value) is kind and e.value.code == code


def test_no_client_to_start(ann: vz.Session, env_var: EnvVar, tmp_path: Path) -> None:
    env_var.set("PATH", str(tmp_path))  # no vsh on it
    with pytest.raises(vz.SpawnError) as e:
        ann.query_file(DOC1)
    assert (e.value.function, e.value.code) == ("qvrapi_query_file", -2)


def test_a_client_that_never_answers(ann: vz.Session, env_var: EnvVar, tmp_path: Path) -> None:
    vsh = tmp_path / "vsh"
    vsh.write_text("#!/bin/sh\nexec sleep 60\n")
    vsh.chmod(0o755)
    env_var.set("PATH", f"{tmp_path}:{os.environ['PATH']}")
    env_var.set("QVR_TIMEOUT", "1")
    with pytest.raises(vz.ChannelTimeout) as e:
        ann.devices()
    assert e.value.code == -5 and isinstance(e.value, vz.ChannelError)


def test_arguments_with_a_nul_are_refused(server: vz.Server) -> None:
    with pytest.raises(ValueError):
        server.login("ann\0x", ANN[1])
    with pytest.raises(ValueError):
        vz.FileRecord(filecode="a\0b")._to_c()
