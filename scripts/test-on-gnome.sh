# Sourced by scripts/test-on for bookworm-gnome and trixie-gnome: GNOME Shell on a virtual display,
# as a layer of its own over the minimal system of the release (an overlay's upper folder, kept in
# the cache beside it and made once: about 2 minutes; remove it there to make it afresh, and with
# the minimal system). Sets `lower`, the folders the run's overlay stacks, and `gnome_inside`, what
# runs there: the packages built and installed, then tests/gnome/shell_test.sh as a user of its own.
# shellcheck shell=bash
layer=${cache%/*}/$system
mkdir -p "$layer"
exec 8>"$layer/lock"
flock 8
if [ ! -d "$layer/upper" ]; then
  echo "test-on: adding GNOME Shell to the $release system in $layer (a few minutes, once)"
  rm -rf "$layer/upper.new" "$layer/work" "$layer/root"
  mkdir "$layer/upper.new" "$layer/work" "$layer/root"
  # The build's own dependencies come too, by the checkout's install-deps, so that a run only
  # builds. The shell, Xvfb, fonts, tesseract and ImageMagick for reading the top bar, and GTK 4
  # with libadwaita for the preferences window.
  unshare --mount --propagation private bash -euc '
    cache=$1 layer=$2
    root=$layer/root
    mount -t overlay overlay \
      -o "lowerdir=$cache/root,upperdir=$layer/upper.new,workdir=$layer/work" "$root"
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    cp scripts/install-deps "$root/tmp/install-deps"
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      bash -euc "apt-get update -qq
        /tmp/install-deps git lintian
        apt-get install -y -qq --no-install-recommends gnome-shell xvfb dbus-daemon \
          fonts-cantarell fonts-dejavu-core tesseract-ocr tesseract-ocr-eng imagemagick procps \
          gir1.2-gtk-4.0 gir1.2-adw-1 libglib2.0-bin"
  ' - "$cache" "$layer" >"$layer/make.log" 2>&1 ||
    {
      tail -n 20 "$layer/make.log" >&2
      exit 1
    }
  rm -rf "$layer/work" "$layer/root"
  mv "$layer/upper.new" "$layer/upper"
fi
flock -u 8
lower=$layer/upper:$cache/root
# The shell runs as an ordinary user, on a bus of the test's own (dbus-run-session).
gnome_inside='set -euo pipefail
cd /root/quill_gauge
./scripts/package >/dev/null
apt-get install -y -qq ./build/quill-gauge_*.deb ./build/quill-gauged_*.deb \
  ./build/gnome-shell-extension-quill-gauge_*.deb >/dev/null
lintian --fail-on error ./build/gnome-shell-extension-quill-gauge_*.deb
useradd --create-home user
cp tests/gnome/shell_test.sh /home/user/
runuser -u user -- env -i HOME=/home/user PATH=/usr/bin:/bin SHOTS=/tmp/shots \
  dbus-run-session -- /home/user/shell_test.sh'
