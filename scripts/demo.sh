#!/usr/bin/env bash
# Builds the library and runs the demo; arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A directory of its own: the hand build in build/ keeps its tests.
build=${TW_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target tw_demo
"$build/demo/tw_demo" "$@"
