#!/usr/bin/env bash
# Checks the include layers, installs what is missing, builds the agent and
# runs every test: the unit and integration suites (plain and with
# AddressSanitizer+UBSan), the Debian packages, the big-endian cross build's
# unit tests and one session under qemu-user, the thread-sanitizer pass over
# the concurrent modules and sessions, and a bounded run of each fuzz target.
# One line per step; the tools' full output is in the log file it names.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/steps.sh
step_log_dir build-logs
# JOBS caps the parallel builds and tests (default: every core).
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
# The closing summary line of a ctest run, from its log.
ctest_summary() { grep -E '^[0-9]+% tests passed' "build-logs/$1" | sed 's/^/   /'; }

step "layers" layers.log bash tools/check_layers.sh
step "installing what is missing" install.log bash tools/install_deps.sh
# A compiler cache shortens later runs on the same machine (CMake reads these).
# Paths inside the checkout are hashed relative to it and the working folder
# not at all, and the debug information names the checkout "." instead of its
# path: a fresh clone in another folder compiles what an earlier one did from
# the cache.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  export CFLAGS="${CFLAGS:+$CFLAGS }-ffile-prefix-map=$PWD=." CXXFLAGS="${CXXFLAGS:+$CXXFLAGS }-ffile-prefix-map=$PWD=."
fi

step "building (RelWithDebInfo)" build.log bash -c "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build -j$jobs"
step "testing (RelWithDebInfo)" test.log ctest --test-dir build --output-on-failure -j"$jobs"
ctest_summary test.log

step "Debian packages: build, lintian, one session of the unpacked agent" package.log \
  bash tools/check_package.sh build-deb

step "big-endian cross build (s390x): unit tests and one session under qemu-user" cross-s390x.log \
  env JOBS="$jobs" CROSS_LOG=build-logs/test-s390x.log bash tools/cross_build.sh s390x
ctest_summary test-s390x.log

step "session benchmark, a short run (keeps the script working; figures not judged)" bench.log \
  python3 tools/bench_session.py --build build --sessions 3 --idle 0 --starts 1

step "clang-tidy over the agent's sources" clang-tidy.log bash tools/run_clang_tidy.sh

step "building (address + undefined sanitizers)" build-asan.log bash -c "
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCPE_SANITIZE=ON -DCPE_BENCHMARKS=OFF &&
  cmake --build build-asan -j$jobs"
step "testing (address + undefined sanitizers)" test-asan.log ctest --test-dir build-asan --output-on-failure -j"$jobs"
ctest_summary test-asan.log

tsan_tests=(test_event test_periodic test_cli test_comm test_worker test_poll_loop test_logger test_cpe_req_list test_rpc_device
            test_conn_req_parse test_tls it_events it_session it_session_requests it_conn_req it_stun it_nat it_tls
            it_linux_device test_task_list test_linux_diag it_linux_diagnostics test_linux_probe it_linux_routed)
step "building (thread sanitizer)" build-tsan.log bash -c "
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCPE_TSAN=ON -DCPE_BENCHMARKS=OFF &&
  cmake --build build-tsan -j$jobs --target ${tsan_tests[*]}"
tsan_run() {
  local t
  for t in "${tsan_tests[@]}"; do
    echo "-- $t"
    TSAN_OPTIONS="halt_on_error=1" "build-tsan/tests/$t" --gtest_brief=1
  done
}
step "thread sanitizer over the concurrent modules and the real agent's sessions" test-tsan.log tsan_run

if [ -f fuzz/run_fuzzers.sh ]; then
  step "fuzz targets (bounded runs)" fuzz.log bash fuzz/run_fuzzers.sh
fi

# One closing count over the suites.
total=0
for log in test.log test-asan.log test-s390x.log; do
  n=$(sed -n 's/^[0-9]*% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "build-logs/$log")
  total=$((total + ${n:-0}))
done
echo "tests: $total passed, 0 failed"
