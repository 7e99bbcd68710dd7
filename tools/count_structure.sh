#!/usr/bin/env bash
# Counts for the README's Hacking table, over a built tree (default: build):
#   mutable globals  data/bss symbols of the agent's objects (namespace-scope,
#                    file-static and function-static variables; const data
#                    lives in read-only sections and is not counted)
#   exported names   external functions and variables the agent's objects define
#   extern declarations  `extern` variable declarations in the agent's headers
#   duplicated blocks pairs of places sharing six or more lines (`duplicates`)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
objs=("$build/libcpe.a" $(find "$build/CMakeFiles/cpe_agent.dir" -name '*.o'))
globals=$(nm -C --defined-only "${objs[@]}" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[bBdD]$/' |
          grep -vE 'guard variable|vtable|typeinfo| \.|__' | sort -u -k3)
echo "mutable globals: $(grep -c . <<<"$globals") (external: $(awk '$2 ~ /^[BD]$/' <<<"$globals" | grep -c .))"
echo "exported names: $(nm -C --defined-only --extern-only "${objs[@]}" 2>/dev/null |
                        awk 'NF >= 3 && $2 ~ /^[TBDR]$/' | sort -u -k3 | grep -c .)"
echo "extern declarations in the agent's headers: $(cat app/*.h core/*.h model/*.h transport/*.h tasks/*.h rpc/*.h \
  session/*.h connreq/*.h cli/*.h diag/*.h 2>/dev/null | grep -cE '^\s*extern ' || true)"
if command -v duplicates >/dev/null; then
  dups=$(duplicates --most 200 --seconds 120)
  echo "duplicated blocks: $(grep -c '^D' <<<"$dups") pairs in the tree, $(grep -E '^D' <<<"$dups" |
        grep -cE ' (app|core|model|transport|tasks|rpc|session|connreq|cli|diag)/') touching the agent's sources"
fi
