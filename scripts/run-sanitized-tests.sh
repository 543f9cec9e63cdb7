#!/usr/bin/env bash
# Builds the modules with threads, object lifetimes or decoders under
# ThreadSanitizer and AddressSanitizer (+UBSan, +LeakSanitizer) and runs
# their tests; the others are tested in the main tree only: pure
# computations (the aggregates, the type model, the address-space services)
# under neither, the MODBUS devices (io thread only) not under
# ThreadSanitizer, the in-process whole-server tests not under
# AddressSanitizer. Without benchmarks and without debug information, which
# cost a third of such a tree's compile time (CMakeLists.txt). Separate
# build trees: build-tsan/ and build-asan/. A listed module is tested; the
# modules it links are built for it, not tested. Each test executable runs
# whole, as one ctest test (SCADA_TEST_PROCESS_PER_CASE in CMakeLists.txt).
#
# Usage: scripts/run-sanitized-tests.sh [thread] [address]   (default: both)
# With SCADA_TIME_FILE set, each build and test phase appends a line
# "<phase> <user s> <sys s> <wall s>" to that file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-env.sh

source scripts/sanitized-modules.sh

timed() {
  local phase="$1"; shift
  if [ -n "${SCADA_TIME_FILE:-}" ]; then
    /usr/bin/time -f "$phase %U %S %e" -a -o "$SCADA_TIME_FILE" "$@"
  else
    "$@"
  fi
}

run() {
  local dir="$1" kind="$2" fuzz="$3"; shift 3
  local present=()
  for m in "$@"; do
    [ -f "$m/CMakeLists.txt" ] && present+=("$m")
  done
  local list
  list=$(IFS=';'; echo "${present[*]}")
  timed "build-$kind" scripts/build.sh "$dir" -DSCADA_SANITIZE="$kind" \
    -DSCADA_BUILD_BENCH=OFF -DSCADA_BUILD_FUZZ="$fuzz" -DSCADA_MODULES="$list"
  # The seed corpora are replayed under AddressSanitizer, where a decoder's
  # out-of-bounds read shows; ThreadSanitizer has nothing to add there.
  timed "test-$kind" ctest --test-dir "$dir" --output-on-failure \
    --timeout 300 -j "$(nproc)"
}

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(thread address)
for kind in "${kinds[@]}"; do
  case "$kind" in
    thread) run build-tsan thread OFF "${TSAN_MODULES[@]}" ;;
    address) run build-asan address ON "${ASAN_MODULES[@]}" ;;
    *) echo "run-sanitized-tests.sh: unknown sanitizer '$kind'" >&2; exit 2 ;;
  esac
done
