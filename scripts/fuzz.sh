#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer, the project's code
# instrumented with AddressSanitizer and UBSan, and runs it for a while.
# Usage: scripts/fuzz.sh <target> [seconds]     (default 60; a positive
#        integer of at most nine digits)
#   <target> is a fuzz target's name, e.g. node_id_fuzzer (fuzz/*_fuzzer.cc).
#   scripts/fuzz.sh --list prints them.
# The build tree is build-fuzz/; a crash, leak or slow input is written to
# build-fuzz/artifacts-<target>/. FUZZ_JOBS sets the build's parallelism
# (default: the number of processors). Runs started at once share the tree
# and take turns at its configure and build step. Needs clang 16 and its runtime (clang-16,
# libclang-rt-16-dev, llvm-16 for the symbolizer): installed here when
# missing, as they are not part of the regular install. Clang 14, Debian's
# default, cannot compile the standard library's range adaptors of g++ 12.
set -euo pipefail
cd -- "$(dirname -- "$0")/.."
usage() {
  echo "usage: scripts/fuzz.sh <target> [seconds]   (seconds: a positive" \
       "integer, default 60)"
  echo "       scripts/fuzz.sh --list"
}
case "${1:-}" in
  --list)
    ls fuzz/*_fuzzer.cc | sed 's|fuzz/||; s|\.cc$||'
    exit 0 ;;
  -h|--help)
    usage
    exit 0 ;;
  "")
    usage >&2
    exit 2 ;;
esac
TARGET="$(basename -- "${1%.cc}")"
SECS="${2:-60}"
# libFuzzer takes 0, and anything it cannot read as a number, as no limit;
# nine digits keep the number within its int.
if ! [[ "$SECS" =~ ^[0-9]{1,9}$ ]] || [ "$((10#$SECS))" -eq 0 ]; then
  echo "fuzz.sh: seconds must be a positive integer, not '$SECS'" >&2
  exit 2
fi
SECS="$((10#$SECS))"
# Only fuzz targets: fuzz/ also holds helpers (replay_main.cc) that are no
# target of their own.
if [[ "$TARGET" != *_fuzzer ]] || [ ! -f "fuzz/$TARGET.cc" ]; then
  echo "fuzz.sh: no fuzz target '$TARGET' (scripts/fuzz.sh --list)" >&2
  exit 2
fi

LLVM=/usr/lib/llvm-16
if [ ! -x "$LLVM/bin/clang++" ] || [ ! -x "$LLVM/bin/llvm-symbolizer" ] ||
   ! ls "$LLVM"/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a \
        >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends clang-16 libclang-rt-16-dev llvm-16 >/dev/null
fi

BUILD=build-fuzz
JOBS="${FUZZ_JOBS:-$(nproc)}"
mkdir -p "$BUILD"
# One configure and build at a time in the shared tree: two at once would
# run the same compile steps over each other's outputs.
(
  flock 9
  cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_C_COMPILER="$LLVM/bin/clang" \
    -DCMAKE_CXX_COMPILER="$LLVM/bin/clang++" \
    -DSCADA_SANITIZE=address -DSCADA_FUZZ_ENGINE=libfuzzer \
    -DSCADA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target "$TARGET" -j "$JOBS"
) 9>"$BUILD/.build.lock"

# New inputs go to a work folder so the committed seeds stay as they are;
# copy a finding into the seed folder by hand once it is fixed.
CORPUS="fuzz/corpus/${TARGET%_fuzzer}"
WORK="$BUILD/corpus-${TARGET%_fuzzer}"
mkdir -p "$WORK"
[ -d "$CORPUS" ] && cp -rn "$CORPUS/." "$WORK/"
export ASAN_SYMBOLIZER_PATH="$LLVM/bin/llvm-symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
ARTIFACTS="$BUILD/artifacts-$TARGET"
mkdir -p "$ARTIFACTS"
"$BUILD/fuzz/$TARGET" -max_total_time="$SECS" -artifact_prefix="$ARTIFACTS/" \
  "$WORK"
