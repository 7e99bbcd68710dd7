# Sourced by the README's scripts: each step prints one line and keeps the
# full output of its tools in a log file that the line names.
#   step LABEL LOG COMMAND...   runs COMMAND with its output in LOG (replaced);
#                               on failure shows the end of LOG and exits 1
#   step_log_dir DIR            where the logs go (made if missing)
steps_log_dir=build-logs

step_log_dir() {
  steps_log_dir=$1
  mkdir -p "$steps_log_dir"
}

step() {
  local label=$1 log="$steps_log_dir/$2"
  shift 2
  mkdir -p "$steps_log_dir"
  printf '== %s (log: %s) ... ' "$label" "$log"
  local start=$SECONDS rc=0 errexit=${-//[^e]/}
  # Not run as "cmd || rc=$?": that would switch set -e off inside a function.
  set +e
  (set -e; "$@") >"$log" 2>&1
  rc=$?
  [ -z "$errexit" ] || set -e
  if [ "$rc" = 0 ]; then
    echo "ok, $((SECONDS - start)) s"
    return 0
  fi
  echo "FAILED (status $rc); the end of $log:"
  tail -n 40 "$log"
  exit 1
}
