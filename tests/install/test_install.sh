#!/usr/bin/env bash
# Installs the build into a DESTDIR and checks it as a gateway maker would:
# the layout docs/install.md lists, the agent component alone without the
# simulated gateway, the installed agent answering from its installed place,
# and the systemd unit passing systemd-analyze verify against that root.
# Usage: test_install.sh CMAKE BUILD_DIR SOURCE_DIR [EMULATOR]
# EMULATOR (a cross build's qemu-user command, words) runs the installed programs.
set -euo pipefail
export LC_ALL=C
cmake_bin=$1 build=$2 src=$3
read -r -a emu <<<"${4:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
unitdir=$(sed -n 's/^CPE_SYSTEMD_UNIT_DIR:STRING=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr/local ] || fail "the layout below is the one of prefix /usr/local, not $prefix"

# The layout block of docs/install.md, one path a line, relative to the prefix.
sed -n '/^<!-- installed layout -->/,/^<!-- end -->/p' "$src/docs/install.md" |
  sed -n 's/^\(PREFIX\/[^ ]*\).*/\1/p' | sed 's|^PREFIX/||' | sort >"$work/expected"
[ -s "$work/expected" ] || fail "no installed layout in docs/install.md"
# The layout writes the library folder as lib/cpe-agent (prefix /usr/local).
[ "$libdir" = lib ] || fail "library folder $libdir: the layout is for lib"

DESTDIR="$work/all" "$cmake_bin" --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
(cd "$work/all$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
diff -u "$work/expected" "$work/installed" || fail "installed files differ from the layout in docs/install.md"

# The agent component alone leaves the simulated gateway out.
DESTDIR="$work/agent" "$cmake_bin" --install "$build" --component agent >/dev/null
[ -x "$work/agent$prefix/sbin/cpe_agent" ] || fail "agent component without the agent"
if find "$work/agent" -name 'libdev.so' -o -name 'libvalmer.so' | grep -q .; then
  fail "agent component holds the simulated gateway"
fi

# The installed agent and tools find their libraries from where they are.
root="$work/all"
version=$("${emu[@]}" "$root$prefix/sbin/cpe_agent" --version) || fail "installed agent --version"
case "$version" in "cpe_agent "*) ;; *) fail "unexpected version text: $version" ;; esac
"${emu[@]}" "$root$prefix/bin/valmer_tool" -f "$work/store.db" set 0x300005 http://127.0.0.1:9/acs >/dev/null ||
  fail "installed valmer_tool cannot write a store"

# The unit passes systemd-analyze verify against the DESTDIR.
unit="$root$prefix/$unitdir/cpe-agent.service"
bash "$src/tools/verify_unit.sh" "$root" "$unit" || fail "systemd-analyze verify"
grep -q "^ExecStart=$prefix/sbin/cpe_agent -F " "$unit" || fail "ExecStart does not name the installed agent"
echo "install layout, components, installed agent and unit: ok"
