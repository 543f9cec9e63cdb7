#!/usr/bin/env bash
# Builds the threaded and callback-heavy modules under ThreadSanitizer and
# AddressSanitizer (+UBSan) and runs their tests. Separate build trees:
# build-tsan/ and build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."

FOUNDATION="base;base/debug;base/time;base/strings;base/numerics"
THREADED="$FOUNDATION;base/memory;base/functional;base/task;base/threading;base/synchronization;base/win;base/hash;common"
ASAN="$THREADED;base/files;base/json;base/process;core;core/address_space;net/base;net"

run() {
  local dir="$1" kind="$2" modules="$3"
  # Keep only the module folders that exist in this checkout.
  local present=()
  IFS=';' read -ra wanted <<< "$modules"
  for m in "${wanted[@]}"; do
    [ -f "$m/CMakeLists.txt" ] && present+=("$m")
  done
  local list
  list=$(IFS=';'; echo "${present[*]}")
  scripts/build.sh "$dir" -DSCADA_SANITIZE="$kind" -DSCADA_BUILD_BENCH=OFF \
    -DSCADA_MODULES="$list"
  # Replaying fuzz corpora under a sanitizer is the fuzzers' job, not this one.
  TSAN_OPTIONS="halt_on_error=1" \
  ASAN_OPTIONS="detect_leaks=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$(nproc)" \
        -LE fuzz
}

run build-tsan thread "$THREADED"
run build-asan address "$ASAN"
