#!/usr/bin/env bash
# Builds the Windows DLL and its tests (scripts/build-windows.sh) and runs the
# tests under Wine: a Wine prefix of its own in a temporary folder, no Wine
# debug output, and the Wine server stopped at the end on every path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
dir=${VZ_WIN_BUILD_DIR:-build-win}

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vz-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers, no desktop: console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
start=$(date +%s)
wineboot -i >/dev/null 2>&1 || true  # the prefix is made once (about 5 s)
echo "wine prefix ready in $(( $(date +%s) - start )) s"

jobs=$(nproc)
((jobs > 8)) && jobs=8
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
echo "windows tests: $(( $(date +%s) - start )) s under wine"
