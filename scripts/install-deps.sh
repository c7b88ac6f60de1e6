#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Tarvend needs.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache make
  libsqlite3-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libbrotli-dev brotli libasio-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 dbus libx11-dev xdg-utils
  gnome-keyring
  # The power-cut tests make an ext4 image and attach it to a loop device.
  e2fsprogs mount
  # The set-aside's test on a FUSE file system, and the explicit save's lock judged
  # there from the host and from a container, mount a folder with bindfs.
  bindfs
  # The explicit save's lock on a case-insensitive file system reached through FUSE:
  # an exFAT image made by mkfs.exfat and mounted by exfat-fuse.
  exfatprogs exfat-fuse
  # A backup put back without overwriting, as a user's rsync does it.
  rsync
  # Tests run the program under resource limits (prlimit), as another user (setpriv)
  # and in namespaces of its own (unshare, nsenter), under a deadline (timeout); the opener's
  # and the key chain's tests start a D-Bus session (dbus-daemon, dbus-run-session).
  # A test whose tool is missing fails under TARVEND_TEST_EVERY_ROAD=1, as CI runs.
  util-linux coreutils dbus-daemon
  # The page speaks Simplified Chinese by default: without a CJK font its texts
  # show as empty boxes.
  fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != *'install ok installed'* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
