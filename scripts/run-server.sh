#!/usr/bin/env bash
# Runs the built server in the console, in the foreground, on a local data
# folder. On the first run it writes a parameters file for that folder with
# the configuration, history and log directories set explicitly under it and
# the operator listeners on 127.0.0.1 only: the built-in user root has no
# password until one is given.
# Stop the server with Ctrl-C or Esc.
#
# Usage: scripts/run-server.sh [build dir] [data dir] [extra server args...]
#   build dir  default: build      (the server is <build dir>/server/scada_server)
#   data dir   default: ./data     (relative to the current directory)
set -euo pipefail

BUILD_DIR="${1:-build}"
DATA_DIR="${2:-data}"
shift 2 2>/dev/null || shift $# 

SERVER="$BUILD_DIR/server/scada_server"
if [[ ! -x "$SERVER" ]]; then
  echo "run-server.sh: $SERVER not found; build first (scripts/build.sh)" >&2
  exit 1
fi

mkdir -p "$DATA_DIR"
DATA_DIR="$(cd "$DATA_DIR" && pwd)"
PARAMS="$DATA_DIR/server.json"

if [[ ! -e "$PARAMS" ]]; then
  # The directories are relative to the parameters file's own folder.
  cat > "$PARAMS" <<'JSON'
{
  "configuration": {
    "dir": "${DIR_PARAM}/configuration"
  },
  "history": { "dir": "${DIR_PARAM}/history" },
  "log": { "dir": "${DIR_PARAM}/logs" },
  "sessions": { "host": "127.0.0.1", "port": 2000 }
}
JSON
  echo "run-server.sh: wrote $PARAMS"
fi

exec "$SERVER" "--param=$PARAMS" "$@"
