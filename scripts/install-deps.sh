#!/usr/bin/env bash
# Installs every Debian package the server, its tests and benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-log-dev
  libboost-date-time-dev libboost-filesystem-dev libboost-stacktrace-dev
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3 libssl-dev
  rapidjson-dev socat
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  # A fresh Debian image may have no sudo at all: say what to run instead
  # rather than fail on "command not found".
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: these packages are missing: ${missing[*]}" >&2
    echo "install-deps.sh: sudo is not installed; run this script as root" \
         "(su -c '$0'), or as root: apt-get install sudo" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
