#!/usr/bin/env bash
# Builds the Debian packages (dpkg-buildpackage -b, debhelper) from a copy of
# the source tree, checks them with lintian (no error allowed), unpacks both
# into a throwaway folder and runs the unpacked agent there for one session
# against the ACS simulator on loopback. Nothing is installed on the machine;
# the packages and the package build tree stay in OUT_DIR (default
# build-deb/), so a second run rebuilds only what changed.
# Usage: tools/check_package.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
mkdir -p "$out/src"
work=$(mktemp -d)
source tools/session_lib.sh
cleanup() {
  session_end
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

# A copy of the tracked and new files, mtimes kept, beside the kept build tree
# (obj-*): dpkg-buildpackage writes its results next to the source folder.
step "package build in $out (log: $out/build.log)"
find "$out/src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
git ls-files -z -co --exclude-standard | tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$out/src" -xf -
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
if ! (cd "$out/src" && dpkg-buildpackage -b -nc -us -uc -j"${JOBS:-$(nproc)}") >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log"
  fail "dpkg-buildpackage"
fi
version=$(dpkg-parsechangelog -l "$out/src/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
changes="$out/cpe-agent_${version}_${arch}.changes"

step "lintian (log: $out/lintian.log)"
lintian --fail-on error --tag-display-limit 0 "$changes" >"$out/lintian.log" 2>&1 || {
  cat "$out/lintian.log"
  fail "lintian reports errors"
}
grep -c '^[EW]:' "$out/lintian.log" | sed 's/^/   errors and warnings: /' || true

step "unpacked packages: layout, unit, defaults"
root="$work/root"
for p in cpe-agent cpe-agent-simgw; do dpkg-deb -x "$out/${p}_${version}_${arch}.deb" "$root"; done
libdev="$root/usr/lib/$multiarch/cpe-agent/libdev.so"
for f in usr/sbin/cpe_agent usr/bin/cpe_cmd usr/bin/udp_conn_req usr/bin/valmer_tool \
         etc/Varkel/conf/param.xml etc/Varkel/conf/param_tr181.xml etc/default/cpe-agent \
         lib/systemd/system/cpe-agent.service; do
  [ -e "$root/$f" ] || fail "package lacks /$f"
done
[ -f "$libdev" ] || fail "cpe-agent-simgw lacks libdev.so"
bash tools/verify_unit.sh "$root" "$root/lib/systemd/system/cpe-agent.service"
"$root/usr/sbin/cpe_agent" --version | grep -q "CPE_LIBDEV_PATH=/usr/lib/$multiarch/cpe-agent/libdev.so " ||
  fail "the packaged agent's default device library is not the packaged one"

step "one session of the unpacked agent against the ACS simulator"
cat >"$work/script.json" <<'JSON'
{"sessions": [[{"type": "inform_response"},
  {"type": "rpc", "body": "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\"><string>InternetGatewayDevice.DeviceInfo.SoftwareVersion</string></ParameterNames></cwmp:GetParameterValues>"}]]}
JSON
session_start "$work" "$root/usr/sbin/cpe_agent" "$root/usr/bin/valmer_tool" "$libdev" \
  "$root/etc/Varkel/conf/param.xml" "$root/etc/Varkel/conf/param_tr181.xml" "$work/script.json"
# The session is over when the simulator has closed it with its 204 answer to
# the GetParameterValuesResponse, which carries the device's value.
if ! session_wait "$work" 'any(r["kind"] == "Inform" and r.get("auth_ok") and "1 BOOT" in r["body"] for r in recs) and any(
    r["kind"] == "GetParameterValuesResponse" and r.get("answered_with") == "empty"
    and "DeviceInfo.SoftwareVersion</Name>" in r["body"] for r in recs)'; then
  tail -30 "$work/conf/cpe.log" 2>/dev/null || cat "$work/agent.out"
  fail "no complete session of the packaged agent"
fi
kill -TERM "$session_agent_pid"
rc=0; wait "$session_agent_pid" || rc=$?
[ "$rc" = 0 ] || fail "the packaged agent ended with status $rc on SIGTERM"
echo "package: built, lintian clean of errors, one session of the unpacked agent: ok"
