#!/usr/bin/env bash
# The Debian packages: what each holds, its description and copyright file, and lintian's verdict.
# Without lintian the rest is checked, and the test then exits with 77 (skipped), as it does at
# once when CPack cannot make the packages here; it says why.
# Usage: package_test.sh BUILD
set -euo pipefail
build=$(realpath "$1")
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
./usr/share/quill_gauged/counts.tsv" ] || fail "quill-gauged holds: $(contents "$service")"
grep -q "Exec=/usr/bin/quill_gauged" <(dpkg-deb --fsys-tarfile "$service" |
  tar -xO ./usr/share/dbus-1/services/org.brenlow.ElectionQuillGauger.service) ||
  fail "the packaged activation file does not name /usr/bin/quill_gauged"
for deb in "$client" "$service"; do
  depends=$(dpkg-deb --field "$deb" Depends)
  [[ $depends == *libsystemd0* ]] || fail "$(basename "$deb") depends on '$depends'"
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

# Each copyright file is machine-readable and names its own program, and only what it links.
copyright() { dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/doc/$2/copyright"; }
client_copyright=$(copyright "$client" quill-gauge)
service_copyright=$(copyright "$service" quill-gauged)
for text in "$client_copyright" "$service_copyright"; do
  [[ $text == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"* ]] ||
    fail "a copyright file is not in the machine-readable format"
done
grep -qx "Files: usr/bin/quill_gauge" <<<"$client_copyright" || fail "quill-gauge's copyright"
grep -q "GCC-Runtime-Library" <<<"$client_copyright" || fail "quill-gauge's copyright: libstdc++"
grep -qx "Files: usr/bin/quill_gauged" <<<"$service_copyright" || fail "quill-gauged's copyright"
! grep -q "GCC-Runtime-Library\|usr/bin/quill_gauge$" <<<"$service_copyright" ||
  fail "quill-gauged's copyright speaks of what only the client links"
command -v lintian >/dev/null ||
  skip "lintian is not installed: contents, descriptions and copyright files all right, unlinted"
# Debian 12's lintian leaves a file in its temporary folder on every run: it gets one of its own.
mkdir "$work/tmp"
errors=$(TMPDIR=$work/tmp lintian "$client" "$service" 2>&1 | grep '^E:' || true)
[ -z "$errors" ] || fail "lintian: $errors"
echo "package: contents, dependencies and lintian all right"
