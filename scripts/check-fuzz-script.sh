#!/usr/bin/env bash
# Checks how scripts/fuzz.sh takes its arguments, without building or
# running anything: every case here ends before the build step.
set -uo pipefail
cd -- "$(dirname -- "$0")/.."
failed=0
# expect <status> <text the output contains> <argument>...
expect() {
  local status=$1 text=$2
  shift 2
  local output rc
  output="$(scripts/fuzz.sh "$@" 2>&1 </dev/null)"
  rc=$?
  if [ "$rc" -ne "$status" ] || [[ "$output" != *"$text"* ]]; then
    echo "fuzz.sh $*: status $rc, output: $output (expected $status," \
         "'$text')" >&2
    failed=1
  fi
}
expect 0 "usage: scripts/fuzz.sh" --help
expect 0 "usage: scripts/fuzz.sh" -h
expect 2 "usage: scripts/fuzz.sh"
expect 0 "node_id_fuzzer" --list
for seconds in abc 0 00 -5 1e3 " 5" 9999999999; do
  expect 2 "seconds must be a positive integer" node_id_fuzzer "$seconds"
done
expect 2 "no fuzz target '--version'" --version 5
expect 2 "no fuzz target 'no_such_fuzzer'" no_such_fuzzer 5
expect 2 "no fuzz target 'replay_main'" replay_main 5
expect 2 "no fuzz target 'replay_main'" fuzz/replay_main.cc 5
exit "$failed"
