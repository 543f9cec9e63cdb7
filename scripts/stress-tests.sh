#!/usr/bin/env bash
# Runs the test trees that are already built (build/, build-tsan/,
# build-asan/) under a load that a busy CI machine gives: one busy process
# per core beside ctest at twice the core count, and every test repeated
# until it fails or has passed N times. Builds nothing.
#
# Usage: scripts/stress-tests.sh [N] [tree...]
#   N: passes each test must make (default 3); trees: default all three.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-env.sh
N="${1:-3}"
shift || true
TREES=("$@")
[ ${#TREES[@]} -ne 0 ] || TREES=(build build-tsan build-asan)
CORES="$(nproc)"

load_pids=()
stop_load() {
  [ ${#load_pids[@]} -eq 0 ] || kill "${load_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$CORES"); do
  ( while :; do :; done ) &
  load_pids+=("$!")
done

status=0
ran=0
for dir in "${TREES[@]}"; do
  if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "stress-tests.sh: $dir is not built; skipped" >&2
    continue
  fi
  ran=$((ran + 1))
  echo "== $dir: every test until it fails or passes $N times," \
       "-j $((2 * CORES)), $CORES busy processes beside it"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 \
        -j "$((2 * CORES))" --repeat "until-fail:$N" || status=1
done
if [ "$ran" -eq 0 ]; then
  echo "stress-tests.sh: no test tree is built (scripts/build.sh first)" >&2
  exit 2
fi
exit "$status"
