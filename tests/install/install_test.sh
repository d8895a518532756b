#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds and runs a host program against it,
# once through the CMake package and once through pkg-config.
# Usage: install_test.sh <build-dir> <host-source-dir> <c++ compiler>
set -euo pipefail
build=$1 src=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/log
quiet() { "$@" >"$log" 2>&1 || { cat "$log"; echo "failed: $*" >&2; exit 1; }; }
quiet cmake --install "$build" --prefix "$work/prefix"
quiet cmake -S "$src" -B "$work/cmake-host" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/cmake-host"
"$work/cmake-host/host"
export PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name tw.pc)")"
# shellcheck disable=SC2046
quiet "$cxx" -o "$work/pc-host" "$src/main.cpp" $(pkg-config --cflags --libs tw)
"$work/pc-host"
