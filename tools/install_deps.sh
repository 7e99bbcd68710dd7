#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and demo the agent,
# and the packages named as arguments (tools/cross_build.sh names a cross
# compiler and qemu-user). Does nothing when they are all present; needs root
# otherwise.
set -euo pipefail

# systemd: systemd-analyze verify of the unit; debhelper, dpkg-dev, lintian:
# building and checking the Debian packages; ccache: later CI runs on the
# same machine compile only what changed.
packages=(cmake make g++ pkg-config libmxml-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang clang-tidy python3 libxml2-utils procps apache2
          curl stun-server coturn nftables iproute2 openssl
          systemd debhelper dpkg-dev lintian ccache "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
