#!/usr/bin/env bash
# The project's own Debian packages (a build with QUILL_GAUGE_DEBIAN_DOCS=ON): what each holds,
# its description and copyright file, and lintian's verdict. Without lintian the rest is checked,
# and the test then exits with 77 (skipped), as it does at once when CPack cannot make the
# packages here; it says why.
# Usage: package_test.sh BUILD PROVIDER (the library package of sd-bus: libsystemd0 or libelogind0)
set -euo pipefail
build=$(realpath "$1")
provider=$2
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# CPack finds the programs to strip, and dpkg-shlibdeps their dependencies, with file.
command -v file >/dev/null || skip "file is not installed: CPack needs it to make the packages"
command -v dpkg-shlibdeps >/dev/null ||
  skip "dpkg-shlibdeps (dpkg-dev) is not installed: CPack needs it to make the packages"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null) || fail "cpack failed"
client=$(ls "$work"/quill-gauge_*.deb)
service=$(ls "$work"/quill-gauged_*.deb)
gnome=$(ls "$work"/gnome-shell-extension-quill-gauge_*_all.deb)
contents() { dpkg-deb --contents "$1" | awk '{ print $6 }' | grep -v '/$' | sort; }
[ "$(contents "$client")" = "./usr/bin/quill_gauge
./usr/share/bash-completion/completions/quill_gauge
./usr/share/doc/quill-gauge/changelog.gz
./usr/share/doc/quill-gauge/copyright
./usr/share/fish/vendor_completions.d/quill_gauge.fish
./usr/share/man/man1/quill_gauge.1.gz
./usr/share/zsh/vendor-completions/_quill_gauge" ] || fail "quill-gauge holds: $(contents "$client")"
[ "$(contents "$service")" = "./usr/bin/quill_gauged
./usr/lib/systemd/user/quill_gauged.service
./usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service
./usr/share/doc/quill-gauged/changelog.gz
./usr/share/doc/quill-gauged/copyright
./usr/share/man/man1/quill_gauged.1.gz
./usr/share/quill-gauged/sample-counts.tsv" ] || fail "quill-gauged holds: $(contents "$service")"
grep -q "Exec=/usr/bin/quill_gauged" <(dpkg-deb --fsys-tarfile "$service" |
  tar -xO ./usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service) ||
  fail "the packaged activation file does not name /usr/bin/quill_gauged"
extension=./usr/share/gnome-shell/extensions/quill-gauge@quill-gauge.example.org
[ "$(contents "$gnome")" = "./usr/share/doc/gnome-shell-extension-quill-gauge/changelog.gz
./usr/share/doc/gnome-shell-extension-quill-gauge/copyright
./usr/share/glib-2.0/schemas/org.gnome.shell.extensions.quill-gauge.gschema.xml
$extension/extension.js
$extension/metadata.json
$extension/prefs.js
$extension/stylesheet.css" ] || fail "gnome-shell-extension-quill-gauge holds: $(contents "$gnome")"
# It works with the one GNOME Shell it was built for, the one its metadata names.
shell=$(dpkg-deb --fsys-tarfile "$gnome" | tar -xO "$extension/metadata.json" |
  grep -o '"shell-version": \["[0-9]*"\]' | grep -o '[0-9][0-9]*') ||
  fail "the extension's metadata names no shell version"
[ "$(dpkg-deb --field "$gnome" Depends)" = "gnome-shell (>= $shell~), gnome-shell (<< $((shell + 1))~), quill-gauge (>= $(dpkg-deb --field "$client" Version))" ] ||
  fail "gnome-shell-extension-quill-gauge depends on: $(dpkg-deb --field "$gnome" Depends)"
# Both run where elogind 246 stands in for systemd (Debian 12 without systemd): its libelogind0
# provides libsystemd0 (= 246.10) and has no symbol of a version newer than LIBSYSTEMD_246.
for deb in "$client" "$service"; do
  depends=$(dpkg-deb --field "$deb" Depends)
  relation=$(grep -o "$provider\( ([^)]*)\)\?" <<<"$depends") ||
    fail "$(basename "$deb") depends on '$depends', not on $provider"
  if [ "$provider" = libsystemd0 ] && [[ $relation =~ \((.*)\ (.*)\) ]]; then
    dpkg --compare-versions 246.10 "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" ||
      fail "$(basename "$deb") depends on '$relation', which elogind 246 does not provide"
  fi
  dpkg-deb --extract "$deb" "$work/tree"
done
for program in quill_gauge quill_gauged; do
  newer=$(objdump -T "$work/tree/usr/bin/$program" |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\(?LIBSYSTEMD_[0-9]+\)?$/) {
      node = $i; gsub(/[()]/, "", node); version = substr(node, 12)
      if (version + 0 > 246) print $NF " (" node ")" } }')
  [ -z "$newer" ] || fail "$program imports what elogind 246 does not have: $newer"
done

# Each package's own synopsis, then its body, indented by one space, as dpkg-deb -I shows them.
description() { dpkg-deb -I "$1" | sed -n '/^ Description: /,/^ [A-Z][A-Za-z-]*: /p' | sed '$d'; }
for check in "$client:signature counts of an election from the session bus:quill_gauge asks" \
  "$service:stand-in signature-count service for quill-gauge:quill_gauged owns"; do
  IFS=: read -r deb synopsis body <<<"$check"
  shown=$(description "$deb")
  [ "$(head -n 1 <<<"$shown")" = " Description: $synopsis" ] ||
    fail "$(basename "$deb") has the synopsis: $(head -n 1 <<<"$shown")"
  [[ $(sed -n 2p <<<"$shown") == "  $body "* ]] ||
    fail "$(basename "$deb") has a body that begins: $(sed -n 2p <<<"$shown")"
  [ "$(grep -c '^   ' <<<"$shown")" -eq 0 ] || fail "$(basename "$deb") has body lines indented twice"
done

# Each copyright file is machine-readable, and tells what its own program links statically, as
# the program's dynamic section shows it: a library is static when no shared one is needed.
claims() { grep -q "$2" <<<"$1"; }
for check in "$client:quill-gauge:quill_gauge" "$service:quill-gauged:quill_gauged"; do
  IFS=: read -r deb package program <<<"$check"
  text=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright")
  [[ $text == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"* ]] ||
    fail "$package's copyright file is not in the machine-readable format"
  claims "$text" "^Comment: /usr/bin/$program " || fail "$package's copyright names another program"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/bin/$program" >"$work/$program"
  needed=$(readelf -d "$work/$program" | grep '(NEEDED)')
  for library in "libstdc++:^License: GPL-3+ with GCC-Runtime-Library" \
    "libunistring:^License: LGPL-3+$"; do
    IFS=: read -r name license <<<"$library"
    if ! claims "$needed" "\[$name"; then
      claims "$text" "^Files: usr/bin/$program$" && claims "$text" "$license" ||
        fail "$package's copyright does not say that $program links $name statically"
    else
      ! claims "$text" "$license" ||
        fail "$package's copyright says that $program links $name statically"
    fi
  done
done
command -v lintian >/dev/null ||
  skip "lintian is not installed: contents, descriptions and copyright files all right, unlinted"
# Debian 12's lintian leaves a file in its temporary folder on every run: it gets one of its own.
mkdir "$work/tmp"
errors=$(TMPDIR=$work/tmp lintian "$client" "$service" "$gnome" 2>&1 | grep '^E:' || true)
[ -z "$errors" ] || fail "lintian: $errors"
echo "package: contents, dependencies and lintian all right"
