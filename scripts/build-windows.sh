#!/usr/bin/env bash
# Cross-builds vizedururid.dll, its import library, vsh.exe and the Windows
# tests into build-win/ (installs mingw-w64, Wine and the GoogleTest sources
# where missing). Output: build-win/bin/vizedururid.dll, its import library
# build-win/src/libvizedururid.dll.a and build-win/bin/vsh.exe; it prints
# where each is. `cmake --install build-win --prefix DIR` installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
dir=${VZ_WIN_BUILD_DIR:-build-win}
# JOBS limits the parallel jobs; by default one a processor, at most 8.
jobs=${JOBS:-$(($(nproc) > 8 ? 8 : $(nproc)))}
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BENCH=OFF -DVZ_SERVER=OFF
cmake --build "$dir" -j"$jobs"
for built in "$dir/bin/vizedururid.dll" "$dir/src/libvizedururid.dll.a" "$dir/bin/vsh.exe"; do
  [ -f "$built" ] || { echo "build-windows: $built was not built" >&2; exit 1; }
done
echo "built: $dir/bin/vizedururid.dll, its import library $dir/src/libvizedururid.dll.a," \
  "and $dir/bin/vsh.exe"
