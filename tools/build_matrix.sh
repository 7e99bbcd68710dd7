#!/usr/bin/env bash
# Builds every target (agent, tools, tests, benchmarks) in each build type with
# each compiler, warnings as errors, in build-matrix/<type>-<compiler>.
#   tools/build_matrix.sh                 all six
#   TYPES=Release COMPILERS=clang++ tools/build_matrix.sh
set -euo pipefail
cd "$(dirname "$0")/.."
TYPES=${TYPES:-"Release RelWithDebInfo Debug"}
COMPILERS=${COMPILERS:-"g++ clang++"}
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
failed=()
for type in $TYPES; do
  for cxx in $COMPILERS; do
    cc=gcc; [ "$cxx" = clang++ ] && cc=clang
    dir="build-matrix/$type-$cxx"
    echo "== $type with $cxx"
    if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
         "${launcher[@]}" >/dev/null && cmake --build "$dir" -j"$jobs" >"$dir.log" 2>&1; then
      echo "   ok"
    else
      echo "   FAILED (see $dir.log)"; tail -30 "$dir.log" || true
      failed+=("$type-$cxx")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"; exit 1
fi
echo "all builds succeeded"
