#!/usr/bin/env bash
# scripts/debian-archives against apt sources of the shapes that machines have: each case is a
# sources.list, a deb822 file, and the two archives expected (or "refused").
# Usage: debian_archives_test.sh SCRIPT
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'VERSION_CODENAME=bookworm' >"$work/os-release"
failures=0
check() {
  local name=$1 list=$2 sources=$3 expected=$4 got
  rm -rf "$work/apt" && mkdir -p "$work/apt/sources.list.d"
  [ -z "$list" ] || printf '%s\n' "$list" >"$work/apt/sources.list"
  [ -z "$sources" ] || printf '%s\n' "$sources" >"$work/apt/sources.list.d/debian.sources"
  got=$(APT_SOURCES_DIR=$work/apt OS_RELEASE=$work/os-release "$script" 2>/dev/null | paste -sd ' ') ||
    got=refused
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $name: expected '$expected', got '$got'" >&2
    failures=$((failures + 1))
  fi
}

check "one-line, with options and comments" \
  "# deb http://old.example/debian bookworm main
deb [arch=amd64 signed-by=/k.gpg] http://mirror.example/debian/ bookworm main
deb-src http://src.example/debian bookworm main
deb http://mirror.example/debian-security bookworm-security main" "" \
  "http://mirror.example/debian http://mirror.example/debian-security"
check "deb822, a disabled paragraph and suites over two lines" "" \
  "Types: deb
URIs: http://off.example/debian
Suites: bookworm
Enabled: no

# a proxy
Types: deb deb-src
URIs: http://proxy.example:3142/debian
Suites: bookworm-updates
  bookworm

Types: deb
URIs: http://proxy.example:3142/security
Suites: bookworm-security" \
  "http://proxy.example:3142/debian http://proxy.example:3142/security"
check "a third party's sources first" \
  "deb https://vendor.example/apt cloud-sdk-bookworm main
deb https://other.example/node nodistro main
deb http://a.example/debian bookworm main
deb http://a.example/debian-security bookworm/updates main" "" \
  "http://a.example/debian http://a.example/debian-security"
check "no security archive" "deb http://a.example/debian bookworm main" "" refused
check "another release's sources only" "deb http://a.example/debian trixie main
deb http://a.example/debian-security trixie-security main" "" refused
# Set by the user, for a machine whose apt has no Debian archive.
QUILL_GAUGE_DEBIAN_ARCHIVE=http://o.example/debian QUILL_GAUGE_DEBIAN_SECURITY=http://o.example/sec \
  check "overridden" "" "" "http://o.example/debian http://o.example/sec"
[ $failures -eq 0 ]
