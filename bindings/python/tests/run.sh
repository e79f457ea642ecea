#!/usr/bin/env bash
# Runs the package's tests: run.sh PYTHON LIBRARY [PYTEST ARGS...], the
# package imported from its source tree, the library from LIBRARY. Started
# by tests/e2e/harness.sh (local mode), whose server the tests use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=$1
library=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
if ! [ -x "$python" ]; then
  echo "SKIPPED: $python is missing (Debian's python3; scripts/setup.sh installs it)" >&2
  exit 77
fi
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "SKIPPED: pytest is missing for $python (Debian's python3-pytest; scripts/setup.sh installs it)" >&2
  exit 77
fi
export VIZEDURURID_LIBRARY=$library
export PYTHONPATH=$here/../src${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1 QVR_TRACE=off
cd "$here"
exec "$python" -m pytest -p no:cacheprovider -q -rs "$@" "$here"
