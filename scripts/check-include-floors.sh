#!/usr/bin/env bash
# Checks that no source includes a header of a module that stands on a
# higher floor than its own. The floors are the picture under "## Floors" in
# docs/architecture.md: one floor a line, top first, module folders apart by
# spaces; a folder also stands for its subfolders that have no place of
# their own. A module folder missing from the picture, or a name in it that
# is no module folder, fails the check too, so the picture stays current.
#
# Usage: scripts/check-include-floors.sh   (prints each offending include)
set -euo pipefail
cd "$(dirname "$0")/.."

floors=$(awk '/^## Floors/ { in_section = 1; next }
              in_section && /^```/ { if (++fences == 2) exit; next }
              in_section && fences == 1' docs/architecture.md)
modules=$(find base common core net mms server -name CMakeLists.txt \
            -printf '%h\n' | sort)

# Known exceptions, one file a line. The whole-server test at the end of
# the IEC 60870-5 device tests shares their station harness; it belongs in
# server/testing, with the harness in a header of its own.
exceptions="server/device/iec60870/iec_device_unittest.cc"

grep -rnE --include='*.h' --include='*.cc' '^\s*#\s*include\s+"' \
    base common core net mms server |
awk -v floors="$floors" -v modules="$modules" -v exceptions="$exceptions" '
  # The module of a path: its nearest folder that is a module.
  function module_of(path) {
    while (sub(/\/[^\/]*$/, "", path)) if (path in is_module) return path
    return ""
  }
  BEGIN {
    split(exceptions, names, "\n")
    for (i in names) excepted[names[i]] = 1
    n = split(modules, list, "\n")
    for (i = 1; i <= n; i++) is_module[list[i]] = 1
    lines = split(floors, rows, "\n")
    for (i = 1; i <= lines; i++) {
      count = split(rows[i], names, " ")
      for (j = 1; j <= count; j++) {
        if (!(names[j] in is_module)) {
          print "docs/architecture.md: " names[j] " is no module folder"
          bad = 1
        }
        placed[names[j]] = lines - i
      }
    }
    for (i = 1; i <= n; i++) {
      m = list[i]
      while (!(m in placed) && sub(/\/[^\/]*$/, "", m)) {}
      if (!(m in placed)) {
        print "docs/architecture.md: module " list[i] " has no floor"
        bad = 1
      } else {
        floor[list[i]] = placed[m]
      }
    }
  }
  {
    file = $0; sub(/:.*/, "", file)
    if (file in excepted) next
    target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    from = module_of(file); to = module_of(target)
    if (from in floor && to in floor && floor[to] > floor[from]) {
      split($0, where, ":")
      print where[1] ":" where[2] ": " from " includes " target \
            ", a floor above it"
      bad = 1
    }
  }
  END { exit bad }'
