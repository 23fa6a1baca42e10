#!/usr/bin/env bash
# The installed GNOME Shell extension in the real GNOME Shell, on a virtual X display, as its user
# sees it: the top bar is read back from screenshots by tesseract, and each count compared with
# its candidate's name (the clock's digits share the bar). The first line; the new counts after the
# counts file changed; waiting once the stand-in stopped, and the counts again once it is back;
# waiting while quill_gauge is missing from PATH, and the counts once it is there again; no
# quill_gauge left after the extension is disabled, nor after the shell is gone (a logout).
# Needs the three packages installed, gnome-shell, Xvfb, tesseract and ImageMagick; runs as a user,
# on a bus of its own. SHOTS, when set, is a folder that keeps the screenshots read.
# Usage: dbus-run-session -- shell_test.sh (scripts/test-on bookworm-gnome|trixie-gnome runs it)
set -euo pipefail
uuid=quill-gauge@quill-gauge.example.org
fail() {
  echo "FAIL: $*" >&2
  [ -z "${work:-}" ] || grep -A 8 -i "JS ERROR\|JS WARNING\|quill" "$work/shell.log" | head -n 40 >&2 || true
  ps -u "$(id -u)" -o pid=,ppid=,stat=,args= >&2 || true
  exit 1
}
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "run under dbus-run-session"
work=$(mktemp -d)
shots=${SHOTS:-$work/shots}
mkdir -p "$shots"
# The processes this test started, killed by their PID at its end.
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Waits up to 30 s for COMMAND to succeed: the shell's first start, and a restart of the client
# 10 s after it ended, fit in that.
wait_until() {
  local deadline=$((SECONDS + 30))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "no success of $* within 30 s; the bar read: $(cat "$work/bar")"
    sleep 0.2
  done
}
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q true
}
# The extension's state, as the shell's extension interface gives it: 1 enabled, 2 disabled.
state() {
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.gnome.Shell.Extensions.GetExtensionInfo "$uuid" 2>/dev/null |
    grep -o "'state': <[0-9.]*>" | grep -o '[0-9]' | head -n 1
}
in_state() { [ "$(state)" = "$1" ]; }

# The top bar, read: a strip of the screen, grey and scaled three times for tesseract, which
# reads the digits, colons and capitals of the bar's font well and its spaces badly: those
# around colons and commas go. The spaces between the line and the icons beside it stay.
shot=0
read_bar() {
  shot=$((shot + 1))
  import -window root -crop 1280x32+0+0 "$shots/bar-$shot.png"
  convert "$shots/bar-$shot.png" -colorspace Gray -resize 300% -negate "$work/bar.png"
  OMP_THREAD_LIMIT=1 tesseract "$work/bar.png" - --psm 7 2>/dev/null | tr '\n' ' ' |
    sed -E 's/ *([:,]) */\1/g' >"$work/bar"
}
# Whether the bar shows each NAME : COUNT given: the name's capitals, then its count.
shows() {
  read_bar
  local entry
  for entry in "$@"; do
    grep -Eq "${entry%%:*}[^:,]*:${entry#*:}([^0-9]|$)" "$work/bar" || return 1
  done
}
waiting() { read_bar && grep -q "Counts:waiting" "$work/bar"; }
# A quill_gauge that has ended but whose parent died first stays a zombie until the namespace's
# first process reaps it, which need not be an init: only a live one counts.
clients() { ps -u "$(id -u)" -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == "quill_gauge"'; }
no_client() { [ -z "$(clients)" ]; }

data=$HOME/.local/share/quill_gauged
mkdir -p "$data"
put() {
  printf "%s" "$1" >"$data/counts.tsv.new"
  mv "$data/counts.tsv.new" "$data/counts.tsv"
}
put $'TOLEM Vix\t987\nALPHA Beta\t1204\nOMEGA Zed\t55\n'
# The stand-in is started by the test, not by D-Bus activation, so that it stays stopped.
start_service() {
  quill_gauged "$data/counts.tsv" 2>>"$work/gauged.err" &
  service=$!
  pids+=("$service")
  wait_until owned org.brenlow.ElectionQuillGauger
}
stop_service() {
  kill "$service"
  wait "$service" || true
  ! owned org.brenlow.ElectionQuillGauger || fail "the stand-in still owns its name"
}
start_service

gsettings set org.gnome.shell enabled-extensions "['$uuid']"
gsettings set org.gnome.shell disable-user-extensions false
gsettings set org.gnome.shell.extensions.quill-gauge names "['tolem', 'alpha']"

# The shell's panel asks the system bus for power and network devices: a bus of the test's own
# stands in for it, with no services, so that they are simply absent.
cat >"$work/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
{ read -r DBUS_SYSTEM_BUS_ADDRESS; read -r system_bus; } < <(dbus-daemon \
  --config-file="$work/system.conf" --fork --print-address=1 --print-pid=1)
pids+=("$system_bus")
export DBUS_SYSTEM_BUS_ADDRESS

# The shell finds quill_gauge through a folder of PATH that this test can empty.
mkdir "$work/bin"
ln -s "$(command -v quill_gauge)" "$work/bin/quill_gauge"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_until test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
PATH=$work/bin:/usr/bin:/bin
PATH=$work/bin "$(command -v gnome-shell)" --x11 --replace >"$work/shell.log" 2>&1 &
shell=$!
pids+=("$shell")
wait_until owned org.gnome.Shell
wait_until in_state 1

wait_until shows TOLEM:987 ALPHA:1204
echo "gnome: the first line, in the top bar"
put $'TOLEM Vix\t990\nALPHA Beta\t1204\nOMEGA Zed\t55\n'
wait_until shows TOLEM:990 ALPHA:1204
echo "gnome: the update"

stop_service
wait_until waiting
echo "gnome: waiting once the stand-in stopped"
start_service
wait_until shows TOLEM:990 ALPHA:1204
echo "gnome: the counts again once it is back"

# A change of the names starts the client again, which is missing now.
rm "$work/bin/quill_gauge"
gsettings set org.gnome.shell.extensions.quill-gauge names "['tolem']"
wait_until waiting
ln -s "$(command -v quill_gauge)" "$work/bin/quill_gauge"
wait_until shows TOLEM:990
echo "gnome: waiting while quill_gauge is missing, the counts once it is there"

gnome-extensions disable "$uuid"
wait_until in_state 2
wait_until no_client
no_counts() { read_bar && ! grep -q "TOLEM" "$work/bar"; }
wait_until no_counts
echo "gnome: no quill_gauge after the extension is disabled"

gnome-extensions enable "$uuid"
wait_until shows TOLEM:990
[ -n "$(clients)" ] || fail "no quill_gauge runs while the extension is enabled"
kill -KILL "$shell"
wait "$shell" || true
wait_until no_client
echo "gnome: no quill_gauge after the shell is gone"
