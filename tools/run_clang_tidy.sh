#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the agent's sources through the
# compile database of a clang build directory (default: build-tidy, configured
# here when it has none; nothing is compiled). Fails on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tidy}
[ -f "$build/compile_commands.json" ] ||
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
        -DCPE_TESTS=OFF -DCPE_BENCHMARKS=OFF >/dev/null
mapfile -t files < <(ls app/*.cpp core/*.cpp model/*.cpp transport/*.cpp tasks/*.cpp rpc/*.cpp \
                        session/*.cpp cli/*.cpp diag/*.cpp connreq/*.cpp 2>/dev/null)
run-clang-tidy -quiet -p "$build" -j "${JOBS:-$(nproc)}" "${files[@]/#/$PWD/}" > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u
  echo "clang-tidy: findings above (full output in $build/clang-tidy.log)"
  exit 1
}
echo "clang-tidy: no findings in ${#files[@]} files"
