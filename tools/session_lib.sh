# Sourced by scripts that run an agent they did not build themselves (an
# unpacked package, a footprint build) for real sessions with the ACS
# simulator on loopback, all in a temporary folder.
#   session_start WORK AGENT VALMER_TOOL LIBDEV TR098_MODEL TR181_MODEL [SCRIPT]
#       starts the simulator (Digest), provisions the store, starts the agent;
#       sets session_agent_pid and session_acs_pid; the agent logs in WORK/conf/cpe.log
#   session_wait WORK PYTHON_CONDITION [TENTHS]
#       waits (default 30 s) until the condition holds over `recs`, the
#       simulator's records; status 2 on schema or framing violations
#   session_end
#       ends the processes started here and removes the agent's command queue
session_agent_pid='' session_acs_pid='' session_queue_key=''

session_start() {
  local work=$1 agent=$2 tool=$3 libdev=$4 tr098=$5 tr181=$6 script=${7:-}
  local conf="$work/conf/"
  mkdir -p "$conf" "$work/gw" "$work/diag"
  cp "$tr098" "${conf}param.xml"
  cp "$tr181" "${conf}param_tr181.xml"
  export CPE_LIBDEV_PATH=$libdev VALMER_STORE="$work/valmer.db" SIMGW_STATE_DIR="$work/gw/"
  export CPE_DIAG_DIR="$work/diag/" CPE_CLI_KEY_PATH="${conf}param.xml" CPE_CLI_PORT=0
  printf '\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n' >"${conf}stun.conf"   # no STUN server here
  local src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  python3 "$src/tools/acs_sim.py" --port 0 --auth digest --user lib-cpe --password lib-secret --strict \
    --schema "$src/tests/schema/cwmp-1-0.xsd" ${script:+--script "$script"} --record "$work/acs.jsonl" \
    --ready-file "$work/acs_ready" --run-time 300 >"$work/acs.out" 2>&1 &
  session_acs_pid=$!
  local i
  for i in $(seq 1 100); do [ -s "$work/acs_ready" ] && break; sleep 0.1; done
  local acs_port cr_port
  acs_port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/acs_ready")
  [ -n "$acs_port" ] || { echo "ACS simulator did not start: $(cat "$work/acs.out")" >&2; return 1; }
  cr_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$tool" set 0x300005 "http://127.0.0.1:$acs_port/acs" >/dev/null
  "$tool" set 0x300006 lib-cpe >/dev/null
  "$tool" set 0x300007 lib-secret >/dev/null
  "$tool" set 0x300011 "$cr_port" >/dev/null
  "$tool" set 0x30000a 0 >/dev/null
  # ftok(path, 0xff): the key of the queue the agent makes.
  session_queue_key=$(python3 -c 'import os,sys; st=os.stat(sys.argv[1]); print(hex((0xff << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff)))' "${conf}param.xml")
  "$agent" -F "$conf" -M 1 >"$work/agent.out" 2>&1 &
  session_agent_pid=$!
}

session_wait() {
  local work=$1 cond=$2 tenths=${3:-300} i rc
  for i in $(seq 1 "$tenths"); do
    rc=0
    python3 - "$work/acs.jsonl" "$cond" <<'PY' || rc=$?
import json, sys
try:
    recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
except OSError:
    sys.exit(1)
bad = [v for r in recs for v in r.get("violations", [])]
if bad:
    print("schema or framing violations:", bad, file=sys.stderr)
    sys.exit(2)
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
    [ "$rc" = 1 ] || return "$rc"
    kill -0 "$session_agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

session_end() {
  local p
  for p in $session_agent_pid $session_acs_pid; do kill "$p" 2>/dev/null || true; done
  for p in $session_agent_pid $session_acs_pid; do wait "$p" 2>/dev/null || true; done
  if [ -n "$session_queue_key" ]; then ipcrm -Q "$session_queue_key" 2>/dev/null || true; fi
  session_agent_pid='' session_acs_pid='' session_queue_key=''
}
