#!/usr/bin/env bash
# `cmake --install` puts the monitor, its menu entry and its session autostart entry where a
# Debian desktop looks for them, and both entries start the installed program.
# Usage: install_test.sh <build folder>
set -euo pipefail
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

[ -x "$stage/usr/bin/ZentriMonitor" ] || fail "/usr/bin/ZentriMonitor missing"
menu="$stage/usr/share/applications/zentrimonitor.desktop"
autostart="$stage/etc/xdg/autostart/zentrimonitor.desktop"
for entry in "$menu" "$autostart"; do
  [ -f "$entry" ] || fail "$entry missing"
  grep -qx 'Type=Application' "$entry" || fail "$entry is not an application entry"
  grep -qx 'Exec=ZentriMonitor' "$entry" || fail "$entry does not start ZentriMonitor"
  if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail "$entry does not validate"; fi
done
! grep -q '^Hidden=true' "$autostart" || fail "the autostart entry is hidden for everyone"
# One session entry starts the monitor, whatever else is installed.
starters=$(grep -rlx 'Exec=ZentriMonitor' "$stage" --include='*.desktop' | grep -c '/autostart/' || true)
[ "$starters" = 1 ] || fail "$starters autostart entries start the monitor"
echo ok
