#!/usr/bin/env bash
# Installs every Debian package the server, its tests and benchmarks need,
# the real peers the tests talk to (socat, tshark, Chromium, node-opcua),
# and the pinned npm packages of tests/. Idempotent: what is present is left
# alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-log-dev
  libboost-date-time-dev libboost-filesystem-dev libboost-stacktrace-dev
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3 libssl-dev
  rapidjson-dev
  # Real peers of the protocol tests.
  socat tshark chromium libmodbus-dev
  # The operator client example of docs/.
  python3 python3-protobuf
  # fail2ban-regex, which tests the fail2ban filter of docs/sessions.md; the
  # service itself stays stopped and disabled (below).
  fail2ban
)
# Debian's Node.js only where the machine has none of its own.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

install_packages() {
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
# Nothing may filter this machine's traffic: fail2ban's service is not
# started at install (in a container without systemd its start would fail
# the install). An existing policy is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n[ "$1" = fail2ban ] && exit 101\nexit 0\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
# tshark must not ask whether non-root users may capture.
echo "wireshark-common wireshark-common/install-setuid boolean false" |
  $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

if [ ${#missing[@]} -ne 0 ]; then
  install_packages
fi

# fail2ban is here for its fail2ban-regex only: its service stays stopped
# and disabled, whether or not systemd runs.
stop_fail2ban() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now fail2ban >/dev/null 2>&1 || true
  else
    # Without systemd running, only the unit's and the init script's links
    # go.
    if command -v systemctl >/dev/null 2>&1; then
      $sudo systemctl disable fail2ban >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1; then
      $sudo update-rc.d fail2ban disable >/dev/null 2>&1 || true
    fi
  fi
  if [ -f /run/fail2ban/fail2ban.pid ] &&
     $sudo kill -0 "$(cat /run/fail2ban/fail2ban.pid)" 2>/dev/null; then
    $sudo fail2ban-client stop >/dev/null 2>&1 ||
      $sudo kill "$(cat /run/fail2ban/fail2ban.pid)" 2>/dev/null || true
  fi
}
if dpkg-query -W -f='${Status}' fail2ban 2>/dev/null | grep -q "install ok installed"; then
  stop_fail2ban
fi

# The OPC UA interoperability tests drive node-opcua-client, pinned by
# tests/package-lock.json; its releases after the pinned one need Node 22.
cd "$(dirname "$0")/.."
if [ -f tests/package-lock.json ]; then
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$major" -lt 20 ]; then
    echo "install-deps.sh: Node.js 20 or later is needed for tests/ (found:" \
         "$(node --version 2>/dev/null || echo none))" >&2
    exit 1
  fi
  lock_hash=$(sha256sum tests/package-lock.json | cut -d' ' -f1)
  if [ "$(cat tests/node_modules/.lock-hash 2>/dev/null)" != "$lock_hash" ]; then
    (cd tests && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$lock_hash" > tests/node_modules/.lock-hash
  fi
fi
