#!/usr/bin/env bash
# The Plasma widget's package as scripts/package made it in CHECKOUT/build: what it holds for the
# release's Plasma, lintian's verdict, and the same bytes from a second build of a copy of the
# checkout at another path.
# Usage: package_test.sh CHECKOUT (with lintian installed)
set -euo pipefail
checkout=$(realpath "$1")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
deb=$(ls "$checkout"/build/plasma-widget-quill-gauge_*.deb)
case $(. /etc/os-release && echo "$VERSION_CODENAME") in
  bookworm) qt=qt5 ;;
  *) qt=qt6 ;;
esac
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
widget=./usr/share/plasma/plasmoids/org.quill_gauge
module=./usr/lib/$multiarch/$qt/qml/org/quill_gauge/private
expected="$module/libquill_gauge_plasma.so
$module/qmldir
./usr/share/doc/plasma-widget-quill-gauge/changelog.gz
./usr/share/doc/plasma-widget-quill-gauge/copyright
$widget/contents/config/config.qml
$widget/contents/config/main.xml
$widget/contents/ui/PanelLine.qml
$widget/contents/ui/Popup.qml
$widget/contents/ui/configGeneral.qml
$widget/contents/ui/main.qml
$widget/metadata.json"
contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -v '/$' | LC_ALL=C sort)
[ "$contents" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "the package holds: $contents"
# No template is left unfilled.
dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards '*.qml' '*.json' | grep -q '@[A-Z_0-9]*@' &&
  fail "a file of the widget holds a template's placeholder"
# Errors and warnings fail; what lintian only mentions does not.
lintian --fail-on error,warning "$deb" || fail "lintian: $(lintian "$deb")"

# Two builds, two paths, one package.
other=$(mktemp -d /var/tmp/quill_gauge-other.XXXXXX)
trap 'rm -rf "$other"' EXIT
git -c safe.directory='*' clone -q "$checkout" "$other/copy"
(cd "$other/copy" && ./scripts/package >/dev/null)
cmp "$deb" "$other"/copy/build/plasma-widget-quill-gauge_*.deb ||
  fail "a build at another path made other bytes (diffoscope shows how)"
echo "plasma package: contents, lintian and reproducibility all right"
