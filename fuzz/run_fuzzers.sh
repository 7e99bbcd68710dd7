#!/bin/sh
# Builds the codec fuzz targets with clang and runs each one for a bounded,
# deterministic number of executions from its seed corpus.
#   fuzz/run_fuzzers.sh            200000 runs per codec, 30000 per reader, 2000 TLS reads
#   RUNS=1000000 fuzz/run_fuzzers.sh   the long run
# Exits non-zero on any finding; crash inputs are left in the work directory.
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$SRC/build-fuzz}
# RUNS, when given, applies to every target; otherwise the codecs run 200000
# times, the file, model, command and URL readers (slower per input) 30000,
# and the TLS handshake target 2000.
RUNS_GIVEN=${RUNS:-}
JOBS=${JOBS:-2}
TARGETS=${TARGETS:-"httparser soaparser filter strtimetosec conn_req udp_conn_req stun_msg agent_conf attri_conf fr_conf
  task_file model_loader cli acs_url file_server transfer_state tls_read tls_handshake stun_conf schedule_inform transfer_args"}

FUZZ_BUILD_DIR=$BUILD JOBS=$JOBS "$SRC/fuzz/build_fuzzers.sh"

WORK=$(mktemp -d /tmp/cpe_fuzz.XXXXXX)
status=0
for t in $TARGETS; do
  # New inputs go to a scratch copy so the seed corpus in the tree stays as committed.
  mkdir -p "$WORK/$t"
  cp "$SRC/fuzz/corpus/$t/"* "$WORK/$t/"
  # The data-model seeds are whole model files.
  max_len=4096
  [ "$t" = model_loader ] && max_len=32768
  case "$t" in
    httparser|soaparser|filter|strtimetosec|conn_req|udp_conn_req|stun_msg) RUNS=${RUNS_GIVEN:-200000} ;;
    # Every input costs a TLS handshake (about 150 a second): the long
    # campaigns cover it, the bounded run only keeps the target working.
    tls_handshake) RUNS=${RUNS_GIVEN:-2000} ;;
    *) RUNS=${RUNS_GIVEN:-30000} ;;
  esac
  echo "fuzz_$t: $RUNS runs"
  if ! (cd "$WORK" && "$BUILD/fuzz_$t" -runs="$RUNS" -seed=1 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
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
