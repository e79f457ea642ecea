#!/usr/bin/env bash
# Builds libvizedururid.so (and the tests and benchmarks) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_WERROR=ON
cmake --build build -j"${JOBS:-$(nproc)}"
echo "built: $(ls build/libvizedururid.so*)"
