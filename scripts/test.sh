#!/usr/bin/env bash
# Sets up, builds and runs the tests. With --sanitize: the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_WERROR=ON -DVZ_STATIC=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DVZ_BENCH=OFF -DVZ_WERROR=ON -DVZ_STATIC=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" "${flags[@]}"
cmake --build "$dir" -j"${JOBS:-$(nproc)}"
ctest --test-dir "$dir" --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 600
