#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer and runs it for a while.
# Usage: scripts/fuzz.sh <fuzz/foo_fuzzer.cc> <seconds> [extra sources...]
#   The extra sources are the module .cc files the target links (for the
#   node-id parser: core/node_id.cc and the base/strings sources it uses).
# Needs clang and libclang-rt-14-dev (not part of the regular install).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC="$1"; SECS="${2:-60}"; shift 2 || true
OUT="build-fuzz/$(basename "${SRC%.cc}")"
mkdir -p build-fuzz
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
  "$SRC" "$@" -o "$OUT"
CORPUS="fuzz/corpus/$(basename "${SRC%_fuzzer.cc}")"
# New inputs go to a work folder so the committed seeds stay as they are;
# copy a finding into the seed folder by hand once it is fixed.
WORK="build-fuzz/corpus-$(basename "${SRC%_fuzzer.cc}")"
mkdir -p "$CORPUS" "$WORK"
"$OUT" -max_total_time="$SECS" "$WORK" "$CORPUS"
