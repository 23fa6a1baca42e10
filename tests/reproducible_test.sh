#!/usr/bin/env bash
# Two ./scripts/package runs, from copies of the source at different paths and some seconds
# apart, give byte-identical packages; diffoscope shows where they differ when it is installed.
# A checkout is cloned (its HEAD), as a user would; a release tree is copied.
# Usage: reproducible_test.sh SOURCE
set -euo pipefail
source=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
copy() {
  mkdir -p "$(dirname "$2")"
  if [ -e "$source/.git" ]; then
    git clone -q "$source" "$2"
  else
    mkdir "$2"
    tar -C "$source" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$2" -xf -
  fi
}
copy "$source" "$work/one/quill_gauge"
copy "$source" "$work/two/a/longer/path/quill_gauge-copy"
for tree in "$work/one/quill_gauge" "$work/two/a/longer/path/quill_gauge-copy"; do
  "$tree/scripts/package" >/dev/null || fail "scripts/package failed in $tree"
done
differ=0
for deb in "$work"/one/quill_gauge/build/*.deb; do
  other=$work/two/a/longer/path/quill_gauge-copy/build/$(basename "$deb")
  [ -f "$other" ] || fail "the second run made no $(basename "$other")"
  if ! cmp -s "$deb" "$other"; then
    differ=1
    echo "$(basename "$deb") differs between the two runs" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$deb" "$other" | head -n 200 >&2 || true
    else
      echo "(install diffoscope to see where)" >&2
    fi
  fi
done
[ "$differ" -eq 0 ] || fail "the packages are not reproducible"
echo "reproducible: $(cd "$work/one/quill_gauge/build" && ls -- *.deb | tr '\n' ' ')identical"
