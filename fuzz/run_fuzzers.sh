#!/bin/sh
# Builds the codec fuzz targets with clang and runs each one for a bounded,
# deterministic number of executions from its seed corpus.
#   fuzz/run_fuzzers.sh            RUNS=200000 per target (about a minute in all)
#   RUNS=1000000 fuzz/run_fuzzers.sh   the long run
# Exits non-zero on any finding; crash inputs are left in the work directory.
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$SRC/build-fuzz}
RUNS=${RUNS:-200000}
JOBS=${JOBS:-2}
TARGETS=${TARGETS:-"httparser soaparser filter strtimetosec conn_req udp_conn_req stun_msg"}

# The simulated gateway comes from the main project (plain build, no tests).
cmake -S "$SRC" -B "$BUILD/platform" -DCPE_TESTS=OFF -DCPE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD/platform" -j"$JOBS" --target dev >/dev/null
cmake -S "$SRC/fuzz" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ \
  -DFUZZ_LIBDEV_PATH="$BUILD/platform/libdev.so" >/dev/null
cmake --build "$BUILD" -j"$JOBS" >/dev/null

WORK=$(mktemp -d /tmp/cpe_fuzz.XXXXXX)
status=0
for t in $TARGETS; do
  # New inputs go to a scratch copy so the seed corpus in the tree stays as committed.
  mkdir -p "$WORK/$t"
  cp "$SRC/fuzz/corpus/$t/"* "$WORK/$t/"
  echo "fuzz_$t: $RUNS runs"
  if ! (cd "$WORK" && "$BUILD/fuzz_$t" -runs="$RUNS" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
          -close_fd_mask=1 -print_final_stats=1 "$WORK/$t" >"$WORK/$t.log" 2>&1); then
    echo "fuzz_$t: FINDING, see $WORK/$t.log"
    tail -n 40 "$WORK/$t.log"
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$WORK/$t.log" || true
done
[ "$status" -eq 0 ] && rm -rf "$WORK"
exit "$status"
