#!/usr/bin/env bash
# Structure counts over a built tree (default: build):
#   mutable globals  data objects of the agent's objects in writable sections
#                    (namespace-scope, file-static, function-static and
#                    thread-local variables; const data lives in read-only
#                    sections and is not counted); --list prints them
#   exported names   external functions and variables the agent's objects define
#   extern declarations  `extern` variable declarations in the agent's headers
#   duplicated blocks pairs of places sharing six or more lines (`duplicates`)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ "$build" = --list ] && build=build
objs=("$build/libcpe.a" $(find "$build/CMakeFiles/cpe_agent.dir" -name '*.o'))
# objdump gives each symbol's section, so that read-only tables the compiler
# places in .data.rel.ro (arrays of pointers to constant texts) are not taken
# for mutable data, and thread-local variables (.tbss/.tdata) are; file-static
# variables of the same name in different files count once each.
globals=$(objdump -t -C "${objs[@]}" 2>/dev/null | awk '
  /file format/ { file = $1; next }
  length($0) > 26 && substr($0, 26) ~ /\t/ {
    flags = substr($0, 18, 7); rest = substr($0, 26)
    tab = index(rest, "\t"); sec = substr(rest, 1, tab - 1); tail = substr(rest, tab + 1)
    if (substr(flags, 7, 1) != "O" && sec !~ /^\.t(bss|data)/) next
    if (sec !~ /^\.(bss|data|tbss|tdata)(\.|$)/ || sec ~ /^\.data\.rel\.ro/ || sec ~ /DW\.ref/) next
    name = substr(tail, index(tail, " ") + 1)
    if (name ~ /^(guard variable|vtable|typeinfo|construction vtable)/ || name ~ /^[_.]/) next
    external = substr(flags, 1, 1) ~ /[gu]/ || substr(flags, 2, 1) == "w"
    key = (external ? "" : file) " " name
    if (!(key in seen)) { seen[key] = 1; print (external ? "E" : "L"), name }
  }')
if [ "${1:-}" = --list ] || [ "${2:-}" = --list ]; then printf '%s\n' "$globals"; fi
echo "mutable globals: $(grep -c . <<<"$globals") (external: $(grep -c '^E' <<<"$globals"))"
echo "exported names: $(nm -C --defined-only --extern-only "${objs[@]}" 2>/dev/null |
                        awk 'NF >= 3 && $2 ~ /^[TBDR]$/' | sort -u -k3 | grep -c .)"
echo "extern declarations in the agent's headers: $(cat app/*.h core/*.h model/*.h transport/*.h tasks/*.h rpc/*.h \
  session/*.h connreq/*.h cli/*.h diag/*.h 2>/dev/null | grep -E '^\s*extern ' | grep -cvE '^\s*extern "C' || true)"
if command -v duplicates >/dev/null; then
  dups=$(duplicates --most 200 --seconds 120)
  echo "duplicated blocks: $(grep -c '^D' <<<"$dups") pairs in the tree, $(grep -E '^D' <<<"$dups" |
        grep -cE ' (app|core|model|transport|tasks|rpc|session|connreq|cli|diag)/') touching the agent's sources"
fi
