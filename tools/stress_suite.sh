#!/usr/bin/env bash
# Runs the whole test suite ROUNDS times in a row with COPIES copies running
# at once (each copy one test at a time), to shake out tests that depend on
# timing, fixed ports or shared files. Stops at the first round with a failure.
#   tools/stress_suite.sh [build-dir]        ROUNDS=5 COPIES=4 by default
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
COPIES=${COPIES:-4}
out=$(mktemp -d /tmp/cpe_stress.XXXXXX)
for round in $(seq 1 "$ROUNDS"); do
  start=$(date +%s)
  pids=()
  for copy in $(seq 1 "$COPIES"); do
    # Each copy keeps its own ctest state so the copies never share a log file.
    mkdir -p "$out/$round-$copy"
    ctest --test-dir "$BUILD" --output-on-failure -O "$out/$round-$copy/ctest.log" \
      >"$out/$round-$copy/stdout" 2>&1 &
    pids+=($!)
  done
  failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "round $round copy $((i + 1)) failed:"
      grep -E '^\s*[0-9]+ - |tests passed' "$out/$round-$((i + 1))/stdout" || true
    fi
  done
  echo "round $round: $COPIES copies in $(( $(date +%s) - start )) s, $([ $failed = 0 ] && echo passed || echo FAILED)"
  if [ $failed != 0 ]; then
    echo "logs in $out"; exit 1
  fi
done
rm -rf "$out"
echo "$ROUNDS rounds of $COPIES copies passed"
