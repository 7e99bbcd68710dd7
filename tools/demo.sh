#!/usr/bin/env bash
# The demo: builds the agent, provisions a simulated gateway, and runs the agent
# against the bundled ACS simulator on loopback, showing the exchanged messages.
#   bash tools/demo.sh [SECONDS]     (default 45: boot session, then periodic ones)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/steps.sh
step "installing what is missing" install.log bash tools/install_deps.sh
step "building the agent" demo-build.log bash -c 'cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build -j"$(nproc)" --target cpe_agent dev valmer_tool cpe_cmd'

duration=${1:-45}
demo=$(mktemp -d /tmp/cpe-demo.XXXXXX)
mkdir -p "$demo"/{conf,gw,diag}
cp examples/param.xml examples/param_tr181.xml "$demo/conf/"
export VALMER_STORE="$demo/valmer.db" SIMGW_STATE_DIR="$demo/gw/" CPE_DIAG_DIR="$demo/diag/"
export CPE_LIBDEV_PATH="$PWD/build/libdev.so" CPE_CLI_KEY_PATH="$demo/conf/param.xml"
export CPE_CLI_PORT=${CPE_CLI_PORT:-21234}
acs_port=${ACS_PORT:-17547}
cr_port=${CR_PORT:-17548}

# Provision the gateway the way a factory or an installer would.
tool=build/valmer_tool
$tool set 0x300005 "http://127.0.0.1:$acs_port/acs"
$tool set 0x300006 demo-cpe
$tool set 0x300007 demo-secret
$tool set 0x300020 1
$tool set 0x300021 20
$tool set 0x300011 "$cr_port"
$tool set 0x300012 demo-acs
$tool set 0x300013 demo-cr-secret
$tool set 0x30000a 0
# No STUN server in the demo, so the STUN client stays off (line 3 of stun.conf).
printf '\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n' > "$demo/conf/stun.conf"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "== demo files kept in $demo (agent log: $demo/conf/cpe.log)"
}
trap cleanup EXIT INT TERM

echo "== ACS simulator on 127.0.0.1:$acs_port (Digest authentication)"
python3 tools/acs_sim.py --port "$acs_port" --auth digest --user demo-cpe --password demo-secret \
  --cookies set-cookie --record "$demo/acs_record.jsonl" --ready-file "$demo/acs_ready" --show &
pids+=($!)
for _ in $(seq 1 100); do [ -f "$demo/acs_ready" ] && break; sleep 0.1; done

echo "== agent: build/cpe_agent -F $demo/conf/ -M 1 (log in $demo/conf/cpe.log)"
build/cpe_agent -F "$demo/conf/" -M 1 &
pids+=($!)

# The ACS asks for a session at once: an HTTP connection request with Digest.
( sleep 12
  echo "== connection request: curl --digest -u demo-acs:... http://127.0.0.1:$cr_port/0"
  curl -s --digest -u demo-acs:demo-cr-secret "http://127.0.0.1:$cr_port/0"; echo ) &
pids+=($!)

sleep "$duration"
echo "== demo over after $duration seconds"
