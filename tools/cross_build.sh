#!/usr/bin/env bash
# Cross-builds the agent for one target and tests it under qemu-user:
#   tools/cross_build.sh aarch64|armhf|mipsel|s390x
# 1. installs Debian's cross compiler and qemu-user on the build machine when missing;
# 2. makes build-cross/ARCH/sysroot from Debian packages of the target
#    architecture: downloaded with apt-get download through a private apt
#    state (the build machine's dpkg architectures and package lists are left
#    alone, nothing foreign is installed) and unpacked with dpkg-deb -x;
# 3. configures with cmake/toolchains/TRIPLE.cmake and builds (JOBS, default 4);
# 4. runs ctest: the unit tests under qemu and one real session of the agent,
#    also under qemu, against the ACS simulator (tools/cross_session.py).
# The tools' full output goes to build-cross/ARCH.log (CROSS_LOG names another).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  aarch64) triple=aarch64-linux-gnu;   deb=arm64;  qemu=aarch64 ;;
  armhf)   triple=arm-linux-gnueabihf; deb=armhf;  qemu=arm ;;
  mipsel)  triple=mipsel-linux-gnu;    deb=mipsel; qemu=mipsel ;;
  s390x)   triple=s390x-linux-gnu;     deb=s390x;  qemu=s390x ;;
  *) echo "usage: $0 aarch64|armhf|mipsel|s390x" >&2; exit 2 ;;
esac
jobs=${JOBS:-4}
top=$PWD/build-cross/$arch
sysroot=$top/sysroot
build=$top/build
log=${CROSS_LOG:-$PWD/build-cross/$arch.log}
mkdir -p "$top" "$(dirname "$log")"
: >"$log"
step() { echo "== $arch: $*"; }
run() { "$@" >>"$log" 2>&1 || { echo "FAILED: $* (last lines of $log)"; tail -40 "$log"; exit 1; }; }

step "build machine's packages (g++-$triple, qemu-user)"
run bash tools/install_deps.sh g++-"$triple" qemu-user dpkg-dev ccache

# Target packages: the agent's libraries, the test framework, and the C and
# C++ runtimes that qemu loads from the sysroot.
target_packages=(libmxml1 libmxml-dev libssl3 libssl-dev libgtest-dev libgmock-dev libc6 libstdc++6 libgcc-s1 libatomic1)
stamp="$sysroot/.packages"
if [ "$(cat "$stamp" 2>/dev/null)" != "${target_packages[*]}" ]; then
  step "sysroot from Debian's $deb packages"
  rm -rf "$sysroot" "$top/apt"
  apt_dir=$top/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$sysroot"
  : >"$apt_dir/status"
  apt_opts=(-o "APT::Architecture=$deb" -o "APT::Architectures::=$deb"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
            -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1")
  run apt-get "${apt_opts[@]}" update
  (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download "${target_packages[@]}") >>"$log" 2>&1 ||
    { echo "FAILED: apt-get download (see $log)"; tail -20 "$log"; exit 1; }
  for d in "$apt_dir"/debs/*.deb; do run dpkg-deb -x "$d" "$sysroot"; done
  ls "$apt_dir"/debs >>"$log"
  echo "${target_packages[*]}" >"$stamp"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
step "configure and build ($triple, -j$jobs)"
run cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triple.cmake" \
  -DCPE_SYSROOT="$sysroot" -DCPE_BENCHMARKS=OFF "${launcher[@]}"
run cmake --build "$build" -j"$jobs"

step "unit tests and one real session (tools/cross_session.py) under qemu-$qemu"
if ! ctest --test-dir "$build" -j"$jobs" --output-on-failure >>"$log" 2>&1; then
  echo "FAILED: tests (see $log)"; grep -E "tests passed|\(Failed\)|Timeout|Exception|FAILED:" "$log" | tail -30; exit 1
fi
grep -E "tests passed" "$log" | tail -1

# FOOTPRINT=1: the footprint rows (docs/performance.md) of this architecture, from Release
# builds without the tests, the C++ runtime shared and linked statically.
if [ "${FOOTPRINT:-0}" = 1 ]; then
  for rt in shared static; do
    step "footprint, Release, C++ runtime $rt"
    dir=$top/release-$rt
    static=OFF
    [ "$rt" = static ] && static=ON
    run cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triple.cmake" \
      -DCPE_SYSROOT="$sysroot" -DCPE_TESTS=OFF -DCPE_BENCHMARKS=OFF -DCPE_STATIC_CXX_RUNTIME="$static" "${launcher[@]}"
    run cmake --build "$dir" -j"$jobs" --target cpe_agent dev valmer
    STRIP="$triple-strip" RUN=0 bash tools/footprint.sh "$dir" "$arch, $rt" | sed -n '3,$p'
  done
fi
