#!/usr/bin/env bash
# Fails when an #include "..." of the agent's sources points up a layer.
# Layers from bottom to top; a folder includes only folders of a lower layer
# and itself (folders of the same layer do not include each other). The
# layer list in HACKING.md draws the same order.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(
  "platform valmer simgw devlib"  # device-library interface, stand-in store and simulated gateway (devlib/, valmer/, simgw/ on the include path)
  "core"                   # logger, settings, paths, buffers, event and change lists, file/lock/thread helpers, XML layer
  "model"                  # parameter trees, path search, attributes
  "transport"              # HTTP and SOAP codecs, authentication, the ACS connection
  "tasks"                  # deferred tasks
  "rpc"                    # the ACS's methods and the method table
  "session"                # periodic timer, session trigger, Inform, handler, CPE requests
  "connreq cli"            # connection requests and STUN; local commands
  "diag"                   # diagnostics
  "app"                    # main and the start-up sequence
)

declare -A level
for i in "${!layers[@]}"; do
  for name in ${layers[$i]}; do level[$name]=$i; done
done
# Folder names on disk (platform's headers are included as valmer/..., simgw/...).
folders=(platform core model transport tasks rpc session connreq cli diag app)

status=0
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r -d '' file; do
    own=${level[$folder]}
    home=$folder
    [ "$folder" = platform ] && home=$(basename "$(dirname "$file")")
    while IFS=: read -r line target; do
      top=${target%%/*}
      # A bare name is a header of the file's own folder.
      [ "$top" = "$target" ] && continue
      if [ -z "${level[$top]+set}" ]; then
        echo "$file:$line: include of unknown folder: \"$target\"" >&2
        status=1
        continue
      fi
      [ "$top" = "$home" ] && continue
      if (( level[$top] >= own )); then
        echo "$file:$line: \"$target\" points up or sideways ($home is layer $own, $top is layer ${level[$top]})" >&2
        status=1
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
  done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
done

if (( status == 0 )); then echo "layers: no include points up"; fi
exit $status
