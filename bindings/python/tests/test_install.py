"""The package installed as a user installs it (pip, offline, into a
virtual environment), the library beside that prefix, and the example run
from there against the server."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict

import pytest

from conftest import ANN, KEY, PACKAGE

EXAMPLE = PACKAGE.parent.parent / "examples" / "python" / "protect.py"


@pytest.fixture(scope="module")
def venv(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("install")
    source = root / "source"  # pip builds in the tree it is given: a copy
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                     "__pycache__"))
    env = root / "venv"
    # The system's site packages give setuptools and wheel to the build.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env)], check=True)
    r = subprocess.run([str(env / "bin" / "python"), "-m", "pip", "install", "--no-index",
                        "--no-build-isolation", "--no-cache-dir", "-q", str(source)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    # The library where `cmake --install` into the same prefix puts it.
    (env / "lib").mkdir(exist_ok=True)
    shutil.copy(Path(os.environ["VIZEDURURID_LIBRARY"]).resolve(),
                env / "lib" / "libvizedururid_ext.so.0")
    return env


def run(venv: Path, args: list, **kw: object) -> "subprocess.CompletedProcess[str]":
    env = {k: v for k, v in os.environ.items() if k not in ("VIZEDURURID_LIBRARY", "PYTHONPATH")}
    env.update(kw.pop("env", {}))  # type: ignore[arg-type]
    return subprocess.run([str(venv / "bin" / "python"), *args], env=env, capture_output=True,
                          text=True, timeout=300, cwd="/", **kw)  # type: ignore[call-overload]


def test_installed_package_finds_the_library_beside_its_prefix(venv: Path) -> None:
    r = run(venv, ["-c", "import vizedururid as vz, pathlib; print(vz.load_library()); "
                         "print(pathlib.Path(vz.__file__).parent)"])
    assert r.returncode == 0, r.stderr
    library, package = r.stdout.split("\n")[:2]
    assert Path(library) == venv / "lib" / "libvizedururid_ext.so.0"
    assert Path(package).is_relative_to(venv)  # the installed copy, not the source
    assert (Path(package) / "py.typed").is_file()


def test_the_example_protects_a_registered_document(venv: Path, harness: Dict[str, str],
                                                    tmp_path: Path) -> None:
    doc = tmp_path / "contract draft.txt"
    doc.write_text("the contract, draft three\n" * 400)
    r = run(venv, ["-c", f"import vizedururid as vz; print(vz.identify({str(doc)!r}))"])
    ident = r.stdout.strip()
    seed = tmp_path / "register.json"
    seed.write_text(json.dumps({"documents": [{
        "path": str(doc), "filecode": "DRAFT-3", "copyno": 4, "filesize": doc.stat().st_size,
        "ident": ident}]}))
    subprocess.run([harness["QVR_E2E_ZKQVRCTL"], "--store", harness["QVR_E2E_STORE"], "seed",
                    str(seed)], check=True, capture_output=True)
    args = [str(EXAMPLE), harness["QVR_E2E_HOST"], harness["QVR_E2E_PORT"], ANN[0], str(doc)]
    r = run(venv, args, input=ANN[1] + "\n", env={"QVR_HEADER_KEY": KEY})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"protected {doc} as DRAFT-3 copy 4 (10400 bytes)"
    assert lines[1].startswith("journal entry ")
    r = run(venv, ["-c", f"import vizedururid as vz; print(vz.read_tag({str(doc)!r}).filecode)"],
            env={"QVR_HEADER_KEY": KEY})
    assert r.stdout.strip() == "DRAFT-3"
    # The wrong password: the words, and a failure.
    r = run(venv, args, input="wrong\n", env={"QVR_HEADER_KEY": KEY})
    assert r.returncode == 1 and "qvrapi_login, -1" in r.stderr
