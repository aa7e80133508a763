#!/usr/bin/env bash
# `cmake --install` into a staging folder puts the daemon, the key table and the service files
# where a Debian system looks for them; the shipped sysusers.d and tmpfiles.d files, applied to
# the staging root, make the group and the folders with the daemon's modes.
# Usage: install_test.sh <build folder>
set -euo pipefail
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
mode_of() { stat -c '%a' "$stage$1"; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

[ -x "$stage/usr/sbin/PlomarDaemon" ] || fail "/usr/sbin/PlomarDaemon missing"
[ -f "$stage/usr/share/plomar/Localizable.plist" ] || fail "key table missing from /usr/share/plomar"
# The status item's images, each named by the key table, beside the key table.
for key in ApplicationIcon ApplicationAlternateIcon BlackAndWhiteAppIcon BlackAndWhiteClickedMenuAppIcon \
           PauseMenuIcon BlackAndWhitePauseMenuIcon UpgradeMenuIcon BlackAndWhiteUpgradeMenuIcon; do
  name="$(grep -A1 "<key>$key</key>" "$stage/usr/share/plomar/Localizable.plist" | sed -n 's|.*<string>\(.*\)</string>.*|\1|p')"
  [ -n "$name" ] || fail "key table names no image for $key"
  [ -f "$stage/usr/share/plomar/icons/$name.svg" ] || fail "image $name of $key not installed"
done
for frame in 1 2 3 4 5; do
  for name in "sync_menucol$frame" "sync_menubw$frame" "sync_menubw${frame}_alt"; do
    [ -f "$stage/usr/share/plomar/icons/$name.svg" ] || fail "sync frame $name not installed"
  done
done
# The programs the key table names are installed where it names them (the uninstaller
# application of the product family is not part of this system).
for key in ExecuterPath ExecuterPathQarn ExecuterPathDedupQarn ThumbnailToolPath MonitorExecPath; do
  program="$(grep -A1 "<key>$key</key>" "$stage/usr/share/plomar/Localizable.plist" | sed -n 's|.*<string>\(.*\)</string>.*|\1|p')"
  [ -n "$program" ] || fail "key table names no program for $key"
  [ -x "$stage$program" ] || fail "$key names $program, which the install step does not install"
done
[ ! -e "$stage/usr/share/plomar/Deployment.plist" ] || fail "deployment settings installed world-readable"
[ "$(mode_of /etc/plomar/deployment.plist)" = 600 ] || fail "/etc/plomar/deployment.plist is not 0600"

unit="$stage/usr/lib/systemd/system/plomar-daemon.service"
[ -f "$unit" ] || fail "systemd unit missing"
grep -qx 'ExecStart=/usr/sbin/PlomarDaemon' "$unit" || fail "unit does not start the installed daemon"
grep -qx 'Restart=always' "$unit" || fail "unit does not restart the daemon after it ends"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "unit cannot be enabled"

sysusers="$stage/usr/lib/sysusers.d/plomar.conf"
tmpfiles="$stage/usr/lib/tmpfiles.d/plomar.conf"
grep -Eq '^g[[:space:]]+plomar[[:space:]]' "$sysusers" || fail "sysusers.d file does not make group plomar"
for line in '/var/lib/plomar 0755 root root' '/var/lib/plomar/users 0750 root plomar' \
            '/var/lib/plomar/accounts 0755 root root' \
            '/var/log/plomar 0750 root plomar' '/run/plomar 0755 root root' \
            '/var/lib/plomar/schedule 0750 root plomar'; do
  grep -Eq "^d[[:space:]]+$(echo "$line" | sed 's/ /[[:space:]]+/g')([[:space:]]|\$)" "$tmpfiles" \
    || fail "tmpfiles.d file lacks: d $line"
done

# Applied to the staging root, as systemd does at boot.
if command -v systemd-sysusers >/dev/null && [ "$(id -u)" -eq 0 ]; then
  systemd-sysusers --root="$stage" "$sysusers" >/dev/null 2>&1 || fail "systemd-sysusers refused the file"
  gid="$(awk -F: '$1 == "plomar" {print $3}' "$stage/etc/group")"
  [ -n "$gid" ] || fail "systemd-sysusers made no group plomar"
  if command -v systemd-tmpfiles >/dev/null; then
    systemd-tmpfiles --root="$stage" --create "$tmpfiles" >/dev/null 2>&1 || fail "systemd-tmpfiles refused the file"
    [ "$(mode_of /var/lib/plomar/users)" = 750 ] || fail "users folder mode $(mode_of /var/lib/plomar/users)"
    [ "$(mode_of /var/lib/plomar/accounts)" = 755 ] || fail "accounts folder mode $(mode_of /var/lib/plomar/accounts)"
    [ "$(stat -c '%g' "$stage/var/lib/plomar/users")" = "$gid" ] || fail "users folder not in group plomar"
    [ "$(mode_of /var/log/plomar)" = 750 ] || fail "log folder mode $(mode_of /var/log/plomar)"
    [ "$(mode_of /var/lib/plomar)" = 755 ] || fail "state folder mode $(mode_of /var/lib/plomar)"
    [ "$(mode_of /var/lib/plomar/schedule)" = 750 ] || fail "scheduler folder mode $(mode_of /var/lib/plomar/schedule)"
  fi
else
  echo "systemd-sysusers or root missing: the files were checked, not applied"
fi
echo "install layout OK"
