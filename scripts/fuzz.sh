#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) into build-fuzz/
# and runs each for SECONDS (default 60), starting from its seeds in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/, never into the
# tree; a crash leaves its input in build-fuzz/crashes/ and fails the run.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVZ_FUZZ=ON -DVZ_TESTS=OFF -DVZ_BENCH=OFF > /dev/null
# JOBS limits the parallel jobs; by default one a processor, at most 8.
jobs=${JOBS:-$(($(nproc) > 8 ? 8 : $(nproc)))}
cmake --build build-fuzz -j"$jobs"
targets=(fuzz_reply fuzz_base64 fuzz_container fuzz_unpack fuzz_identity fuzz_records fuzz_server)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/crashes
failed=()
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  echo "== $t: ${seconds}s"
  if ! build-fuzz/fuzz/"$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix=build-fuzz/crashes/"$t"- "$work" "fuzz/corpus/$t" \
      > build-fuzz/"$t".log 2>&1; then
    failed+=("$t")
    tail -n 60 build-fuzz/"$t".log
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' build-fuzz/"$t".log | tail -n 2 || true
done
if ((${#failed[@]})); then
  echo "fuzzing found failures in: ${failed[*]} (inputs in build-fuzz/crashes/)"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, ${seconds}s each, no failure"
