#!/usr/bin/env bash
# The installed tree: its files, the manual pages, the bash completion, the activation file, and
# D-Bus activation of the installed service by the installed client. DEBIAN_DOCS is ON when the
# build installs the Debian changelog and copyright files of the project's own packages.
# Without man (man-db) or dbus-daemon, what needs them is left out; the rest is checked, and the
# test then exits with 77 (skipped), saying what it left out.
# Usage: install_test.sh BUILD DEBIAN_DOCS
set -euo pipefail
build=$(realpath "$1")
debian_docs=$2
# The policy that every private bus of the tests has.
policy=$(realpath "$(dirname "$0")/bus-policy.conf")
work=$(mktemp -d)
# The processes this test started, killed by their PID at its end, the bus last: the bus, the
# service that it started, and the listening client.
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
left_out=()

# Installed as a package would be, under DESTDIR with the prefix /usr.
DESTDIR=$work/dest cmake --install "$build" --prefix /usr >/dev/null
expected="usr/bin/quill_gauge
usr/bin/quill_gauged
usr/lib/systemd/user/quill_gauged.service
usr/share/bash-completion/completions/quill_gauge
usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service
usr/share/fish/vendor_completions.d/quill_gauge.fish
usr/share/glib-2.0/schemas/org.gnome.shell.extensions.quill-gauge.gschema.xml
usr/share/gnome-shell/extensions/quill-gauge@quill-gauge.example.org/extension.js
usr/share/gnome-shell/extensions/quill-gauge@quill-gauge.example.org/metadata.json
usr/share/gnome-shell/extensions/quill-gauge@quill-gauge.example.org/prefs.js
usr/share/gnome-shell/extensions/quill-gauge@quill-gauge.example.org/stylesheet.css
usr/share/man/man1/quill_gauge.1.gz
usr/share/man/man1/quill_gauged.1.gz
usr/share/quill-gauged/sample-counts.tsv
usr/share/zsh/vendor-completions/_quill_gauge"
if [ "$debian_docs" = ON ]; then
  expected=$(sort <<<"$expected
usr/share/doc/quill-gauge/changelog.gz
usr/share/doc/quill-gauge/copyright
usr/share/doc/quill-gauged/changelog.gz
usr/share/doc/quill-gauged/copyright
usr/share/doc/gnome-shell-extension-quill-gauge/changelog.gz
usr/share/doc/gnome-shell-extension-quill-gauge/copyright")
fi
got=$(cd "$work/dest" && find usr -type f | sort)
[ "$got" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$got"))"

if command -v man >/dev/null; then
  for page in quill_gauge quill_gauged; do
    warnings=$(MANWIDTH=80 man --warnings -l "$work/dest/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null) ||
      fail "man $page failed: $warnings"
    [ -z "$warnings" ] || fail "man $page warns: $warnings"
  done
else
  left_out+=("the manual pages (man, from man-db, is not installed)")
fi

offered=$(bash -c 'source "$1"; COMP_WORDS=(quill_gauge --l); COMP_CWORD=1; _quill_gauge
  echo "${COMPREPLY[*]}"' - "$work/dest/usr/share/bash-completion/completions/quill_gauge")
[ "$offered" = "--left --list --listen" ] || fail "completing --l offers '$offered'"

service=$work/dest/usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service
grep -qx "Exec=/usr/bin/quill_gauged" "$service" || fail "activation file: $(cat "$service")"
grep -qx "ExecStart=/usr/bin/quill_gauged" "$work/dest/usr/lib/systemd/user/quill_gauged.service" ||
  fail "user unit does not start the installed service"

# Installed under a prefix of its own, whose paths are real, as into ~/.local: the unit and the
# zsh completion go where systemd and zsh look outside /usr. Nothing is written into the build
# folder, so that an install by another user (root) leaves nothing there. The user's own counts,
# there before the install, are left as they were.
users_file=$work/usr/share/quill_gauged/counts.tsv
mkdir -p "$(dirname "$users_file")"
printf 'Own Count\t4\n' >"$users_file"
touch "$work/before-install"
cmake --install "$build" --prefix "$work/usr" >/dev/null
[ "$(cat "$users_file")" = "$(printf 'Own Count\t4')" ] ||
  fail "the install replaced the user's counts with: $(head -n 3 "$users_file")"
rm "$users_file"
# CTest's own records of the running suite are left out.
written=$(find "$build" -path "$build/Testing" -prune -o -newer "$work/before-install" \
  ! -name install_manifest.txt ! -type d -print)
[ -z "$written" ] || fail "the install wrote into the build folder: $written"
grep -qx "Exec=$work/usr/bin/quill_gauged" \
  "$work/usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service" ||
  fail "the activation file does not follow the prefix"
grep -qx "ExecStart=$work/usr/bin/quill_gauged" "$work/usr/share/systemd/user/quill_gauged.service" ||
  fail "the user unit is not in share/systemd/user, or does not start the installed service"
[ -f "$work/usr/share/zsh/site-functions/_quill_gauge" ] ||
  fail "the zsh completion is not in share/zsh/site-functions"
# The GNOME Shell extension, with its schema compiled in its own folder, where the shell looks
# for an extension's schemas outside /usr.
extension=$work/usr/share/gnome-shell/extensions/quill-gauge@quill-gauge.example.org
[ -f "$extension/extension.js" ] || fail "the GNOME Shell extension is not in share/gnome-shell"
if command -v glib-compile-schemas >/dev/null; then
  [ -f "$extension/schemas/gschemas.compiled" ] || fail "the extension's schema is not compiled"
else
  left_out+=("the extension's compiled schema (glib-compile-schemas, from libglib2.0-bin, is not installed)")
fi

# A private bus whose only service directory is the installed one activates quill_gauged for the
# first client. The prefix is the user's data folder, as ~/.local is, and the system's have no
# counts: the service serves the sample counts installed there; once the user's own file
# appears, the same running service serves that.
activation() {
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <servicedir>$work/usr/share/dbus-1/services</servicedir>
  <auth>EXTERNAL</auth>
  <include>$policy</include>
</busconfig>
CONF
  local address bus_pid
  { read -r address; read -r bus_pid; } < <(env -u DBUS_SESSION_BUS_ADDRESS \
    XDG_DATA_HOME="$work/usr/share" XDG_DATA_DIRS="$work/nowhere" \
    dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1) ||
    fail "dbus-daemon did not start"
  pids+=("$bus_pid")
  gauge() { DBUS_SESSION_BUS_ADDRESS=$address "$work/usr/bin/quill_gauge" -n tolem -n beta; }
  service_pid() {
    dbus-send --bus="$address" --print-reply=literal --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.brenlow.ElectionQuillGauger | awk '{ print $2 }'
  }
  local out first_pid line
  out=$(gauge)
  [ "$out" = "Alpha Beta : 12, TOLEM Vix : 987" ] || fail "the first run answered '$out'"
  first_pid=$(service_pid)
  [ -n "$first_pid" ] || fail "no process owns the name after the first run"
  pids+=("$first_pid")

  # The service reads the user's file when its folder's watch reports it, and announces the new
  # counts: a listening client shows them. Its first line comes once it listens.
  local listen
  exec {listen}< <(exec env DBUS_SESSION_BUS_ADDRESS="$address" \
    "$work/usr/bin/quill_gauge" --listen -n tolem -n beta)
  pids+=("$!")
  read -r -t 20 -u "$listen" line || fail "the listening client printed no first line"
  [ "$line" = "Alpha Beta : 12, TOLEM Vix : 987" ] || fail "the listening client began with '$line'"
  printf 'TOLEM Vix\t9\nAlpha Beta\t12\n' >"$users_file"
  # Each line is an update of the service; one may come from a half-written file first.
  local deadline=$((SECONDS + 20)) left shown=$line
  until [ "$shown" = "TOLEM Vix : 9, Alpha Beta : 12" ]; do
    left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] && read -r -t "$left" -u "$listen" line ||
      fail "after the user's file appeared, the listening client last showed '$shown'"
    shown=$line
  done
  out=$(gauge)
  [ "$out" = "TOLEM Vix : 9, Alpha Beta : 12" ] || fail "a one-shot run answers '$out'"
  [ "$(service_pid)" = "$first_pid" ] || fail "another service answers the user's file"
}
# dbus-send comes with dbus-daemon.
if command -v dbus-daemon >/dev/null && command -v dbus-send >/dev/null; then
  activation
else
  left_out+=("D-Bus activation (dbus-daemon or dbus-send is not installed)")
fi

if [ ${#left_out[@]} -gt 0 ]; then
  echo "SKIP: left out $(printf '%s; ' "${left_out[@]}" | sed 's/; $//'); the rest is all right"
  exit 77
fi
echo "install: tree, manual pages, completion, activation file, activation and data files all right"
