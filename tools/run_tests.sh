#!/usr/bin/env bash
# Checks the include layers, installs what is missing, builds the agent and
# runs every test: the unit and integration suites (plain and with
# AddressSanitizer+UBSan), the Debian packages, the thread-sanitizer pass over the concurrent
# modules and sessions, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== layers"
bash tools/check_layers.sh

bash tools/install_deps.sh
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== Debian packages: build, lintian, one session of the unpacked agent"
bash tools/check_package.sh build-deb

echo "== session benchmark, a short run (keeps the script working; figures not judged)"
python3 tools/bench_session.py --build build --sessions 3 --idle 0 --starts 1

echo "== clang-tidy over the agent's sources"
bash tools/run_clang_tidy.sh

echo "== build and test (address + undefined sanitizers)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCPE_SANITIZE=ON -DCPE_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== thread sanitizer over the concurrent modules and the real agent's sessions"
tsan_tests=(test_event test_periodic test_cli test_qbuf test_comm test_thread_util test_logger test_cpe_req_list test_rpc_device
            test_conn_req_parse test_tls it_events it_session it_session_requests it_conn_req it_stun it_nat it_tls)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCPE_TSAN=ON -DCPE_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS="halt_on_error=1" "build-tsan/tests/$t" --gtest_brief=1
done

if [ -f fuzz/run_fuzzers.sh ]; then
  echo "== fuzz targets (bounded runs)"
  bash fuzz/run_fuzzers.sh
fi
