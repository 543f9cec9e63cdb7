#!/bin/sh
# Stands in for systemctl in the installer's tests. Appends its arguments as
# one line to $FAKE_SYSTEMCTL_LOG; the command named in $FAKE_SYSTEMCTL_FAIL
# fails with exit status 1 after writing $FAKE_SYSTEMCTL_STDERR (and a second
# line) to stderr; "show" answers ActiveState=$FAKE_SYSTEMCTL_STATE (default
# "active").
echo "$*" >> "$FAKE_SYSTEMCTL_LOG"
if [ -n "${FAKE_SYSTEMCTL_FAIL:-}" ] && [ "$1" = "$FAKE_SYSTEMCTL_FAIL" ]; then
  printf '\n%s\nsecond line\n' "${FAKE_SYSTEMCTL_STDERR:-}" >&2
  exit 1
fi
if [ "$1" = show ]; then
  echo "ActiveState=${FAKE_SYSTEMCTL_STATE:-active}"
fi
exit 0
