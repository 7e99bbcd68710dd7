#!/bin/sh
# Long fuzz campaigns whose corpora and executions carry over between runs.
#   fuzz/campaign.sh [-t SECONDS] [-j PARALLEL] [-n] TARGET...
#   fuzz/campaign.sh -s        executions and findings so far, per target
# Each target runs for SECONDS (default 3600) from fuzz/corpus/<target>; at the
# end the committed corpus and what the run found are merged into a minimal
# corpus that replaces the merged inputs of fuzz/corpus/<target> (its named
# seeds stay), and one line is appended to
# fuzz/campaigns.tsv (target, UTC date, seconds, executions, findings, commit,
# sanitizers). The targets are built with FUZZ_SANITIZERS (default
# address,undefined; undefined alone runs the TLS targets about twice as fast).
# PARALLEL targets run at once (default 1), one core each. A crashing input
# counts as a finding, is kept in fuzz/findings/<target>/ and the run goes on
# (at most 5 findings per target and run). -n skips the build.
# Run it from a clone of its own: it rewrites fuzz/corpus and fuzz/campaigns.tsv.
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$SRC/build-fuzz}
LEDGER=$SRC/fuzz/campaigns.tsv
SECONDS_PER_TARGET=3600
PARALLEL=1
BUILD_FIRST=1
MAX_FINDINGS=5

# Totals per target; a target fuzzed with more than one set of sanitizers
# also gets a line per set (lines of before the column ran with both).
summary() {
  [ -f "$LEDGER" ] || exit 0
  awk -F'\t' 'NR > 1 { san = $7 == "" ? "address,undefined" : $7; k = $1 SUBSEP san
      e[$1] += $4; f[$1] += $5; s[$1] += $3; if (!(k in ke)) n[$1]++; ke[k] += $4; kf[k] += $5; ks[k] += $3 }
    END { for (t in e) printf "%-16s %14d executions %8d s %4d findings\n", t, e[t], s[t], f[t]
      for (k in ke) { split(k, p, SUBSEP); if (n[p[1]] > 1)
        printf "%-16s %14d executions %8d s %4d findings  with %s\n", p[1] "/", ke[k], ks[k], kf[k], p[2] } }' \
    "$LEDGER" | sort
}

while getopts t:j:ns opt; do
  case "$opt" in
    t) SECONDS_PER_TARGET=$OPTARG ;;
    j) PARALLEL=$OPTARG ;;
    n) BUILD_FIRST=0 ;;
    s) summary; exit 0 ;;
    *) echo "usage: $0 [-t SECONDS] [-j PARALLEL] [-n] TARGET... | -s" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -gt 0 ] || { echo "usage: $0 [-t SECONDS] [-j PARALLEL] [-n] TARGET... | -s" >&2; exit 2; }

[ "$BUILD_FIRST" -eq 1 ] && FUZZ_BUILD_DIR=$BUILD JOBS=${JOBS:-$PARALLEL} "$SRC/fuzz/build_fuzzers.sh"
[ -f "$LEDGER" ] || printf 'target\tdate\tseconds\texecutions\tfindings\tcommit\tsanitizers\n' >"$LEDGER"

if [ "$#" -gt 1 ] || [ "$PARALLEL" -gt 1 ]; then
  # One child per target, PARALLEL at a time; the children skip the build.
  printf '%s\n' "$@" | xargs -P "$PARALLEL" -I{} "$0" -n -t "$SECONDS_PER_TARGET" {}
  exit $?
fi

t=$1
bin=$BUILD/fuzz_$t
[ -x "$bin" ] || { echo "no fuzz target $bin" >&2; exit 2; }
max_len=4096
[ "$t" = model_loader ] && max_len=32768
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cpe_campaign_$t.XXXXXX")
mkdir -p "$WORK/corpus" "$WORK/artifacts" "$SRC/fuzz/corpus/$t"
cp "$SRC/fuzz/corpus/$t/." "$WORK/corpus/" -R

# The commit fuzzed is the one of the start: the tree may move on meanwhile.
commit=$(git -C "$SRC" rev-parse --short HEAD 2>/dev/null || echo unknown)
sanitizers=$(sed -n 's/^FUZZ_SANITIZERS:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
[ -n "$sanitizers" ] || sanitizers=address,undefined  # builds of before the setting had both
start=$(date +%s)
end=$((start + SECONDS_PER_TARGET))
execs=0
findings=0
run=0
while [ "$(date +%s)" -lt "$end" ] && [ "$findings" -lt "$MAX_FINDINGS" ]; do
  run=$((run + 1))
  log=$WORK/run$run.log
  left=$((end - $(date +%s)))
  [ "$left" -ge 1 ] || break
  rc=0
  (cd "$WORK" && "$bin" -max_total_time="$left" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
     -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$WORK/artifacts/" "$WORK/corpus" >"$log" 2>&1) || rc=$?
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A crash report may come without the final statistics: take the last status line.
  [ -n "$n" ] || n=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  execs=$((execs + ${n:-0}))
  if [ "$rc" -ne 0 ]; then
    findings=$((findings + 1))
    mkdir -p "$SRC/fuzz/findings/$t"
    cp "$log" "$SRC/fuzz/findings/$t/run$run-$(date -u +%Y%m%dT%H%M%S).log"
    cp "$WORK/artifacts/"* "$SRC/fuzz/findings/$t/" 2>/dev/null || true
    rm -f "$WORK/artifacts/"*
    echo "fuzz_$t: finding, see $SRC/fuzz/findings/$t/" >&2
  fi
done

# Minimise: only inputs that add coverage to what is already kept survive.
mkdir "$WORK/min"
"$bin" -merge=1 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
  "$WORK/min" "$SRC/fuzz/corpus/$t" "$WORK/corpus" >"$WORK/merge.log" 2>&1
if [ -n "$(ls -A "$WORK/min")" ]; then
  # The named seeds (real messages) stay as they are; the merged inputs,
  # named by their SHA-1, replace the last ones, less copies of a named seed.
  find "$SRC/fuzz/corpus/$t" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
  cp "$WORK/min/"* "$SRC/fuzz/corpus/$t/"
  find "$SRC/fuzz/corpus/$t" -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' -exec sha1sum {} + | while read -r sum _; do
    rm -f "$SRC/fuzz/corpus/$t/$sum"
  done
fi

line=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s' "$t" "$(date -u +%Y-%m-%dT%H:%MZ)" "$(( $(date +%s) - start ))" \
  "$execs" "$findings" "$commit" "$sanitizers")
# Parallel children append to the same ledger.
flock "$LEDGER" sh -c 'printf "%s\n" "$1" >>"$2"' sh "$line" "$LEDGER"
echo "fuzz_$t: $execs executions, $findings findings, corpus $(ls "$SRC/fuzz/corpus/$t" | wc -l) files"
rm -rf "$WORK"
