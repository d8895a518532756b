#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config zlib1g-dev libssl-dev libsignal-protocol-c-dev libmsgpack-cxx-dev
      nlohmann-json3-dev libcurl4-openssl-dev libplist-dev libgtest-dev libgmock-dev libbenchmark-dev
      libavahi-client-dev avahi-daemon dbus clang libclang-rt-14-dev libcpp-httplib-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
