#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs every test: the unit and
# integration suites (plain and with AddressSanitizer+UBSan), the thread-sanitizer
# pass over the concurrent modules, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build and test (address + undefined sanitizers)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCPE_SANITIZE=ON -DCPE_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== build and test (thread sanitizer)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCPE_TSAN=ON -DCPE_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j"$jobs"

if [ -f fuzz/run_fuzzers.sh ]; then
  echo "== fuzz targets (bounded runs)"
  bash fuzz/run_fuzzers.sh
fi
