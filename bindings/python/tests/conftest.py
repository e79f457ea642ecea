"""Fixtures: the server tests/e2e/harness.sh started (local mode, through
vsh-local), its seeded users, and the header key of the test process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, Iterator, Optional, Sequence

import pytest

import vizedururid as vz

KEY = "0123456789abcdef"  # the test deployment's header key
ANN = ("ann", "open sesame 1")
DOC1 = "F00123456789abcdef0123456789abcdef00"
DOC2 = "F0fedcba9876543210fedcba987654321001"
HERE = Path(__file__).resolve().parent
PACKAGE = HERE.parent


@pytest.fixture(scope="session")
def harness() -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k.startswith("QVR_E2E_")}
    if not env.get("QVR_E2E_MODE"):
        pytest.skip("not started by tests/e2e/harness.sh")
    return env


@pytest.fixture(scope="session")
def server(harness: Dict[str, str]) -> vz.Server:
    return vz.Server(harness["QVR_E2E_HOST"], int(harness["QVR_E2E_PORT"]))


@pytest.fixture
def ann(server: vz.Server) -> vz.Session:
    return server.login(*ANN)


@pytest.fixture
def env_var() -> Iterator["EnvVar"]:
    """Sets environment variables for one test and puts them back."""
    e = EnvVar()
    yield e
    e.restore()


class EnvVar:
    def __init__(self) -> None:
        self._saved: Dict[str, object] = {}

    def set(self, name: str, value: str) -> None:
        self._saved.setdefault(name, os.environ.get(name))
        os.environ[name] = value

    def restore(self) -> None:
        for name, value in self._saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = str(value)


def python(code: str, env: Optional[Dict[str, str]] = None, drop: Sequence[str] = (),
           **kw: Any) -> "subprocess.CompletedProcess[str]":
    """Runs code in a fresh interpreter (the header key is read once per
    process), with the package from the source tree."""
    full = dict(os.environ)
    full["PYTHONPATH"] = str(PACKAGE / "src")
    full.update(env or {})
    for k in drop:
        full.pop(k, None)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True,
                          text=True, timeout=120, **kw)
