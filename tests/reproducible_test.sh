#!/usr/bin/env bash
# Two builds of the Debian packages, from two paths and some time apart, are byte-identical: the
# packages of this build, and those of a copy of its source at another, longer path, configured
# as this build was and built now, with only what the packages hold. diffoscope shows where they
# differ when it is installed.
# Usage: reproducible_test.sh SOURCE BUILD SETTINGS GENERATOR [DATE]
# SETTINGS is a CMake initial cache of this build's settings; DATE is the SOURCE_DATE_EPOCH this
# build was configured with. Exits with 77 when it cannot run here, saying why.
set -euo pipefail
shopt -s nullglob
source=$(realpath "$1")
build=$(realpath "$2")
settings=$3
generator=$4
date=${5:-}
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
[ -n "$date" ] || skip "this build has no date (no SOURCE_DATE_EPOCH, no git history, no" \
  "release date in cmake/source-date), so its packages are dated by the clock"

work=$(mktemp -d)
# The copy is made writable, but a failed copy of a read-only tree may be left read-only.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

# The job count that the caller gave, as CMake, make or dh pass it on; without one, the build
# tool's own default. make's flags are dropped: its job server is not passed on to this build.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
if [ -z "$jobs" ] && [[ " ${MAKEFLAGS:-} " =~ [[:space:]]-j[[:space:]]*([0-9]+) ]]; then
  jobs=${BASH_REMATCH[1]}
fi
if [ -z "$jobs" ] && [[ " ${DEB_BUILD_OPTIONS:-} " =~ [[:space:]]parallel=([0-9]+)[[:space:]] ]]; then
  jobs=${BASH_REMATCH[1]}
fi
unset MAKEFLAGS MFLAGS MAKELEVEL

# The source as it is, without its version control and build folders (those that hold a
# CMakeCache.txt: build/, or dh's obj-*), made writable: the source may be read-only.
copy=$work/two/a/longer/path/quill_gauge-copy
mkdir -p "$copy"
tar -C "$source" --exclude=./.git --exclude-tag-all=CMakeCache.txt -cf - . | tar -C "$copy" -xf -
chmod -R u+w "$copy"
[ -f "$copy/CMakeLists.txt" ] || fail "no sources to copy from $source (an in-source build?)"

log=$work/copy.log
built() {
  SOURCE_DATE_EPOCH=$date cmake -S "$copy" -B "$copy/build" -G "$generator" -C "$settings" \
    -DBUILD_TESTING=OFF &&
    cmake --build "$copy/build" ${jobs:+-j "$jobs"} --target quill_gauge quill_gauged filled &&
    (cd "$copy/build" && cpack -G DEB)
}
built >"$log" 2>&1 || {
  tail -n 30 "$log" >&2
  fail "building the packages of the copy failed"
}
(cd "$build" && cpack -G DEB -B "$work/one") >"$log" 2>&1 || {
  tail -n 30 "$log" >&2
  fail "cpack failed in $build"
}

differ=0
count=0
for deb in "$copy"/build/*.deb; do
  count=$((count + 1))
  other=$work/one/$(basename "$deb")
  [ -f "$other" ] || fail "this build made no $(basename "$deb")"
  if ! cmp -s "$other" "$deb"; then
    differ=1
    echo "$(basename "$deb") differs between the two builds" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$other" "$deb" | head -n 200 >&2 || true
    else
      echo "(install diffoscope to see where)" >&2
    fi
  fi
done
# As many as this build made, each one compared above.
made=$(find "$work/one" -maxdepth 1 -name '*.deb' | wc -l)
[ "$count" -gt 0 ] && [ "$count" -eq "$made" ] || fail "the copy made $count packages, not $made"
[ "$differ" -eq 0 ] || fail "the packages are not reproducible"
echo "reproducible: $(cd "$work/one" && ls -- *.deb | tr '\n' ' ')identical"
