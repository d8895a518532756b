#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a while from its seed corpus. Fails on any finding; the input is kept under
# <build>/findings/<target>/.
# Usage: scripts/fuzz.sh [target|all] [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}
scripts/setup.sh
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed for the libFuzzer targets (Debian package clang)" >&2
  exit 1
fi
build=${TW_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTW_FUZZ=ON -DTW_SANITIZE=ON >/dev/null
targets=()
if [ "$target" = all ]; then
  for src in tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$src" _fuzz.cpp)
    targets+=("$n")
  done
else
  targets=("$target")
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets run side by side, one per processor at most; each keeps its own log.
run_one() {
  local n=$1 work findings
  work=$(mktemp -d)
  findings="$build/findings/$n"
  mkdir -p "$findings"
  if "$build/tests/fuzz/fuzz_$n" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "tests/fuzz/corpus/$n" >"$work.log" 2>&1; then
    echo "== fuzz_$n for ${seconds}s"
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$work.log" | tail -n 2 || true
    rm -rf "$work" "$work.log"
    return 0
  fi
  echo "== fuzz_$n for ${seconds}s: finding"
  tail -n 40 "$work.log"
  rm -rf "$work" "$work.log"
  return 1
}
slots=$(nproc)
for n in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
  { if run_one "$n" >"$build/$n.result" 2>&1; then echo 0; else echo 1; fi >"$build/$n.status"; } &
done
wait
failed=()
for n in "${targets[@]}"; do
  cat "$build/$n.result"
  [ "$(cat "$build/$n.status" 2>/dev/null)" = 0 ] || failed+=("$n")
  rm -f "$build/$n.result" "$build/$n.status"
done
if ((${#failed[@]})); then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs under $build/findings/)" >&2
  exit 1
fi
echo "fuzz.sh: no findings in ${#targets[@]} targets"
