#!/usr/bin/env bash
# The installed Plasma widget in a real plasmashell on a virtual display, with one top panel that
# holds it, on a session bus of its own with the stand-in service started here (the bus cannot
# start it). What the panel and its popup show is read back from screenshots by tesseract, which
# reads digits and capitals well, accents not: the first line, an update of the counts file, the
# waiting state once the stand-in has stopped and the client has ended, the line again once the
# stand-in is back, and the last error in the popup. Then no client is left after the widget is
# removed, nor after the shell ends. Screenshots stay in ~/shots.
# Usage: panel_test.sh (as a user, with plasmashell, Xvfb, ImageMagick, tesseract and xdotool,
# and the packages quill-gauge and plasma-widget-quill-gauge installed; quill_gauged beside it)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Waits up to SECONDS for COMMAND to succeed.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] ||
      fail "no success of $* within $seconds s$([ ! -s "$work/popup.txt" ] || echo "; the popup shows: $(cat "$work/popup.txt")")"
    sleep 0.5
  done
}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d)
shots=$HOME/shots
mkdir -p "$shots"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
cp "$here/appletsrc" "$XDG_CONFIG_HOME/plasma-org.kde.plasma.desktop-appletsrc"
cp "$here/plasmashellrc" "$XDG_CONFIG_HOME/plasmashellrc"

counts=$work/counts.tsv
put() {
  printf "%s" "$1" >"$counts.new"
  mv "$counts.new" "$counts"
}
# Smallest first: the panel starts with ALPHA ONE, whatever the rest of the long line shows.
first=$'ALPHA ONE\t12\nZoë <&> BÉRLUZAUX Quo\t2310\nBRAVO TWO\t340\nCHARLIE THREE\t5000\n'
first+=$'DELTA FOUR\t6001\nECHO FIVE\t7002\n'
put "$first"
stand_in() {
  "$here/quill_gauged" "$counts" 2>>"$work/quill_gauged.err" &
  stand_in=$!
  wait_until 20 owned
}
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.brenlow.ElectionQuillGauger | grep -q true
}
stand_in

# A display of its own, on the first number free: X servers of other tests on this machine may
# share the socket namespace of this one, whatever its /tmp.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
wait_until 20 grep -q . "$work/display"
export DISPLAY=:$(cat "$work/display")
export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true QT_QPA_PLATFORM=xcb LANG=C.UTF-8
# The desktop's own services (the activity manager that the shell needs, among them) are
# started by the bus, into this session.
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_CACHE_HOME \
  XDG_CURRENT_DESKTOP KDE_FULL_SESSION QT_QPA_PLATFORM LANG
# The client subscribes to updates after its first line: the edit waits for that, as a monitor
# of the bus sees it.
dbus-monitor "type='method_call',member='AddMatch'" >"$work/monitor" 2>&1 &
wait_until 20 grep -qs NameAcquired "$work/monitor"
plasmashell --no-respawn >"$work/plasmashell.log" 2>&1 &
shell=$!

# The panel's strip, three times as large, as tesseract reads it; the popup below the widget.
echo 0 >"$work/number"
shoot() {
  local number=$(($(cat "$work/number") + 1))
  echo "$number" >"$work/number"
  shot=$shots/$(printf %02d "$number")-$1.png
  import -window root "$shot"
}
read_panel() {
  shoot "$1"
  convert "$shot" -crop 1280x40+0+0 -resize 300% "$work/strip.png"
  tesseract "$work/strip.png" - 2>/dev/null | tr '\n' ' '
}
read_popup() {
  shoot "$1"
  convert "$shot" -crop 520x380+0+30 -colorspace Gray -resize 300% "$work/popup.png"
  # One block of text: each row's name and count on one line.
  tesseract "$work/popup.png" - --psm 6 2>/dev/null | tr '\n' ' '
}
# Waits until the panel, read as NAME, matches the extended regular expression PATTERN.
panel_shows() {
  local name=$1 pattern=$2 deadline=$((SECONDS + $3)) text
  while :; do
    text=$(read_panel "$name")
    grep -Eq "$pattern" <<<"$text" && return 0
    if [ $SECONDS -ge $deadline ]; then
      echo "the panel shows: $text" >&2
      tail -n 30 "$work/plasmashell.log" >&2
      fail "the panel does not show /$pattern/ within $3 s"
    fi
    sleep 0.5
  done
}
client() { pgrep -P "$shell" -x quill_gauge; }
# An ended process whose parent has ended too stays a zombie until the namespace's first process
# reaps it.
ended() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat"; }

# Plasma takes a while to start on a virtual display.
panel_shows first-line 'ALPHA ONE ?: ?12\b' 150
wait_until 20 grep -q "member='CountsUpdated'" "$work/monitor"
put "${first/$'\t12\n'/$'\t77\n'}"
panel_shows update 'ALPHA ONE ?: ?77\b' 40

# The popup: a row per entry, smallest first. A click that the shell missed, or a popup not yet
# drawn, is tried again.
popup_shows() {
  read_popup "$1" >"$work/popup.txt"
  grep -Eq "$2" "$work/popup.txt"
}
popup_opens() {
  local try
  for try in 1 2 3 4 5; do
    xdotool mousemove 60 18 click 1
    if wait_until_quiet 5 popup_shows "$@"; then
      xdotool key Escape
      return 0
    fi
    xdotool key Escape
  done
  fail "the popup does not show /$2/; it shows: $(cat "$work/popup.txt")"
}
# As wait_until, but fails only by its status.
wait_until_quiet() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}
popup_opens popup 'ALPHA ONE 77.*BRAVO TWO 340.*ECHO FIVE 7002'

# The stand-in stops: the client keeps listening (nothing announces an end), so it is ended
# too. The widget waits, then starts it again 10 s later, which fails while the stand-in is
# away, and shows the line again once it is back.
kill "$stand_in"
wait "$stand_in" || true
wait_until 20 eval '! owned'
listening=$(client) || fail "no quill_gauge runs under plasmashell"
kill "$listening"
panel_shows waiting 'waiting' 40
# The failed start's error, in the popup, once the first start again has failed.
popup_opens waiting-popup 'Last error.*Error: failed'
stand_in
panel_shows back 'ALPHA ONE ?: ?77\b' 60

# The settings, as the settings page writes them: the client starts again with the names.
script() {
  dbus-send --session --print-reply --dest=org.kde.plasmashell /PlasmaShell \
    org.kde.PlasmaShell.evaluateScript "string:$1" >/dev/null
}
before=$(client)
script "var w = panels()[0].widgets()[0]; w.currentConfigGroup = ['General'];
  w.writeConfig('names', ['bravo', 'echo']); w.writeConfig('shortNames', true);"
panel_shows settings '^ *BRAVO ?: ?340, ECHO ?: ?7002 *$' 40
[ "$(client)" != "$before" ] || fail "the settings did not start a new client"

# The widget removed: its client ends with it.
script "panels()[0].widgets().forEach(function (w) { w.remove(); })"
wait_until 20 eval '! client >/dev/null'
# Put back, then the shell ends: so does the client.
script "panels()[0].addWidget('org.quill_gauge')"
wait_until 20 client >/dev/null
listening=$(client)
kill "$shell"
wait "$shell" || true
wait_until 20 ended "$listening"
echo "plasma panel: first line, update, popup, waiting, last error, return, removal and end all right"
