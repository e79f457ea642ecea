#!/usr/bin/env bash
# Builds the thread test with ThreadSanitizer and runs it: with GCC (the
# default) the whole core and the shared library are instrumented, into
# build-tsan/; with CXX=clang++ the test links the static core, into
# build-tsan-clang/. Any race report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh
dir=build-tsan
case "${CXX:-}" in *clang*) dir=build-tsan-clang ;; esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TSAN=ON -DVZ_BENCH=OFF > /dev/null
# JOBS limits the parallel jobs; by default one a processor, at most 8.
jobs=${JOBS:-$(($(nproc) > 8 ? 8 : $(nproc)))}
cmake --build "$dir" -j"$jobs" --target test_threads
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$dir"/tests/reliability/test_threads
