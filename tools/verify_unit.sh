#!/usr/bin/env bash
# systemd-analyze verify of an installed unit, against the installed tree as
# its root (so its ExecStart must exist there), with the host's targets and
# slices that the unit orders itself against. Any warning fails too.
# Usage: tools/verify_unit.sh ROOT UNIT_FILE
set -euo pipefail
root=$1 unit=$2
[ -f "$unit" ] || { echo "no unit at $unit" >&2; exit 1; }
mkdir -p "$root/etc/systemd/system"
cp /lib/systemd/system/*.target /lib/systemd/system/*.slice "$root/etc/systemd/system/"
log=$(mktemp)
trap 'rm -f "$log"; rm -rf "$root/etc/systemd/system"' EXIT
if ! systemd-analyze verify --root="$root" "$unit" >"$log" 2>&1 || [ -s "$log" ]; then
  cat "$log" >&2
  echo "systemd-analyze verify failed for $unit" >&2
  exit 1
fi
