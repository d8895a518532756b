#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, one component at a time, and builds host programs
# against it through the CMake package and through pkg-config:
#  - the production component alone: no simulation and no internal header is installed, every
#    header it installs finds what it includes there, and the README's quick start (its text, taken
#    from the README) builds against tw::tw and two of it exchange a message over the local network;
#  - then the simulation component: a host's test on two simulated devices, linked with tw::sim.
# Usage: install_test.sh <build-dir> <tests/install dir> <c++ compiler> <README.md>
set -euo pipefail
build=$1 src=$2 cxx=$3 readme=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/log
prefix=$work/prefix
quiet() { "$@" >"$log" 2>&1 || { cat "$log"; echo "failed: $*" >&2; exit 1; }; }
fail() { echo "install test: $*" >&2; exit 1; }

# The fenced block that follows the line "<!-- quick start: <file> -->" in the README.
readme_block() {
  awk -v marker="<!-- quick start: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$readme"
}

quiet cmake --install "$build" --prefix "$prefix" --component tw
include=$prefix/include/tw
[ -f "$include/transmitter/TWTransmitter.h" ] || fail "no headers installed under $include"
stray=$(cd "$prefix" && find . \( -path '*/sim/*' -o -name '*Internal.h' -o -name '*tw_sim*' -o -name '*Sim*' \) -print)
[ -z "$stray" ] || fail "the production component installs simulation or internal files:"$'\n'"$stray"
unresolved=$(cd "$include" && grep -rhoE '^#include "[^"]+"' . | sed -E 's/^#include "(.*)"$/\1/' | sort -u |
  while read -r h; do [ -f "$h" ] || echo "$h"; done)
[ -z "$unresolved" ] || fail "installed headers include what is not installed:"$'\n'"$unresolved"

# The quick start, against production alone.
quick=$work/quick-start
mkdir -p "$quick"
readme_block CMakeLists.txt >"$quick/CMakeLists.txt"
readme_block chat.cpp >"$quick/chat.cpp"
[ -s "$quick/CMakeLists.txt" ] && [ -s "$quick/chat.cpp" ] || fail "no quick start found in $readme"
quiet cmake -S "$quick" -B "$quick/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$quick/build"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name tw.pc)")"
# shellcheck disable=SC2046
quiet "$cxx" -o "$work/pc-chat" "$quick/chat.cpp" $(pkg-config --cflags --libs tw)
key="install-test-$$-$RANDOM"
unset TW_DATA_DIR TW_DOCUMENTS_DIR
for who in ada bob; do
  "$quick/build/chat" "$who" "$work/data-$who" "$key" >"$work/$who.out" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1; do wait "${pids[$i]}" || status=1; done
pids=()
if [ "$status" != 0 ] || ! grep -q "ada received: hello from bob" "$work/ada.out" ||
   ! grep -q "bob received: hello from ada" "$work/bob.out"; then
  cat "$work/ada.out" "$work/bob.out"
  fail "the quick start's two hosts did not exchange their messages (the Wi-Fi transport needs avahi-daemon on the system bus; scripts/test.sh starts one)"
fi

# The simulation component, for a host's tests.
quiet cmake --install "$build" --prefix "$prefix" --component sim
quiet cmake -S "$src/sim-host" -B "$work/sim-host" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/sim-host"
"$work/sim-host/sim-host"
# shellcheck disable=SC2046
quiet "$cxx" -o "$work/pc-sim-host" "$src/sim-host/main.cpp" $(pkg-config --cflags --libs tw-sim)
"$work/pc-sim-host"
