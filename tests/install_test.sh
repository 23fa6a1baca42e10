#!/usr/bin/env bash
# The installed tree: its files, the manual pages, the bash completion, the activation file, and
# D-Bus activation of the installed service by the installed client. Usage: install_test.sh BUILD
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  pkill -f "$work/usr/bin/quill_gauged" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Installed as a package would be, under DESTDIR with the prefix /usr.
DESTDIR=$work/dest cmake --install "$build" --prefix /usr >/dev/null
expected="usr/bin/quill_gauge
usr/bin/quill_gauged
usr/lib/systemd/user/quill_gauged.service
usr/share/bash-completion/completions/quill_gauge
usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service
usr/share/doc/quill-gauge/changelog.gz
usr/share/doc/quill-gauge/copyright
usr/share/doc/quill-gauged/changelog.gz
usr/share/doc/quill-gauged/copyright
usr/share/fish/vendor_completions.d/quill_gauge.fish
usr/share/man/man1/quill_gauge.1.gz
usr/share/man/man1/quill_gauged.1.gz
usr/share/zsh/vendor-completions/_quill_gauge"
got=$(cd "$work/dest" && find usr -type f | sort)
[ "$got" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$got"))"

for page in quill_gauge quill_gauged; do
  warnings=$(MANWIDTH=80 man --warnings -l "$work/dest/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page warns: $warnings"
done

offered=$(bash -c 'source "$1"; COMP_WORDS=(quill_gauge --l); COMP_CWORD=1; _quill_gauge
  echo "${COMPREPLY[*]}"' - "$work/dest/usr/share/bash-completion/completions/quill_gauge")
[ "$offered" = "--left --list --listen" ] || fail "completing --l offers '$offered'"

service=$work/dest/usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service
grep -qx "Exec=/usr/bin/quill_gauged" "$service" || fail "activation file: $(cat "$service")"
grep -qx "ExecStart=/usr/bin/quill_gauged" "$work/dest/usr/lib/systemd/user/quill_gauged.service" ||
  fail "user unit does not start the installed service"

# Installed under a prefix of its own, whose paths are real, as into ~/.local: the unit and the
# zsh completion go where systemd and zsh look outside /usr. Nothing is written into the build
# folder, so that an install by another user (root) leaves nothing there.
touch "$work/before-install"
cmake --install "$build" --prefix "$work/usr" >/dev/null
# (CTest keeps its own logs in Testing/ meanwhile.)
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

# A private bus whose only service directory is the installed one activates quill_gauged for the
# first client, and the service serves its default file under XDG_DATA_HOME.
mkdir -p "$work/data/quill_gauged"
printf 'TOLEM Vix\t9\nAlpha Beta\t12\n' >"$work/data/quill_gauged/counts.tsv"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <servicedir>$work/usr/share/dbus-1/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
{ read -r address; read -r bus_pid; } < <(env -u DBUS_SESSION_BUS_ADDRESS \
  XDG_DATA_HOME="$work/data" dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 \
  --print-pid=1)
out=$(DBUS_SESSION_BUS_ADDRESS=$address "$work/usr/bin/quill_gauge" -n tolem -n beta)
[ "$out" = "TOLEM Vix : 9, Alpha Beta : 12" ] || fail "activated service answered '$out'"
echo "install: tree, manual pages, completion, activation file and activation all right"
