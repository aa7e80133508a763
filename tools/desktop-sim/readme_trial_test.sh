#!/usr/bin/env bash
# The README's "Back a folder up and restore it" block, run as a newcomer runs it: its commands are
# read from README.md and run in order, the first as root through the Makefile's `run` recipe
# (scripts/run-daemon), the others in one shell of a fresh non-root account that owns its home.
# The restored folder must equal the backed-up one byte for byte, names included.
#
# The trial runs in private mount, network and process namespaces, so the daemon's folders, /tmp,
# the accounts and the group it makes are the test's own, nothing can reach off this machine, and
# every process it started ends with it.
# Usage: readme_trial_test.sh SOURCE_TOP BUILD_FOLDER   (exit 77: skipped)
set -euo pipefail
top="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${PLOMAR_TRIAL_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: the trial starts the daemon as root"; exit 77; }
  unshare --mount --net --pid --fork --mount-proc --propagation private true 2>/dev/null ||
    { echo "SKIP: no private namespaces here"; exit 77; }
  exec env PLOMAR_TRIAL_INSIDE=1 unshare --mount --net --pid --fork --mount-proc --propagation private \
    bash "$0" "$top" "$build"
fi

# ---- the private machine ----
ip link set lo up || fail "no loopback in the private network"
# The checkout and the build folder stay at their own paths wherever they lie, /tmp or a home
# included: held open here before the folders above them are hidden, then put back in the private
# ones, alone (nothing else of a real home or of the real /tmp comes with them).
exec 7<"$top" 8<"$build"
mount -t tmpfs -o mode=1777 trial-tmp /tmp || fail "no private /tmp"
# Other programs of the machine (other tests making and removing accounts among them) may add and
# remove files in /etc while it is copied: a file gone on the way is not needed here, and a lock
# file copied while it was held would be held for ever in the copy.
cp -a /etc /tmp/.trial-etc 2>/tmp/etc-copy.err ||
  ! grep -v 'No such file or directory' /tmp/etc-copy.err | grep -q . || { cat /tmp/etc-copy.err >&2; fail "/etc not copied"; }
rm -f /tmp/.trial-etc/{passwd,shadow,group,gshadow,subuid,subgid}.lock
for f in passwd group shadow; do [ -f "/tmp/.trial-etc/$f" ] || fail "/etc/$f not copied"; done
mount --bind /tmp/.trial-etc /etc || fail "no private /etc"
# Accounts are made below: only ever in the private copy.
[ "$(stat -c %d:%i /etc)" = "$(stat -c %d:%i /tmp/.trial-etc)" ] || fail "/etc is not the private copy"
for folder in /var /run /home; do
  mount -t tmpfs -o mode=0755 "trial${folder//\//-}" "$folder" || fail "no private $folder"
done
mkdir -m 1777 /var/tmp && ln -s /run /var/run
for n in 7 8; do
  place="$top"; [ "$n" -eq 8 ] && place="$build"
  if [ "$(stat -L -c %d:%i "/proc/self/fd/$n")" != "$(stat -c %d:%i "$place" 2>/dev/null)" ]; then
    mkdir -p "$place" && mount --no-canonicalize --bind "/proc/self/fd/$n" "$place" || fail "$place is not reachable in the private machine"
  fi
done
exec 7<&- 8<&-
[ -f "$top/README.md" ] || fail "the checkout is not reachable at $top"
[ -x "$build/apps/PlomarDaemon/PlomarDaemon" ] || fail "the build folder is not reachable at $build"
# A name of its own, in this private copy of the account files, with a home not yet there.
account=newcomer
while getent passwd "$account" >/dev/null || getent group "$account" >/dev/null || [ -e "/home/$account" ]; do
  account="newcomer$RANDOM"
done
useradd --create-home --shell /bin/bash "$account"
home="$(getent passwd "$account" | cut -d: -f6)"
[ "$(stat -c %U "$home")" = "$account" ] || fail "the account does not own its home"
# Of the machine's homes, only the folders that lead to the checkout and the build folder are here.
for entry in /home/* /home/.[!.]*; do
  [ -e "$entry" ] || continue
  case "$top/" in "$entry/"*) continue ;; esac
  case "$build/" in "$entry/"*) continue ;; esac
  [ "$entry" = "$home" ] || fail "the private /home shows $entry"
done

# ---- the README's block ----
block="$(awk '/^## Back a folder up and restore it/ { inside = 1; next }
              inside && /^    / { print substr($0, 5); seen = 1; next }
              inside && seen { exit }' "$top/README.md" | sed -E 's/[[:space:]]+#.*$//')"
mapfile -t lines <<<"$block"
[ "${#lines[@]}" -ge 3 ] || fail "README.md has no command block under \"Back a folder up and restore it\""

first="${lines[0]}"
[[ "$first" =~ ^sudo\ (([A-Z_]+=[^ ]+ )*)make\ run$ ]] || fail "the block does not start the daemon with sudo ... make run: $first"
daemon_env=(${BASH_REMATCH[1]})
# What `make run` runs once built: the Makefile's own last step of that recipe.
recipe="$(make --no-print-directory -n -C "$top" run BUILD_DIR="$build" | tail -n 1)"
[ "$recipe" = "./scripts/run-daemon $build" ] || fail "make run no longer ends in scripts/run-daemon: $recipe"
# Run under sudo by the account: the group comes before anything is built, so that the block's next
# line can put the account in it while terminal 1 still builds; and every build step runs as the
# account, so that the checkout stays one it can build in.
dry="$(env SUDO_USER="$account" make --no-print-directory -n -C "$top" run BUILD_DIR="$build")"
group_step="$(head -n 1 <<<"$dry")"
[ "$group_step" = "./scripts/plomar-group" ] || fail "make run does not make the group plomar first: $group_step"
while IFS= read -r step; do
  [[ "$step" == *"cmake "* ]] || continue
  [[ "$step" =~ ^[[:space:]]*runuser\ -u\ $account\ --\ cmake\  ]] || fail "under sudo, make run builds as root: $step"
done <<<"$dry"
# Where the README sends a reader for the engine stand-in's switches, the one a pause needs is.
switches="$(grep -o -m 1 '`tools/engine-sim/[^`]*` lists' "$top/README.md" | sed -E 's/^`([^`]*)` lists$/\1/')"
[ -n "$switches" ] || fail "README.md does not say which file lists the engine stand-in's switches"
grep -q 'ENGINE_SIM_SLOW_MS=' "$top/$switches" || fail "$switches, where README.md sends a reader, does not list ENGINE_SIM_SLOW_MS"

# The account's commands, in order, in one shell as the account; the build folder as built here.
# The block's own sudo lines (joining group plomar) come first, run as root for that account, and
# the account's shell is a new login, as the README asks after them.
script="$(mktemp)"
root_lines=()
{
  echo 'set -euo pipefail'
  printf 'cd %q\n' "$top"
  for line in "${lines[@]:1}"; do
    [ -n "$line" ] || continue
    if [[ "$line" =~ ^sudo\  ]]; then
      root_lines+=("${line#sudo }")
      continue
    fi
    if [[ "$line" =~ ZentriMonitor\ \&$ ]]; then
      # The tray monitor needs a desktop session; its program tests run it under Xvfb.
      echo "echo 'SKIPPED: $line'"
      continue
    fi
    [ "$build" = "$top/build" ] || line="${line//build\//$build/}"
    printf 'echo %q\n%s\n' "+ $line" "$line"
  done
} >"$script"
chmod 0644 "$script"

# The folder to back up: 50 files of assorted names and sizes, made by the account.
runuser -u "$account" -- bash -s <<'EOF'
set -euo pipefail
d=~/Documents
mkdir -p "$d/notes" "$d/Photos 2026" "$d/Ünïcødé/ñandú" "$d/deep/a/b/c"
names=(
  "café.txt" "naïve résumé.txt" "Ünïcødé/ñandú/größe.txt" "日本語のファイル.txt" "emoji 🎉.txt"
  $'latin1 \xe9t\xe9.txt' $'bad \xff\xfe bytes.bin' $'Ünïcødé/half \xc3.txt' "space name.txt" "-leading-dash.txt"
  "quote'single.txt" 'quote"double.txt' "semi;colon.txt" "dollar\$sign.txt" "back\\slash.txt"
  "star*.txt" "question?.txt" "[brackets].txt" "percent%20.txt" "tab	name.txt"
  "Photos 2026/IMG_0001.jpg" "Photos 2026/IMG_0002.JPG" "deep/a/b/c/leaf.txt" "trailing dot." "notes/UPPER lower.TXT"
  "empty.txt" "notes/big.bin"
)
for n in "${names[@]}"; do printf 'content of %s\n' "$n" >"$d/$n"; done
: >"$d/empty.txt"
head -c 3000000 /dev/urandom >"$d/notes/big.bin"
i=0
while [ "$(find "$d" -type f | wc -l)" -lt 50 ]; do
  i=$((i + 1)); head -c $((i * 997)) /dev/urandom >"$d/notes/note $i.dat"
done
EOF
count="$(find "$home/Documents" -type f | wc -l)"
[ "$count" -eq 50 ] || fail "the folder holds $count files"

# ---- terminal 1: the group, then (the build done) the daemon; terminal 2 joins the group between ----
(cd "$top" && bash -c "$group_step") >/tmp/group.out 2>&1 || { cat /tmp/group.out >&2; fail "make run's group step failed"; }
getent group plomar >/dev/null || fail "make run made no group plomar"
grep -q 'Group plomar is there' /tmp/group.out || fail "make run does not say that the group is there"
for line in "${root_lines[@]}"; do
  echo "+ sudo $line"
  (cd "$top" && env USER="$account" LOGNAME="$account" bash -c "$line") || fail "the README's \"sudo $line\" failed before the daemon started"
done
[[ " $(id -nG "$account") " == *" plomar "* ]] || fail "the README's block does not put the account in group plomar"
(cd "$top" && exec env "${daemon_env[@]}" ./scripts/run-daemon "$build") >/tmp/daemon.out 2>&1 &
daemon=$!
for _ in $(seq 1 300); do
  [ -f /run/plomar/tcp-port.plist ] && break
  kill -0 "$daemon" 2>/dev/null || { cat /tmp/daemon.out >&2; fail "the daemon ended at start"; }
  sleep 0.2
done

# ---- terminal 2: the account ----
status=0
runuser -u "$account" -- env -i HOME="$home" USER="$account" LOGNAME="$account" PATH=/usr/bin:/bin \
  bash "$script" >/tmp/account.out 2>&1 || status=$?
cat /tmp/account.out
if [ "$status" -ne 0 ]; then
  echo "--- daemon output" >&2; cat /tmp/daemon.out >&2
  for f in /var/log/plomar/interactive-trace.log "$home"/.local/share/plomar/logs/Backup/*[0-9]; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  # PLOMAR_TRIAL_KEEP=FOLDER keeps the traces and the account's files for a look afterwards.
  [ -n "${PLOMAR_TRIAL_KEEP:-}" ] && cp -a /var/log/plomar /var/lib/plomar "$home" "$PLOMAR_TRIAL_KEEP"/
  fail "a command of the README's block failed (status $status)"
fi
grep -q '^SERVER-PATH ' /tmp/account.out || fail "the backup printed no server path"

# ---- the restore equals the folder ----
# Where the README says the restore lands.
where="$(grep -o -m 1 'lands in `~/[^`]*`' "$top/README.md" | sed -E 's/^lands in `~\/(.*)`$/\1/')"
[ -n "$where" ] || fail "README.md does not say where the restore lands (\"lands in \`~/...\`\")"
restored="$home/$where"
[ -d "$restored" ] || fail "the restore is not in ~/$where: $(cd "$home" && find Restored -maxdepth 3 -type d 2>&1 | head -n 5)"
diff -r --no-dereference "$home/Documents" "$restored" || fail "the restore differs from the folder"
[ "$(find "$restored" -type f | wc -l)" -eq 50 ] || fail "the restore does not hold the 50 files"
[ "$(stat -c %U "$restored")" = "$account" ] || fail "the restored folder does not belong to the account"
strangers="$(find "$home" -not -user "$account" -printf "%u %p\n")"
[ -z "$strangers" ] || fail "the home holds files that are not the account's:
$strangers"

kill "$daemon"; wait "$daemon" 2>/dev/null || true

# ---- again after the daemon restarts, with no new sign-in ----
# The block's own backup and restore lines, the restore into a folder of its own.
# Looked for in the shell itself: a reader that stops at its first match would end a writer still
# writing with SIGPIPE, and pipefail would end the trial without a word.
backup_line="" restore_line=""
for line in "${lines[@]}"; do
  if [ -z "$backup_line" ] && [[ "$line" == *"desktop-sim backup "* ]]; then backup_line="$line"; fi
  if [ -z "$restore_line" ] && [[ "$line" == *"desktop-sim restore "* ]]; then restore_line="$line"; fi
done
[ -n "$backup_line" ] && [ -n "$restore_line" ] || fail "the block has no backup or restore line"
[ "$build" = "$top/build" ] || { backup_line="${backup_line//build\//$build/}"; restore_line="${restore_line//build\//$build/}"; }
restore_line="${restore_line% *} ~/Restored-again"
rm -f /run/plomar/tcp-port.plist
(cd "$top" && exec env "${daemon_env[@]}" ./scripts/run-daemon "$build") >/tmp/daemon2.out 2>&1 &
daemon=$!
for _ in $(seq 1 300); do
  [ -f /run/plomar/tcp-port.plist ] && break
  kill -0 "$daemon" 2>/dev/null || { cat /tmp/daemon2.out >&2; fail "the daemon ended at its second start"; }
  sleep 0.2
done
status=0
runuser -u "$account" -- env -i HOME="$home" USER="$account" LOGNAME="$account" PATH=/usr/bin:/bin bash -c "
  set -euo pipefail; cd $(printf %q "$top")
  echo 'written after the restart' > ~/Documents/after-restart.txt
  $backup_line
  $restore_line" >/tmp/account2.out 2>&1 || status=$?
cat /tmp/account2.out
[ "$status" -eq 0 ] || { tail -n 40 /var/log/plomar/interactive-trace.log >&2 || true; fail "after the restart a command failed (status $status)"; }
again="$home/Restored-again/$(basename "$where")"
diff -r --no-dereference "$home/Documents" "$again" || fail "after the restart the restore differs from the folder"
[ "$(find "$again" -type f | wc -l)" -eq 51 ] || fail "after the restart the restore does not hold the 51 files"

kill "$daemon"; wait "$daemon" 2>/dev/null || true
echo "PASS: the README's block backed up and restored $count files, and again after the daemon restarted"
