#!/usr/bin/env bash
# Prints the CPU time (user + sys) of a cold run of the README's test
# command, phase by phase: the committed HEAD is cloned into a fresh folder
# and built there with the compiler cache disabled, as CI does it.
#
# Usage: scripts/ci-cpu-time.sh [work dir]   (default: a new temporary dir,
#        removed afterwards; a given work dir is kept for inspection)
set -euo pipefail
REPO="$(cd "$(dirname "$0")/.." && pwd)"
WORK="${1:-}"
KEEP=1
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/scada-ci-XXXXXX")"
  KEEP=0
fi
mkdir -p "$WORK"
git clone -q "$REPO" "$WORK/src"
cd "$WORK/src"
TIMES="$WORK/times"
: > "$TIMES"
export CCACHE_DISABLE=1 SCADA_TIME_FILE="$TIMES"

timed() {
  local phase="$1"; shift
  /usr/bin/time -f "$phase %U %S %e" -a -o "$TIMES" "$@"
}

status=0
timed install scripts/install-deps.sh >"$WORK/log" 2>&1 &&
  timed build scripts/build.sh >>"$WORK/log" 2>&1 &&
  timed test scripts/run-tests.sh >>"$WORK/log" 2>&1 &&
  scripts/run-sanitized-tests.sh >>"$WORK/log" 2>&1 || status=$?

awk '{cpu = $2 + $3; total += cpu; wall += $4
      printf "%-16s %8.1f CPU-s %7.1f s wall\n", $1, cpu, $4}
     END {printf "%-16s %8.1f CPU-s (%.1f CPU-min) %7.1f s wall\n",
                 "total", total, total / 60, wall}' "$TIMES"
if [ "$status" -ne 0 ]; then
  echo "ci-cpu-time.sh: the run failed (status $status); log: $WORK/log" >&2
  exit "$status"
fi
[ "$KEEP" -eq 1 ] || rm -rf "$WORK"
