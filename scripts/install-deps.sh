#!/usr/bin/env bash
# Installs every Debian package the server, its tests and benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-log-dev
  libboost-date-time-dev libboost-stacktrace-dev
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
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
