#!/usr/bin/env bash
# Builds the Windows DLL and its tests (scripts/build-windows.sh) and runs the
# tests under Wine: a Wine prefix of its own in a temporary folder, no Wine
# debug output, and the Wine server stopped at the end on every path.
# Then the cross check: the Windows build writes a container, an identity
# file and a package, and the Linux build's test (build/tests/test_vectors,
# from scripts/test.sh) opens them. With --cross-check a missing Linux build
# is an error; without, the check is then reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
cross_required=0
[ "${1:-}" = "--cross-check" ] && cross_required=1
bash scripts/build-windows.sh
dir=${VZ_WIN_BUILD_DIR:-build-win}
linux_vectors_test=build/tests/test_vectors

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vz-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers, no desktop: console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
vectors=$(mktemp -d "${TMPDIR:-/tmp}/vz-vectors-XXXXXX")
stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$vectors" "${installed:-}"
}
trap stop_wine EXIT
start=$(date +%s)
wineboot -i >/dev/null 2>&1 || true  # the prefix is made once (about 5 s)
echo "wine prefix ready in $(( $(date +%s) - start )) s"

# JOBS limits the parallel tests; by default one a processor, at most 8.
jobs=${JOBS:-$(($(nproc) > 8 ? 8 : $(nproc)))}
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
echo "windows tests: $(( $(date +%s) - start )) s under wine"

# The README's route for a program of one's own: install the build, link a
# host against the installed import library, run it with the DLL beside it.
installed=$(mktemp -d "${TMPDIR:-/tmp}/vz-win-install-XXXXXX")
cmake --install "$dir" --prefix "$installed" > /dev/null
x86_64-w64-mingw32-gcc-posix examples/identify.c -I "$installed/include" -L "$installed/lib" \
  -lvizedururid -o "$installed/bin/app.exe"
printf 'hello\n' > "$installed/letter.txt"
want="F0$(md5sum < "$installed/letter.txt" | cut -c1-32)06"
got=$(wine "$installed/bin/app.exe" "$(winepath -w "$installed/letter.txt")" | tr -d '\r')
case "$got" in
  "$want  "*) echo "installed tree: a host of one's own linked and ran under wine" ;;
  *) echo "installed tree: the host printed '$got', want '$want ...'" >&2; exit 1 ;;
esac

if [ -x "$linux_vectors_test" ]; then
  wine "$dir/bin/make_vectors.exe" "$(winepath -w "$vectors")"
  VZ_VECTOR_DIR="$vectors" "$linux_vectors_test"
  echo "cross check passed: files the Windows build wrote open in the Linux build"
elif ((cross_required)); then
  echo "cross check: no Linux build at $linux_vectors_test (run scripts/test.sh first)" >&2
  exit 1
else
  echo "cross check skipped: no Linux build at $linux_vectors_test (scripts/test.sh makes it)"
fi
