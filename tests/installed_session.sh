#!/usr/bin/env bash
# The installed client against the installed stand-in, which the session bus starts by D-Bus
# activation: the sample counts of the first run, then the user's own: one-shot, --list and --listen --notify (one update, by editing the counts file, shown
# by dunst on a virtual X display), then the stand-in stopped without systemctl. Runs as a user of
# a desktop without systemd, under dbus-run-session, on a bus with no stand-in running yet;
# scripts/test-on bookworm-elogind runs it.
# Usage: dbus-run-session -- installed_session.sh (needs dunst and xvfb-run)
set -euo pipefail
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect() {
  [ "$2" = "$1" ] || fail "expected \"$1\", got \"$2\""
}
# Waits up to 20 s for COMMAND to succeed.
wait_until() {
  local deadline=$((SECONDS + 20))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "no success of $* within 20 s"
    sleep 0.1
  done
}
wait_for() { wait_until grep -q "$1" "$2"; }
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q true
}
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "run under dbus-run-session"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
data=${XDG_DATA_HOME:-$HOME/.local/share}/quill_gauged
mkdir -p "$data"
put() {
  printf "%s" "$1" >"$data/counts.tsv.new"
  mv "$data/counts.tsv.new" "$data/counts.tsv"
}
# The first run, before the user has counts of their own: the package's sample.
expect "TOLEM Vix : 987" "$(quill_gauge -n tolem)"
# The running stand-in takes the user's file once it has seen it.
put $'TOLEM Vix\t9\nAlpha Beta\t12\n'
shows() { [ "$(quill_gauge -n tolem)" = "$1" ]; }
wait_until shows "TOLEM Vix : 9"
expect $'Alpha Beta\nTOLEM Vix' "$(quill_gauge --list | sort)"
# Without the variable, the client names the fallback address and says why it used it.
uid=$(id -u)
err=$(env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR quill_gauge 2>&1 >/dev/null) && fail "no bus"
expect "Error: failed to connect to the session bus at unix:path=/run/user/$uid/bus \
(DBUS_SESSION_BUS_ADDRESS is not set): No such file or directory" "$err"

xvfb-run --auto-servernum dunst >"$work/dunst" 2>&1 &
wait_until owned org.freedesktop.Notifications
# The edit comes once the listener has subscribed, as a monitor of the bus sees.
dbus-monitor "type='method_call',member='AddMatch'" >"$work/monitor" 2>&1 &
wait_for NameAcquired "$work/monitor"
quill_gauge -n tolem --listen --notify >"$work/listen" 2>"$work/listen.err" &
listener=$!
wait_for "member='CountsUpdated'" "$work/monitor"
put $'TOLEM Vix\t10\nAlpha Beta\t12\n'
wait_for "TOLEM Vix : 10" "$work/listen"
kill "$listener"
expect $'TOLEM Vix : 9\nTOLEM Vix : 10' "$(cat "$work/listen")"
# The line comes after Notify's reply: no failure by then means that dunst took it.
expect "" "$(cat "$work/listen.err")"

# Stopped by its process id, which the bus tells, as doc/no-systemd.md says.
pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.brenlow.ElectionQuillGauger |
  awk '{ print $2 }')
expect quill_gauged "$(cat "/proc/$pid/comm")"
kill "$pid"
wait_until eval '! owned org.brenlow.ElectionQuillGauger'
echo "installed session: one-shot, --list, --listen --notify, activation and stopping all right"
