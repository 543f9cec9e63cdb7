#!/usr/bin/env bash
# Configures and builds the server, its tests and benchmarks with Ninja.
# Usage: scripts/build.sh [build dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
shift || true
# A CI run starts from an empty compiler cache and leaves with it: the cache
# would only take gigabytes of its disk without a single hit.
if [ "${CI:-}" = true ]; then
  export CCACHE_DISABLE=1
fi
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
