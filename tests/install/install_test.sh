#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, one component at a time, and builds host programs
# against it through the CMake package and through pkg-config:
#  - the production component alone: no simulation and no internal header is installed, and every
#    header it installs finds what it includes there;
#  - then the simulation component: a host's test on two simulated devices, linked with tw::sim.
# Usage: install_test.sh <build-dir> <tests/install dir> <c++ compiler>
set -euo pipefail
build=$1 src=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/log
prefix=$work/prefix
quiet() { "$@" >"$log" 2>&1 || { cat "$log"; echo "failed: $*" >&2; exit 1; }; }
fail() { echo "install test: $*" >&2; exit 1; }

quiet cmake --install "$build" --prefix "$prefix" --component tw
include=$prefix/include/tw
[ -f "$include/transmitter/TWTransmitter.h" ] || fail "no headers installed under $include"
stray=$(cd "$prefix" && find . \( -path '*/sim/*' -o -name '*Internal.h' -o -name '*tw_sim*' -o -name '*Sim*' \) -print)
[ -z "$stray" ] || fail "the production component installs simulation or internal files:"$'\n'"$stray"
unresolved=$(cd "$include" && grep -rhoE '^#include "[^"]+"' . | sed -E 's/^#include "(.*)"$/\1/' | sort -u |
  while read -r h; do [ -f "$h" ] || echo "$h"; done)
[ -z "$unresolved" ] || fail "installed headers include what is not installed:"$'\n'"$unresolved"

quiet cmake --install "$build" --prefix "$prefix" --component sim
quiet cmake -S "$src/sim-host" -B "$work/sim-host" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/sim-host"
"$work/sim-host/sim-host"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name tw.pc)")"
# shellcheck disable=SC2046
quiet "$cxx" -o "$work/pc-sim-host" "$src/sim-host/main.cpp" $(pkg-config --cflags --libs tw-sim)
"$work/pc-sim-host"
