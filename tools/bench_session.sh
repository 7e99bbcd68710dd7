#!/usr/bin/env bash
# Session benchmark: builds the Release agent and runs tools/bench_session.py
# against the bundled ACS simulator (see its docstring for what is measured).
#   bash tools/bench_session.sh [--sessions N] [--idle SECONDS] [--callgrind-sessions N] [--starts N] [--json FILE]
# BUILD_DIR (default build-rel) is the Release build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target cpe_agent dev valmer_tool cpe_cmd >/dev/null
exec python3 tools/bench_session.py --build "$build" "$@"
