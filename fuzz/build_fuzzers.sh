#!/bin/sh
# Builds the fuzz targets with clang (and the simulated gateway the SOAP target
# loads) into FUZZ_BUILD_DIR (default build-fuzz of the tree). Shared by the
# bounded run and the campaigns. FUZZ_SANITIZERS picks the sanitizers beside
# libFuzzer (default address,undefined).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$SRC/build-fuzz}
JOBS=${JOBS:-2}
cmake -S "$SRC" -B "$BUILD/platform" -DCPE_TESTS=OFF -DCPE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD/platform" -j"$JOBS" --target dev >/dev/null
cmake -S "$SRC/fuzz" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_SANITIZERS="${FUZZ_SANITIZERS:-address,undefined}" \
  -DFUZZ_LIBDEV_PATH="$BUILD/platform/libdev.so" >/dev/null
cmake --build "$BUILD" -j"$JOBS" >/dev/null
