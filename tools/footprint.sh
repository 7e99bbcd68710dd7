#!/usr/bin/env bash
# Footprint of a build, as rows of the table in docs/performance.md: the stripped size of
# the agent and of each library of ours it loads, the shared libraries each
# needs (readelf -d), and, for a build of this machine's architecture, the
# agent's resident memory when its first Inform reaches the ACS simulator,
# with the compact and the full models.
#   tools/footprint.sh BUILD_DIR [LABEL]
# STRIP and READELF name the binutils of another architecture; RUN=0 skips
# the memory figures (a cross build, whose emulator's memory is not the
# agent's).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
label=${2:-$(uname -m)}
strip_bin=${STRIP:-strip} readelf_bin=${READELF:-readelf}
work=$(mktemp -d)
source tools/session_lib.sh
trap 'session_end; rm -rf "$work"' EXIT

needed() { "$readelf_bin" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -; }
stripped() {
  "$strip_bin" -o "$work/s" "$1"
  stat -c %s "$work/s"
}
echo "| $label | file | stripped bytes | needs (readelf -d) |"
echo "|---|---|---|---|"
for f in cpe_agent libdev.so libvalmer.so; do
  echo "| $label | $f | $(stripped "$build/$f") | $(needed "$build/$f") |"
done

[ "${RUN:-1}" = 1 ] || exit 0
echo
echo "| $label | model | VmRSS at the first Inform (KiB) | VmHWM (KiB) |"
echo "|---|---|---|---|"
for m in compact full; do
  dir=examples
  [ "$m" = full ] && dir=examples/full
  run="$work/$m"
  mkdir -p "$run"
  session_start "$run" "$build/cpe_agent" "$build/valmer_tool" "$build/libdev.so" \
    "$dir/param.xml" "$dir/param_tr181.xml"
  session_wait "$run" 'any(r["kind"] == "Inform" and r.get("auth_ok") for r in recs)' 600 ||
    { tail -20 "$run/conf/cpe.log" >&2; echo "no Inform from the agent" >&2; exit 1; }
  rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$session_agent_pid/status")
  hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$session_agent_pid/status")
  echo "| $label | $m | $rss | $hwm |"
  session_end
done
