#!/usr/bin/env bash
# The Debian packages: what each holds, and lintian's verdict when lintian is installed.
# Usage: package_test.sh BUILD
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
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
if command -v lintian >/dev/null; then
  errors=$(lintian "$client" "$service" 2>&1 | grep '^E:' || true)
  [ -z "$errors" ] || fail "lintian: $errors"
  echo "package: contents, dependencies and lintian all right"
else
  echo "package: contents and dependencies all right (lintian is not installed)"
fi
