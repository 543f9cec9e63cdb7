#!/usr/bin/env bash
# Runs every test of a build tree under ctest (each test has its own timeout).
# Usage: scripts/run-tests.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 \
      -j "$(nproc)"
