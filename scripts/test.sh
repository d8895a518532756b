#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; then
# the same in an optimised build without sanitizers; then the tests whose work crosses threads under
# ThreadSanitizer; then every fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The real network backend's tests use the system's avahi-daemon over the system message bus:
# start both when none runs (CI is a fresh container without systemd).
start_local_services() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    $sudo mkdir -p /run/dbus
    $sudo rm -f /run/dbus/pid
    $sudo dbus-uuidgen --ensure
    $sudo dbus-daemon --system --fork
  fi
  if ! avahi-daemon --check 2>/dev/null; then
    $sudo avahi-daemon --daemonize --no-rlimits --file="$PWD/scripts/avahi-daemon.conf"
  fi
  for _ in $(seq 50); do
    avahi-daemon --check 2>/dev/null && return 0
    sleep 0.1
  done
  echo "test.sh: avahi-daemon did not start; the real network tests will fail" >&2
}
start_local_services
build=${TW_BUILD_DIR:-build-sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$(nproc)" --timeout 300

# One optimised build without sanitizers too: the optimiser's own warnings (as errors) and code that
# only goes wrong at -O3 show up here.
release=${TW_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_SANITIZE=OFF
cmake --build "$release" -j "$(nproc)"
ctest --test-dir "$release" --no-tests=error --output-on-failure -j "$(nproc)" --timeout 300

# The labels whose code runs on several threads (the real backend's queues, run loops, sockets and
# Avahi), under ThreadSanitizer in a build of their own: any report fails the test that made it.
# Only the test binaries of those labels are built.
tsan=${TW_TSAN_BUILD_DIR:-build-tsan}
tsan_labels=(platform wifi gateway ble transmitter)
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE_THREAD=ON -DTW_BUILD_BENCHMARKS=OFF
cmake --build "$tsan" -j "$(nproc)" --target "${tsan_labels[@]/#/tests_}"
(
  export TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt"
  ctest --test-dir "$tsan" --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600 \
    -L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
)

# Every fuzz target for a short while under libFuzzer (clang); any finding fails the run.
scripts/fuzz.sh all "${TW_FUZZ_SECONDS:-10}"
