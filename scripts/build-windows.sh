#!/usr/bin/env bash
# Cross-builds vizedururid.dll, its import library, vsh.exe and the Windows
# tests into build-win/ (installs mingw-w64, Wine and the GoogleTest sources
# where missing). Output: build-win/bin/vizedururid.dll and
# build-win/libvizedururid.dll.a.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
dir=${VZ_WIN_BUILD_DIR:-build-win}
# JOBS limits the parallel jobs; by default one a processor, at most 8.
jobs=${JOBS:-$(($(nproc) > 8 ? 8 : $(nproc)))}
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BENCH=OFF -DVZ_SERVER=OFF
cmake --build "$dir" -j"$jobs"
if [ -f "$dir/bin/vizedururid.dll" ]; then
  echo "built: $dir/bin/vizedururid.dll $(ls "$dir"/*.dll.a 2>/dev/null || true)"
fi
