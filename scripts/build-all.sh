#!/usr/bin/env bash
# Builds everything (library, tools, examples, tests, benchmarks) in each
# build type with GCC and with clang, warnings as errors, into
# build-all/<compiler>-<type>/. The tests are built, not run: scripts/test.sh
# runs them. --except-tested leaves out GCC's RelWithDebInfo and Debug, which
# scripts/test.sh and scripts/test.sh --sanitize have just built (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --fuzz  # with clang
except_tested=0
[ "${1:-}" = --except-tested ] && except_tested=1
for compiler in gcc clang; do
  if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  for type in Debug Release RelWithDebInfo; do
    if [ "$except_tested" = 1 ] && [ "$compiler" = gcc ] && [ "$type" != Release ]; then
      continue
    fi
    dir=build-all/$compiler-$type
    echo "== $compiler $type"
    CC=$cc CXX=$cxx cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type -DVZ_WERROR=ON > /dev/null
    cmake --build "$dir" -j"${JOBS:-$(nproc)}" > "$dir/build.log" 2>&1 || {
      tail -50 "$dir/build.log"
      echo "build failed: $compiler $type" >&2
      exit 1
    }
  done
done
echo "all builds passed"
